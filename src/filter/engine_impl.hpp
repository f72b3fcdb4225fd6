#pragma once
// The engine's internal state, shared by its parts: the rule parser and index builder
// (rules_*.cpp), network matching (network.cpp) and cosmetic lookups (cosmetic.cpp). Not part of
// the public interface.
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "filter/engine.hpp"
#include "filter/index.hpp"
#include "filter/scriptlets.hpp"
#include "filter/util.hpp"

namespace corvane::filter {
namespace detail {

// ---------------------------------------------------------------------------------------------
// Resource types

enum TypeBit : std::uint32_t {
  kScript = 1u << 0,
  kImage = 1u << 1,
  kStylesheet = 1u << 2,
  kObject = 1u << 3,
  kXhr = 1u << 4,
  kSubdocument = 1u << 5,
  kPing = 1u << 6,
  kMedia = 1u << 7,
  kFont = 1u << 8,
  kWebsocket = 1u << 9,
  kOther = 1u << 10,
  kDocument = 1u << 11,
};
constexpr std::uint32_t kAllTypes = (1u << 12) - 1;
constexpr std::uint32_t kAllButDocument = kAllTypes & ~kDocument;

// A type name of the filter syntax as used in options ("script", "xhr", "all", ...); 0 when none.
std::uint32_t option_type(std::string_view name);
// The request type of the proxy (a type name of the filter syntax or a Sec-Fetch-Dest value).
std::uint32_t request_type_bit(std::string_view t);

// ---------------------------------------------------------------------------------------------
// Rules

enum RuleFlag : std::uint32_t {
  kException = 1u << 0,
  kImportant = 1u << 1,
  kMatchCase = 1u << 2,
  kHostAnchor = 1u << 3,
  kLeftAnchor = 1u << 4,
  kRightAnchor = 1u << 5,
  kFirstParty = 1u << 6,  // applies to first-party requests
  kThirdParty = 1u << 7,  // applies to third-party requests
  kRegex = 1u << 8,
  kPlain = 1u << 9,        // pattern has no '*' or '^'
  kDocumentWide = 1u << 10,  // exception with $document: the whole page is let through
  kGenericHide = 1u << 11,
  kElemHide = 1u << 12,
  kSpecificHide = 1u << 13,
};

struct DomainList {
  std::uint32_t off = 0;
  std::uint16_t inc = 0;  // included hashes at [off, off+inc)
  std::uint16_t exc = 0;  // excluded hashes at [off+inc, off+inc+exc)
  bool empty() const { return inc == 0 && exc == 0; }
};

struct NetworkRule {
  std::uint32_t text_off = 0, text_len = 0;
  std::uint32_t pat_off = 0, pat_len = 0;
  std::uint32_t types = 0;
  std::uint32_t flags = 0;
  DomainList domains;  // of the page (domain=, from=)
  DomainList to;       // of the request (to=)
  DomainList deny;     // request hosts the rule never applies to (denyallow=)
  std::int32_t regex = -1;
};

struct CosmeticRule {
  std::uint32_t item = 0;  // selector or scriptlet number
  DomainList domains;
};


// A scriptlet exception without arguments ("#@#+js()"): every scriptlet is off.
inline constexpr std::uint32_t kAllScriptlets = 0xffffffffu;

// ---------------------------------------------------------------------------------------------
// Host information of a request or page, computed on first use.

struct HostInfo {
  static constexpr std::size_t kMaxLevels = 12;
  std::array<std::uint64_t, kMaxLevels> levels{};  // "a.b.c", "b.c", "c"
  std::size_t n_levels = 0;
  std::array<std::uint64_t, kMaxLevels> entities{};  // "a.b.*", "b.*"
  std::size_t n_entities = 0;

