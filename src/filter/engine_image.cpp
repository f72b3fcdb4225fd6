// The saved image of a built engine: its tables as they are in memory, so a start loads them
// with a few copies instead of parsing every list again. Regular expressions are kept as their
// texts (RE2's programs cannot be saved).
//
// Layout: a fixed header (magic, format version, the sizes of the stored structs), the body (the
// key and the caller's extra bytes, then the tables), and a trailer with the body's length and
// checksum, written last so the image is streamed out as it is made.
// The expressions of the rule sets are compiled at load; a rule's own expression when a request
// first reaches it (LazyRegex).
// Nothing is trusted before the checksum matches, and even then the image is only taken when
// every table holds what a build would have put there and the lookups rely on: each offset and
// index inside the table it points into, a host's marker only where the lookup takes it off,
// the runs of an index laid end to end, domain lists sorted (they are binary-searched), hide
// selectors the list parser accepts, scriptlets of the library. The image lies in a folder only
// the program writes, but a faulty build or a damaged disk must cost a rebuild, never a crash.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "filter/engine_impl.hpp"
#include "filter/serial.hpp"

namespace corvane::filter::detail {

namespace {

constexpr std::array<char, 8> kMagic = {'C', 'V', 'F', 'E', 'N', 'G', '\r', '\n'};
// Raise whenever the layout of the image or the meaning of a stored table changes (including
// the hashes the tables are keyed by).
constexpr std::uint32_t kFormatVersion = 2;

struct Header {
  std::array<char, 8> magic{};
  std::uint32_t version = 0;
  std::uint32_t network_rule_bytes = 0;
  std::uint32_t cosmetic_rule_bytes = 0;
  std::uint32_t slot_bytes = 0;
};

// After the body, so the image can be written as it is made.
struct Trailer {
  std::uint64_t body_bytes = 0;
  std::uint64_t checksum = 0;
};

Header expected_header() {
  Header h;
  h.magic = kMagic;
  h.version = kFormatVersion;
  h.network_rule_bytes = sizeof(NetworkRule);
  h.cosmetic_rule_bytes = sizeof(CosmeticRule);
  h.slot_bytes = KeyIndex::slot_bytes();
  return h;
}

template <class T>
std::string_view bytes_of(const T& v) {
  return {reinterpret_cast<const char*>(&v), sizeof v};
}

// ----- saving

void save_group(ImageWriter& w, const FilterEngine::Impl::Group& g) {
  g.tokens.save(w);
  g.hosts.save(w);
  g.domains.save(w);
  g.to_domains.save(w);
  w.put_vec(g.generic);
  for (const auto* sets : {&g.re_sets, &g.re_case_sets})
    for (const auto& t : *sets)
      for (const auto* rs : {&t.at_start, &t.anywhere}) w.put_vec(rs->ids);
  w.put<std::uint8_t>(g.empty ? 1 : 0);
}

// ----- loading

using Impl = FilterEngine::Impl;

// Inside the table, and each part sorted: a long list is binary-searched.
bool domains_ok(const Impl& e, const DomainList& d) {
  if (std::uint64_t{d.off} + d.inc + d.exc > e.domain_hashes.size()) return false;
  const auto inc = e.domain_hashes.begin() + d.off;
  return std::is_sorted(inc, inc + d.inc) && std::is_sorted(inc + d.inc, inc + d.inc + d.exc);
}

bool ids_below(const std::vector<std::uint32_t>& ids, std::size_t bound) {
  return std::all_of(ids.begin(), ids.end(), [&](std::uint32_t id) { return id < bound; });
}

bool load_rules(ImageReader& r, Impl& e) {
  if (!r.get_str(e.text_arena) || !r.get_str(e.pattern_arena) || !r.get_vec(e.domain_hashes) || !r.get_vec(e.rules))
    return false;
  // A rule's text is its line, never empty: a verdict names the rule that decided.
  for (const NetworkRule& n : e.rules) {
    if (n.text_len == 0 || std::uint64_t{n.text_off} + n.text_len > e.text_arena.size() ||
        std::uint64_t{n.pat_off} + n.pat_len > e.pattern_arena.size() || !domains_ok(e, n.domains) ||
        !domains_ok(e, n.to) || !domains_ok(e, n.deny))
      return r.fail();
  }
  // The texts of the expressions, by rule number, each for a rule that is one.
  std::uint64_t n = 0;
  if (!r.get_count(n, 12)) return false;
  e.regex_sources.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint32_t id = 0;
    std::string text;
    if (!r.get(id) || !r.get_str(text)) return false;
    if (id >= e.rules.size() || !(e.rules[id].flags & kRegex)) return r.fail();
    e.regex_sources.emplace(id, std::move(text));
  }
  // A rule's own expression: its number in `regexes` is the rule's `regex`, each used once.
  std::uint64_t own = 0;
  if (!r.get(own) || own > e.rules.size()) return r.fail();
  e.regexes.resize(own);
  for (std::uint32_t id = 0; id < e.rules.size(); ++id) {
    const NetworkRule& rule = e.rules[id];
    if (rule.regex < 0) continue;
    const auto slot = static_cast<std::uint64_t>(rule.regex);
    const auto src = e.regex_sources.find(id);
    if (slot >= own || e.regexes[slot] || src == e.regex_sources.end()) return r.fail();
    // Compiled when first needed (the build kept only expressions that compile).
    e.regexes[slot] = std::make_unique<LazyRegex>(src->second, (rule.flags & kMatchCase) != 0);
  }
  return std::all_of(e.regexes.begin(), e.regexes.end(), [](const auto& re) { return re != nullptr; }) || r.fail();
}

bool load_set(ImageReader& r, const Impl& e, Impl::Group::RegexSet& rs, bool case_sensitive, bool at_start) {
  if (!r.get_vec(rs.ids)) return false;
  if (rs.ids.empty()) return true;
  auto set = std::make_unique<RE2::Set>(regex_set_options(case_sensitive), at_start ? RE2::ANCHOR_START : RE2::UNANCHORED);
  for (std::size_t i = 0; i < rs.ids.size(); ++i) {
    const auto src = e.regex_sources.find(rs.ids[i]);
    if (src == e.regex_sources.end()) return r.fail();
    std::string err;
    if (set->Add(src->second, &err) != static_cast<int>(i)) return r.fail();
  }
  if (!set->Compile()) return r.fail();
  rs.set = std::move(set);
  return true;
}

bool load_group(ImageReader& r, const Impl& e, Impl::Group& g) {
  const auto rules = static_cast<std::uint32_t>(e.rules.size());
  if (!g.tokens.load(r, rules) || !g.hosts.load(r, rules, kHostHasPaths) || !g.domains.load(r, rules) ||
      !g.to_domains.load(r, rules) || !r.get_vec(g.generic))
    return false;
  if (!ids_below(g.generic, rules)) return r.fail();
  // A rule found through an index or the generic list runs its own expression, when it is one;
  // only those of the sets below may lack one.
  const auto runnable = [&](std::uint32_t id) {
    return id == kHostHasPaths || !(e.rules[id].flags & kRegex) || e.rules[id].regex >= 0;
  };
  for (const KeyIndex* index : {&g.tokens, &g.hosts, &g.domains, &g.to_domains})
    if (!std::all_of(index->all_ids().begin(), index->all_ids().end(), runnable)) return r.fail();
  if (!std::all_of(g.generic.begin(), g.generic.end(), runnable)) return r.fail();
  for (const bool case_sensitive : {false, true})
    for (auto& t : case_sensitive ? g.re_case_sets : g.re_sets)
      if (!load_set(r, e, t.at_start, case_sensitive, true) || !load_set(r, e, t.anywhere, case_sensitive, false))
        return false;
  std::uint8_t empty = 0;
  if (!r.get(empty) || empty > 1) return r.fail();
  g.empty = empty != 0;
  // A check skips a group marked empty: one that holds rules all the same would lose them.
  if (g.empty) {
    bool any = !g.tokens.empty() || !g.hosts.empty() || !g.domains.empty() || !g.to_domains.empty() || !g.generic.empty();
    for (const auto* sets : {&g.re_sets, &g.re_case_sets})
      for (const auto& t : *sets) any |= !t.at_start.ids.empty() || !t.anywhere.ids.empty();
    if (any) return r.fail();
  }
  return true;
}

// Cosmetic rules whose items are below `items` (or all scriptlets, where `all_ok`).
bool load_cosmetic_rules(ImageReader& r, const Impl& e, std::vector<CosmeticRule>& rules, std::size_t items,
                         bool all_ok = false) {
  if (!r.get_vec(rules)) return false;
  for (const CosmeticRule& c : rules)
    if ((c.item >= items && !(all_ok && c.item == kAllScriptlets)) || !domains_ok(e, c.domains)) return r.fail();
  return true;
}

bool load_cosmetics(ImageReader& r, Impl& e) {
  std::uint64_t n = 0;
  if (!r.get_count(n, 8)) return false;
  e.selectors.resize(n);
  // Only what the list parser takes ends up in a page's style sheet, and each selector once.
  std::unordered_set<std::string_view> seen;
  seen.reserve(n);
  for (auto& s : e.selectors)
    if (!r.get_str(s)) return false;
  for (const auto& s : e.selectors)
    if (!is_valid_css_selector(s) || !seen.insert(s).second) return r.fail();
  if (!r.get_count(n, 16)) return false;
  e.scriptlets.resize(n);
  for (auto& call : e.scriptlets) {
    std::uint64_t args = 0;
    if (!r.get_str(call.name) || !r.get_count(args, 8)) return false;
    if (!is_scriptlet_name(call.name)) return r.fail();
    call.args.resize(args);
    for (auto& a : call.args)
      if (!r.get_str(a)) return false;
  }
  const auto selectors = static_cast<std::uint32_t>(e.selectors.size());
  const auto scriptlets = e.scriptlets.size();
  std::vector<std::uint32_t> excepted;
  if (!e.generic_class.load(r, selectors) || !e.generic_id.load(r, selectors) || !r.get_vec(e.generic_complex) ||
      !load_cosmetic_rules(r, e, e.hide_rules, selectors) ||
      !e.hide_specific.load(r, static_cast<std::uint32_t>(e.hide_rules.size())) || !r.get_vec(e.hide_generic_excl) ||
      !load_cosmetic_rules(r, e, e.hide_exc_rules, selectors) ||
      !e.hide_exc_specific.load(r, static_cast<std::uint32_t>(e.hide_exc_rules.size())) || !r.get_vec(excepted) ||
      !load_cosmetic_rules(r, e, e.js_rules, scriptlets) ||
      !e.js_specific.load(r, static_cast<std::uint32_t>(e.js_rules.size())) || !r.get_vec(e.js_generic) ||
      !load_cosmetic_rules(r, e, e.js_exc_rules, scriptlets, true) ||
      !e.js_exc_specific.load(r, static_cast<std::uint32_t>(e.js_exc_rules.size())) || !r.get_vec(e.js_exc_generic))
    return false;
  if (!ids_below(e.generic_complex, selectors) || !ids_below(e.hide_generic_excl, e.hide_rules.size()) ||
      !ids_below(excepted, selectors) || !ids_below(e.js_generic, e.js_rules.size()))
    return r.fail();
  for (std::uint32_t item : e.js_exc_generic)
    if (item >= scriptlets && item != kAllScriptlets) return r.fail();
  e.hide_exc_generic.insert(excepted.begin(), excepted.end());
  return true;
}

}  // namespace

