// The builder that turns a filter set's lines into the engine's tables. Private to the filter
// library: its parsing half is in rules_parse.cpp and rules_cosmetic.cpp, its indexing half in
// rules_index.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "filter/engine_impl.hpp"
#include "filter/regex_scan.hpp"

namespace corvane::filter::detail {

class Builder {
 public:
  explicit Builder(FilterEngine::Impl& e) : e_(e) {}

  // Reads the rules of `set` (the set may go once this returns), then builds the indexes.
  void parse(const FilterSet& set);
  void finish();

 private:
  static bool active(const std::vector<std::pair<bool, bool>>& conds) {
    return conds.empty() || (conds.back().first && conds.back().second);
  }

  void drop() { ++e_.stats.dropped_rules; }

  void line(std::string_view l);

  // ----- parsing (rules_parse.cpp, cosmetic rules in rules_cosmetic.cpp)
  bool domain_list(std::string_view s, char sep, DomainList& out, bool allow_exclusions = true);
  std::span<const std::uint64_t> includes(const DomainList& d) const {
    return {e_.domain_hashes.data() + d.off, d.inc};
  }

  bool cosmetic(std::string_view l);
  void add_cosmetic(std::vector<CosmeticRule>& rules, std::vector<std::pair<std::uint64_t, std::uint32_t>>& entries,
                    std::vector<std::uint32_t>* generic, std::uint32_t item, const DomainList& dl, bool exception);
  std::uint32_t intern_selector(std::string_view sel);
  std::uint32_t intern_scriptlet(ScriptletCall call);
  bool hosts_line(std::string_view l);
  void network(std::string_view line);

  // What a network rule's options say besides its flags and domain lists.
  struct RuleOptions {
    std::uint32_t pos_types = 0, neg_types = 0;
    bool badfilter = false;
    int party = 0;  // bit 1: first party asked, bit 2: third party asked
  };
  bool rule_options(std::span<const std::string_view> options, NetworkRule& r, RuleOptions& out);
  static bool rule_pattern(std::string_view s, NetworkRule& r, std::string& pattern);
  static bool rule_types(const RuleOptions& o, NetworkRule& r);
  void cancel_rule(std::string_view line, std::string_view opts, std::span<const std::string_view> options);

  // ----- indexing (rules_index.cpp)
  static std::uint64_t named_host_key(const NetworkRule& r, std::string_view pattern);
  void add_rule(NetworkRule r, std::string_view text, std::string_view pattern, std::string_view regex_source);
  void store_texts(NetworkRule& r, std::string_view text, std::string_view pattern, std::string_view regex_source);
  void candidate(std::string_view lower_token, bool counted);
  void host_path_candidates(const NetworkRule& r, std::string_view pattern);
  void regex_candidates(std::string_view regex_source);
  void pattern_candidates(const NetworkRule& r, std::string_view pattern);

  // Entries gathered for one group of the engine before its tables are built.
  struct Pending {
    using Entries = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
    Entries tokens, hosts, host_paths, path_hosts, domains, to_domains;  // path_hosts: markers
    std::vector<std::uint32_t> regex, regex_case;
  };
  std::vector<bool> cancelled_rules() const;
  bool strong_token(std::uint32_t id) const;
  bool compile_own_regex(std::uint32_t id);
  void place(FilterEngine::Impl::Group& g, Pending& p, std::uint32_t id);
  void seal(FilterEngine::Impl::Group& g, Pending& p);
  void regex_sets(const std::vector<std::uint32_t>& ids, bool case_sensitive,
                  std::array<FilterEngine::Impl::Group::TypeSets, 12>& out);
  void seal_cosmetic();

  FilterEngine::Impl& e_;
  std::unordered_set<std::uint64_t> seen_;
  std::unordered_set<std::string> badfilters_;
  std::vector<std::uint64_t> cands_;
  std::vector<bool> bad_, short_;
  std::vector<std::uint32_t> cand_off_, cand_len_;
  std::vector<std::uint64_t> host_key_;  // per rule: the hash of the host it names, or 0
  std::unordered_map<std::uint64_t, std::uint32_t> token_counts_;
  std::unordered_map<std::string, std::uint32_t> selector_ids_, scriptlet_ids_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> class_entries_, id_entries_, hide_entries_, hide_exc_entries_,
      js_entries_, js_exc_entries_;
  std::vector<std::uint32_t> js_exc_generic_;
};

}  // namespace corvane::filter::detail