  void compute(std::string_view host) {
    n_levels = n_entities = 0;
    if (host.empty()) return;
    std::size_t pos = 0;
    while (n_levels < kMaxLevels) {
      levels[n_levels++] = hash_str(host.substr(pos));
      const std::size_t dot = host.find('.', pos);
      if (dot == std::string_view::npos) break;
      pos = dot + 1;
    }
    const std::size_t suffix = public_suffix_length(host);
    if (suffix == 0 || suffix + 1 >= host.size()) return;
    const std::string_view head = host.substr(0, host.size() - suffix - 1);
    pos = 0;
    while (n_entities < kMaxLevels) {
      entities[n_entities++] = hash_continue(hash_str(head.substr(pos)), ".*");
      const std::size_t dot = head.find('.', pos);
      if (dot == std::string_view::npos) break;
      pos = dot + 1;
    }
  }
};

struct Ctx {
  std::string_view url;   // as given
  std::string_view lurl;  // lower case
  std::size_t host_b = 0, host_e = 0;
  std::string_view host;
  std::uint32_t type = kOther;
  // How many of the URL's tokens (from tokenize) start before its query string.
  std::size_t path_tokens = static_cast<std::size_t>(-1);

  std::string_view src_host;  // empty when there is no page
  bool has_src = false;

  mutable bool req_info_ready = false;
  mutable HostInfo req_info;
  mutable bool src_info_ready = false;
  mutable HostInfo src_info;
  mutable int party = -2;  // -2 not computed, -1 unknown, 0 first, 1 third

  // Hashes of the host and of each of its suffixes that starts a label ("a.b.c", "b.c", "c"):
  // the keys of the rules filed under the host they name. The shortest kMaxHostKeys of them.
  static constexpr std::size_t kMaxHostKeys = 32;
  mutable std::array<std::uint64_t, kMaxHostKeys> host_keys{};
  mutable std::size_t n_host_keys = 0;
  mutable bool host_keys_ready = false;

  std::span<const std::uint64_t> hosts() const {
    if (!host_keys_ready) {
      host_keys_ready = true;
      std::size_t end = host.size();
      while (end > 0 && n_host_keys < kMaxHostKeys) {
        std::size_t start = end;
        while (start > 0 && host[start - 1] != '.') --start;
        if (start < host.size()) host_keys[n_host_keys++] = hash_str(host.substr(start));
        end = start == 0 ? 0 : start - 1;
      }
    }
    return {host_keys.data(), n_host_keys};
  }

  const HostInfo& req() const {
    if (!req_info_ready) req_info.compute(host), req_info_ready = true;
    return req_info;
  }
  const HostInfo& src() const {
    if (!src_info_ready) src_info.compute(src_host), src_info_ready = true;
    return src_info;
  }
  int third_party() const {
    if (party == -2) {
      if (!has_src) {
        party = -1;
      } else {
        party = registrable_domain(host) == registrable_domain(src_host) ? 0 : 1;
      }
    }
    return party;
  }
};


// First entry of a host in a group's `hosts` index when rules are filed under the host and a
// token of their path; not a rule number.
inline constexpr std::uint32_t kHostHasPaths = 0xffffffffu;
// Key of a rule filed under the host it names and a token of its path.
inline std::uint64_t host_path_key(std::uint64_t host, std::uint64_t token) {
  std::uint64_t h = (host ^ std::rotl(token, 29)) * 0xff51afd7ed558ccdull;
  return h ^ (h >> 31);
}

inline bool contains_hash(const std::uint64_t* begin, std::size_t n, std::uint64_t h) {
  if (n <= 8) {
    for (std::size_t i = 0; i < n; ++i)
      if (begin[i] == h) return true;
    return false;
  }
  return std::binary_search(begin, begin + n, h);
}

// The options a rule's own expression and a group's set of expressions are compiled with, when
// built and when loaded.
inline RE2::Options own_regex_options(bool case_sensitive) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(case_sensitive);
  return o;
}
inline RE2::Options regex_set_options(bool case_sensitive) {
  RE2::Options o = own_regex_options(case_sensitive);
  o.set_max_mem(8 << 20);
  return o;
}

// A rule's own regular expression. A built engine has compiled it already (to drop the rules
// whose expression does not compile); a loaded one compiles it when a request first gets to
// it: compiling them all made up most of a load, and most are never run in a session. Safe to
// use from many threads: the first compiled program is kept, a loser of the race drops its own.
class LazyRegex {
 public:
  LazyRegex(std::string source, bool case_sensitive) : source_(std::move(source)), case_sensitive_(case_sensitive) {}
  explicit LazyRegex(std::unique_ptr<RE2> compiled) : re_(compiled.release()) {}
  LazyRegex(const LazyRegex&) = delete;
  LazyRegex& operator=(const LazyRegex&) = delete;
  ~LazyRegex() { delete re_.load(std::memory_order_acquire); }