bool save_engine(const Impl& e, std::string_view key, std::string_view extra, const ImageWriter::Sink& sink) {
  ImageWriter w(sink);
  w.put_unsummed(bytes_of(expected_header()));
  w.put_str(key);
  w.put_str(extra);
  w.put_str(e.text_arena);
  w.put_str(e.pattern_arena);
  w.put_vec(e.domain_hashes);
  w.put_vec(e.rules);
  // Sorted, so the same engine always gives the same bytes.
  std::vector<std::uint32_t> regex_ids;
  regex_ids.reserve(e.regex_sources.size());
  for (const auto& [id, text] : e.regex_sources) regex_ids.push_back(id);
  std::sort(regex_ids.begin(), regex_ids.end());
  w.put<std::uint64_t>(regex_ids.size());
  for (std::uint32_t id : regex_ids) {
    w.put(id);
    w.put_str(e.regex_sources.at(id));
  }
  w.put<std::uint64_t>(e.regexes.size());
  for (const auto* g : {&e.important, &e.block, &e.exception, &e.document_exc, &e.cosmetic_exc}) save_group(w, *g);

  w.put<std::uint64_t>(e.selectors.size());
  for (const auto& s : e.selectors) w.put_str(s);
  w.put<std::uint64_t>(e.scriptlets.size());
  for (const auto& call : e.scriptlets) {
    w.put_str(call.name);
    w.put<std::uint64_t>(call.args.size());
    for (const auto& a : call.args) w.put_str(a);
  }
  std::vector<std::uint32_t> excepted(e.hide_exc_generic.begin(), e.hide_exc_generic.end());
  std::sort(excepted.begin(), excepted.end());
  e.generic_class.save(w);
  e.generic_id.save(w);
  w.put_vec(e.generic_complex);
  w.put_vec(e.hide_rules);
  e.hide_specific.save(w);
  w.put_vec(e.hide_generic_excl);
  w.put_vec(e.hide_exc_rules);
  e.hide_exc_specific.save(w);
  w.put_vec(excepted);
  w.put_vec(e.js_rules);
  e.js_specific.save(w);
  w.put_vec(e.js_generic);
  w.put_vec(e.js_exc_rules);
  e.js_exc_specific.save(w);
  w.put_vec(e.js_exc_generic);
  for (const std::size_t v : {e.stats.network_rules, e.stats.cosmetic_rules, e.stats.scriptlet_rules, e.stats.dropped_rules})
    w.put<std::uint64_t>(v);

  const Trailer t{w.summed_bytes(), w.checksum()};
  w.put_unsummed(bytes_of(t));
  return w.flush();
}