  // Nothing when the expression does not compile (an engine keeps only those that did).
  const RE2* get() const {
    if (const RE2* re = re_.load(std::memory_order_acquire)) return re;
    auto made = std::make_unique<RE2>(source_, own_regex_options(case_sensitive_));
    if (!made->ok()) return nullptr;
    RE2* expected = nullptr;
    if (re_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return made.release();
    return expected;
  }

 private:
  std::string source_;
  bool case_sensitive_ = false;
  mutable std::atomic<RE2*> re_{nullptr};
};

// Fills a context for `url`; `lower` receives the lower-case copy. False when the URL has no host.
bool make_ctx(Ctx& c, std::string_view url, std::string& lower);
// Hashes of the tokens of a lower-case URL, in order, each once. `path_tokens`, when given,
// receives how many of them start before the first '?'.
void tokenize(std::string_view lurl, std::vector<std::uint64_t>& out, std::size_t* path_tokens = nullptr);

}  // namespace detail

struct FilterEngine::Impl {
  using CosmeticRule = detail::CosmeticRule;
  using Ctx = detail::Ctx;
  using DomainList = detail::DomainList;
  using HostInfo = detail::HostInfo;
  using KeyIndex = detail::KeyIndex;
  using NetworkRule = detail::NetworkRule;

  std::string text_arena;     // raw rule lines
  std::string pattern_arena;  // patterns as matched
  std::vector<std::uint64_t> domain_hashes;
  std::vector<NetworkRule> rules;
  std::vector<std::unique_ptr<detail::LazyRegex>> regexes;
  // The text of each regular expression in use, by rule number: a saved engine holds these and
  // compiles them again when it is loaded (RE2's programs cannot be saved).
  std::unordered_map<std::uint32_t, std::string> regex_sources;

  struct Group {
    KeyIndex tokens;
    // "||host^", "||host/path": by the host the rule names; "||host/path" rules with a usable
    // token in their path by the host and that token instead (host_path_key), so a request
    // tries only those whose token its path holds. A host with such rules has kHostHasPaths
    // first among its own entries.
    KeyIndex hosts;
    KeyIndex domains;     // by the page's domain (domain=)
    KeyIndex to_domains;  // by the request's domain (to=)
    std::vector<std::uint32_t> generic;
    // Regular expressions without a rare token, one RE2 set per resource type so a request
    // runs only the expressions that can apply to it: case-insensitive ones on the lower-case
    // URL, match-case ones on the URL as given.
    // Expressions that start with '^' run anchored, so the automaton stops after the first
    // characters of the URL instead of reading all of it.
    struct RegexSet {
      std::unique_ptr<RE2::Set> set;
      std::vector<std::uint32_t> ids;
    };
    struct TypeSets {
      RegexSet at_start, anywhere;
    };
    std::array<TypeSets, 12> re_sets, re_case_sets;
    bool empty = true;
  };
  Group important, block, exception, document_exc, cosmetic_exc;

  // Cosmetics
  std::vector<std::string> selectors;
  std::vector<ScriptletCall> scriptlets;
  KeyIndex generic_class, generic_id;        // ##.x / ###x by name hash
  std::vector<std::uint32_t> generic_complex;  // other generic selectors, no domains
  std::vector<CosmeticRule> hide_rules;        // rules with domains
  KeyIndex hide_specific;                      // domain hash → hide_rules (with includes)
  std::vector<std::uint32_t> hide_generic_excl;  // hide_rules with only exclusions
  std::vector<CosmeticRule> hide_exc_rules;
  KeyIndex hide_exc_specific;
  std::unordered_set<std::uint32_t> hide_exc_generic;  // selectors excepted everywhere
  std::vector<CosmeticRule> js_rules;
  KeyIndex js_specific;
  std::vector<std::uint32_t> js_generic;  // js_rules with no includes
  std::vector<CosmeticRule> js_exc_rules;  // item: scriptlet number, or UINT32_MAX for all
  KeyIndex js_exc_specific;
  std::vector<std::uint32_t> js_exc_generic;  // scriptlets excepted everywhere

  EngineStats stats;
  // Tells engines apart for answers a thread keeps between checks (never reused by another).
  const std::uint64_t serial = next_serial();
  static std::uint64_t next_serial();

  std::string_view text_of(const NetworkRule& r) const { return {text_arena.data() + r.text_off, r.text_len}; }
  std::string_view pattern_of(const NetworkRule& r) const {
    return {pattern_arena.data() + r.pat_off, r.pat_len};
  }

  bool domain_ok(const DomainList& d, const HostInfo& info, bool known) const {
    if (d.empty()) return true;
    if (!known) return d.inc == 0;
    const std::uint64_t* inc = domain_hashes.data() + d.off;
    const std::uint64_t* exc = inc + d.inc;
    for (std::size_t i = 0; i < info.n_levels; ++i) {
      if (detail::contains_hash(exc, d.exc, info.levels[i])) return false;
      if (detail::contains_hash(inc, d.inc, info.levels[i])) return true;
    }
    for (std::size_t i = 0; i < info.n_entities; ++i) {
      if (detail::contains_hash(exc, d.exc, info.entities[i])) return false;
      if (detail::contains_hash(inc, d.inc, info.entities[i])) return true;
    }
    return d.inc == 0;
  }

  bool host_in(const DomainList& d, const HostInfo& info) const {
    const std::uint64_t* list = domain_hashes.data() + d.off;
    for (std::size_t i = 0; i < info.n_levels; ++i)
      if (detail::contains_hash(list, d.inc, info.levels[i])) return true;
    for (std::size_t i = 0; i < info.n_entities; ++i)
      if (detail::contains_hash(list, d.inc, info.entities[i])) return true;
    return false;
  }


  // Network matching (network.cpp).
  bool pattern_matches(const NetworkRule& r, const Ctx& c) const;
  bool rule_matches(const NetworkRule& r, const Ctx& c, bool skip_pattern = false) const;
  // False when no expression of `rs` can match `text`.
  bool set_may_match(const Group::RegexSet& rs, std::string_view text) const;
  // First rule of `g` that matches and that `each` accepts, or nullptr.
  template <class Each>
  const NetworkRule* scan(const Group& g, const Ctx& c, const std::vector<std::uint64_t>& tokens,
                          Each&& each) const;
  const NetworkRule* first(const Group& g, const Ctx& c, const std::vector<std::uint64_t>& tokens) const;
  // The cosmetic switches (generichide, elemhide, specifichide) of every exception for the page.
  std::uint32_t cosmetic_exception_flags(const Ctx& page, const std::vector<std::uint64_t>& tokens) const;
};

namespace detail {
// Parses the lines of `set` into `e` and builds its indexes (rules_index.cpp).
void build_engine(FilterEngine::Impl& e, const FilterSet& set);
// The same, emptying `set` once its lines are read, before the tables are built.
void build_engine(FilterEngine::Impl& e, FilterSet&& set);
// Writes the saved image of `e` to `sink` in pieces (engine_image.cpp); false when the sink failed.
bool save_engine(const FilterEngine::Impl& e, std::string_view key, std::string_view extra,
                 const std::function<bool(std::string_view)>& sink);
// Fills an empty `e` from an image; the reason it was refused otherwise.
std::expected<void, std::string> load_engine(FilterEngine::Impl& e, std::string_view image, std::string_view key,
                                             std::string* extra);
}  // namespace detail

}  // namespace corvane::filter