std::expected<void, std::string> load_engine(Impl& e, std::string_view image, std::string_view key, std::string* extra) {
  Header h;
  ImageReader head(image);
  if (!head.get(h) || h.magic != kMagic) return std::unexpected("not an engine image");
  const Header want = expected_header();
  if (h.version != want.version) return std::unexpected("other format version");
  if (h.network_rule_bytes != want.network_rule_bytes || h.cosmetic_rule_bytes != want.cosmetic_rule_bytes ||
      h.slot_bytes != want.slot_bytes)
    return std::unexpected("other table layout");
  if (image.size() < sizeof h + sizeof(Trailer)) return std::unexpected("cut short");
  Trailer t;
  std::memcpy(&t, image.data() + image.size() - sizeof t, sizeof t);
  const std::string_view body = image.substr(sizeof h, image.size() - sizeof h - sizeof t);
  if (t.body_bytes != body.size()) return std::unexpected("wrong length");
  if (t.checksum != image_checksum(body)) return std::unexpected("checksum mismatch");

  ImageReader r(body);
  std::string saved_key, saved_extra;
  if (!r.get_str(saved_key) || !r.get_str(saved_extra)) return std::unexpected("malformed image");
  if (saved_key != key) return std::unexpected("saved with another key (other lists, or another build)");
  if (!load_rules(r, e)) return std::unexpected("malformed network rules");
  for (auto* g : {&e.important, &e.block, &e.exception, &e.document_exc, &e.cosmetic_exc})
    if (!load_group(r, e, *g)) return std::unexpected("malformed rule index");
  if (!load_cosmetics(r, e)) return std::unexpected("malformed cosmetic rules");
  std::array<std::uint64_t, 4> stats{};
  for (auto& v : stats)
    if (!r.get(v)) return std::unexpected("malformed image");
  if (!r.at_end()) return std::unexpected("trailing bytes");
  e.stats = EngineStats{stats[0], stats[1], stats[2], stats[3]};
  if (extra) *extra = std::move(saved_extra);
  return {};
}

}  // namespace corvane::filter::detail
