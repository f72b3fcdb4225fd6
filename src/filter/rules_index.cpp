// Index building: files every network rule under its rarest token (or its host, or its domains),
// compiles the regular expressions into per-type sets, and seals the cosmetic tables.
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "filter/rules_builder.hpp"

namespace corvane::filter::detail {

namespace {

// Tokens that most URLs contain: a rule filed under one of them would be tried on nearly every
// request, so a rule uses one only when it has nothing rarer.
bool is_bad_token(std::string_view t) {
  static constexpr std::array<std::string_view, 64> kBad = {
      "http",    "https",   "www",    "com",     "net",    "org",     "js",      "html",   "php",    "cdn",
      "static",  "assets",  "images", "img",     "api",    "min",     "v1",      "v2",     "jpg",    "png",
      "gif",     "css",     "json",   "ws",      "wss",    "co",      "uk",      "de",     "io",     "amp",
      "en",      "svg",     "webp",   "woff2",   "woff",   "media",   "content", "dist",   "lib",    "libs",
      "npm",     "index",   "main",   "app",     "page",   "wp",      "uploads", "plugins", "themes", "jquery",
      "ajax",    "scripts", "script", "style",   "styles", "default", "data",    "files",  "public", "id",
      "utm_source", "v",    "s",      "fonts"};
  for (auto b : kBad)
    if (b == t) return true;
  return false;
}

}  // namespace

// A rule that names a whole host ("||ads.example.com^", "||example.com/ads/") can only match
// a URL whose host is that name or ends with '.' and that name: it is filed under the host's
// hash and tried only for such URLs, however often its words occur elsewhere in URLs (a long
// query string often carries whole page addresses). 0 for any other rule.
std::uint64_t Builder::named_host_key(const NetworkRule& r, std::string_view pattern) {
  if ((r.flags & (kHostAnchor | kMatchCase | kRegex)) != kHostAnchor) return 0;
  std::size_t n = 0;
  while (n < pattern.size()) {
    const unsigned char c = static_cast<unsigned char>(pattern[n]);
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_')) break;
    ++n;
  }
  // The name must be followed by what cannot continue a host name in a URL.
  if (n == 0 || n == pattern.size() || pattern[0] == '.' || pattern[n - 1] == '.') return 0;
  if (pattern[n] != '^' && pattern[n] != '/' && pattern[n] != ':') return 0;
  const std::uint64_t h = hash_str(pattern.substr(0, n));
  return h == 0 ? 1 : h;
}

void Builder::add_rule(NetworkRule r, std::string_view text, std::string_view pattern, std::string_view regex_source) {
  store_texts(r, text, pattern, regex_source);
  // Token candidates: runs that any matching URL contains whole.
  cand_off_.push_back(static_cast<std::uint32_t>(cands_.size()));
  host_key_.push_back(regex_source.empty() ? named_host_key(r, pattern) : 0);
  if (host_key_.back() != 0)
    host_path_candidates(r, pattern);
  else if (!regex_source.empty())
    regex_candidates(regex_source);
  else
    pattern_candidates(r, pattern);
  cand_len_.push_back(static_cast<std::uint32_t>(cands_.size()) - cand_off_.back());
  e_.rules.push_back(r);
}

// The rule's text, and the pattern its first check compares, into the engine's arenas.
void Builder::store_texts(NetworkRule& r, std::string_view text, std::string_view pattern,
                          std::string_view regex_source) {
  r.text_off = static_cast<std::uint32_t>(e_.text_arena.size());
  r.text_len = static_cast<std::uint32_t>(text.size());
  e_.text_arena.append(text);
  if (!regex_source.empty()) {
    e_.regex_sources.emplace(static_cast<std::uint32_t>(e_.rules.size()), std::string(regex_source));
    // For a regular expression the pattern is the run of text every match contains (a
    // first check before the expression runs), in the case the expression compares.
    std::string lit = regex_literal(regex_source);
    if (!(r.flags & kMatchCase))
      for (char& ch : lit) ch = ascii_lower(ch);
    r.pat_off = static_cast<std::uint32_t>(e_.pattern_arena.size());
    r.pat_len = static_cast<std::uint32_t>(lit.size());
    e_.pattern_arena.append(lit);
  } else {
    r.pat_off = static_cast<std::uint32_t>(e_.pattern_arena.size());
    r.pat_len = static_cast<std::uint32_t>(pattern.size());
    e_.pattern_arena.append(pattern);
  }
}

// One token candidate of the rule being added; `counted` ones make the tokens they hash to look
// common to the rules that come to choose among theirs.
void Builder::candidate(std::string_view lower_token, bool counted) {
  const std::uint64_t h = token_hash(lower_token);
  cands_.push_back(h);
  bad_.push_back(is_bad_token(lower_token));
  short_.push_back(lower_token.size() <= 2);
  if (counted) ++token_counts_[h];
}

// A rule filed under its host also goes under a token of its path when it has one: a host such
// as a public CDN has dozens of rules, each for one path, and every request there would try
// them all. Only the tokens of the path's literal start count ("/npm/pkg-name/"), up to the
// first '*', '^' or '?': those lie before any query string of a URL the rule matches, so a
// request needs to look up only the tokens of its path. They are not counted: they would only
// make others' look common.
void Builder::host_path_candidates(const NetworkRule& r, std::string_view pattern) {
  const std::size_t path = pattern.find_first_of("^/:");
  if (pattern[path] == '^') return;
  std::size_t end = pattern.find_first_of("*^?|", path);
  const bool whole_at_end = end != std::string_view::npos ? pattern[end] != '*' : (r.flags & kRightAnchor) != 0;
  if (end == std::string_view::npos) end = pattern.size();
  std::size_t i = path;
  while (i < end) {
    while (i < end && !is_token_char(static_cast<unsigned char>(pattern[i]))) ++i;
    const std::size_t start = i;
    while (i < end && is_token_char(static_cast<unsigned char>(pattern[i]))) ++i;
    if (i == start || (i == end && !whole_at_end)) break;
    candidate(to_lower(pattern.substr(start, i - start)), false);
  }
}

void Builder::regex_candidates(std::string_view regex_source) {
  thread_local std::vector<std::string> toks;
  regex_tokens(regex_source, toks);
  for (const auto& tok : toks) candidate(tok, true);
}

// The runs of token characters that no '*' touches; at the pattern's ends only when an anchor
// says the URL's text stops there too.
void Builder::pattern_candidates(const NetworkRule& r, std::string_view pattern) {
  const bool left_ok0 = (r.flags & (kHostAnchor | kLeftAnchor)) != 0;
  const bool right_ok_end = (r.flags & kRightAnchor) != 0;
  std::size_t i = 0;
  const std::size_t n = pattern.size();
  while (i < n) {
    while (i < n && !is_token_char(static_cast<unsigned char>(pattern[i]))) ++i;
    const std::size_t start = i;
    while (i < n && is_token_char(static_cast<unsigned char>(pattern[i]))) ++i;
    if (i == start) break;
    const bool left_ok = start > 0 ? pattern[start - 1] != '*' : left_ok0;
    const bool right_ok = i < n ? pattern[i] != '*' : right_ok_end;
    if (!left_ok || !right_ok) continue;
    candidate(to_lower(pattern.substr(start, i - start)), true);
  }
}

void Builder::finish() {
  const std::vector<bool> removed = cancelled_rules();
  Pending imp, blk, exc, doc, cos;
  for (std::uint32_t id = 0; id < e_.rules.size(); ++id) {
    if (removed[id] || !compile_own_regex(id)) continue;
    const NetworkRule& r = e_.rules[id];
    ++e_.stats.network_rules;
    if (r.flags & kException) {
      const bool cosmetic = (r.flags & (kGenericHide | kElemHide | kSpecificHide)) != 0;
      if (cosmetic) place(e_.cosmetic_exc, cos, id);
      if (r.flags & kDocumentWide) place(e_.document_exc, doc, id);
      const bool network_types = cosmetic ? false : !(r.flags & kDocumentWide) || (r.types & ~kDocument);
      if (network_types) place(e_.exception, exc, id);
    } else if (r.flags & kImportant) {
      place(e_.important, imp, id);
    } else {
      place(e_.block, blk, id);
    }
  }
  // What chose each rule's token, and the parser's look-up tables, are done with: freed before
  // the tables are built, where a build's memory peaks.
  decltype(token_counts_)().swap(token_counts_);
  decltype(cands_)().swap(cands_);
  decltype(cand_off_)().swap(cand_off_);
  decltype(cand_len_)().swap(cand_len_);
  decltype(host_key_)().swap(host_key_);
  decltype(bad_)().swap(bad_);
  decltype(short_)().swap(short_);
  decltype(badfilters_)().swap(badfilters_);
  decltype(selector_ids_)().swap(selector_ids_);
  decltype(scriptlet_ids_)().swap(scriptlet_ids_);
  seal(e_.important, imp);
  seal(e_.block, blk);
  seal(e_.exception, exc);
  seal(e_.document_exc, doc);
  seal(e_.cosmetic_exc, cos);
  seal_cosmetic();
  e_.text_arena.shrink_to_fit();
  e_.pattern_arena.shrink_to_fit();
  e_.rules.shrink_to_fit();
  e_.domain_hashes.shrink_to_fit();
}

// Rules cancelled by a badfilter rule.
std::vector<bool> Builder::cancelled_rules() const {
  std::vector<bool> removed(e_.rules.size(), false);
  if (!badfilters_.empty()) {
    for (std::size_t i = 0; i < e_.rules.size(); ++i)
      if (badfilters_.count(std::string(e_.text_of(e_.rules[i])))) removed[i] = true;
  }
  return removed;
}

bool Builder::strong_token(std::uint32_t id) const {
  for (std::uint32_t k = 0; k < cand_len_[id]; ++k)
    if (!bad_[cand_off_[id] + k]) return true;
  return false;
}

// Regular expressions filed under a token or a domain are run one by one; the others join the
// group's RE2 set. False when the rule's expression does not compile (the rule is dropped).
bool Builder::compile_own_regex(std::uint32_t id) {
  NetworkRule& r = e_.rules[id];
  if (!(r.flags & kRegex) || !(strong_token(id) || r.domains.inc != 0 || r.to.inc != 0)) return true;
  auto re = std::make_unique<RE2>(e_.regex_sources[id], own_regex_options((r.flags & kMatchCase) != 0));
  if (!re->ok()) {
    drop();
    return false;
  }
  r.regex = static_cast<std::int32_t>(e_.regexes.size());
  e_.regexes.push_back(std::make_unique<LazyRegex>(std::move(re)));
  return true;
}

void Builder::place(FilterEngine::Impl::Group& g, Pending& p, std::uint32_t id) {
  const NetworkRule& r = e_.rules[id];
  g.empty = false;
  if (host_key_[id] != 0) {
    std::uint64_t best = 0;
    std::uint64_t best_score = ~0ull;
    for (std::uint32_t k = 0; k < cand_len_[id]; ++k) {
      if (bad_[cand_off_[id] + k] || short_[cand_off_[id] + k]) continue;
      const std::uint64_t h = cands_[cand_off_[id] + k];
      const auto it = token_counts_.find(h);
      const std::uint64_t score = it == token_counts_.end() ? 0 : it->second;
      if (score < best_score) best_score = score, best = h;
    }
    if (best_score == ~0ull) {
      p.hosts.emplace_back(host_key_[id], id);
    } else {
      p.host_paths.emplace_back(host_path_key(host_key_[id], best), id);
      p.path_hosts.emplace_back(host_key_[id], kHostHasPaths);
    }
    return;
  }
  // pick the rarest candidate
  std::uint64_t best = 0;
  std::uint64_t best_score = ~0ull;
  for (std::uint32_t k = 0; k < cand_len_[id]; ++k) {
    const std::uint64_t h = cands_[cand_off_[id] + k];
    std::uint64_t score = token_counts_[h];
    if (bad_[cand_off_[id] + k]) score += 1'000'000;
    if (short_[cand_off_[id] + k]) score += 1'000;  // one or two characters: common in URLs
    if (score < best_score) best_score = score, best = h;
  }
  // A token that most URLs contain is the last resort: a rule restricted to some pages or
  // some request hosts is filed under those domains instead.
  const bool weak = best_score >= 1'000'000;
  // A regular expression without a rare token joins the group's RE2 set (one pass of its
  // automaton over the URL is cheaper than running each on its own), unless it is limited
  // to some pages or request hosts: filed under those, it runs only there.
  if ((r.flags & kRegex) && (best_score == ~0ull || weak) && r.domains.inc == 0 && r.to.inc == 0) {
    (r.flags & kMatchCase ? p.regex_case : p.regex).push_back(id);
  } else if (best_score != ~0ull && !(weak && (r.domains.inc != 0 || r.to.inc != 0))) {
    p.tokens.emplace_back(best, id);
  } else if (r.domains.inc != 0) {
    for (std::uint64_t h : includes(r.domains)) p.domains.emplace_back(h, id);
  } else if (r.to.inc != 0) {
    for (std::uint64_t h : includes(r.to)) p.to_domains.emplace_back(h, id);
  } else if (r.flags & kRegex) {
    (r.flags & kMatchCase ? p.regex_case : p.regex).push_back(id);
  } else {
    g.generic.push_back(id);
  }
}

void Builder::seal(FilterEngine::Impl::Group& g, Pending& p) {
  g.tokens.build(std::move(p.tokens));
  // A host's marker comes first among its entries (equal keys keep their order), once.
  std::sort(p.path_hosts.begin(), p.path_hosts.end());
  p.path_hosts.erase(std::unique(p.path_hosts.begin(), p.path_hosts.end()), p.path_hosts.end());
  // The host-and-token keys share the table: with about a twentieth of its keys they fit
  // in the slots it has anyway.
  p.path_hosts.insert(p.path_hosts.end(), p.hosts.begin(), p.hosts.end());
  p.path_hosts.insert(p.path_hosts.end(), p.host_paths.begin(), p.host_paths.end());
  g.hosts.build(std::move(p.path_hosts));
  g.domains.build(std::move(p.domains));
  g.to_domains.build(std::move(p.to_domains));
  regex_sets(p.regex, false, g.re_sets);
  regex_sets(p.regex_case, true, g.re_case_sets);
}

// The group's regular expressions that no token or domain files, one RE2 set per request type
// and per anchoring.
void Builder::regex_sets(const std::vector<std::uint32_t>& ids, bool case_sensitive,
                         std::array<FilterEngine::Impl::Group::TypeSets, 12>& out) {
  const RE2::Options o = regex_set_options(case_sensitive);
  std::vector<std::uint32_t> valid;
  for (std::uint32_t id : ids) {
    if (RE2(e_.regex_sources[id], o).ok()) {
      valid.push_back(id);
    } else {
      drop();
      --e_.stats.network_rules;
    }
  }
  for (std::size_t t = 0; t < out.size(); ++t) {
    for (const bool at_start : {true, false}) {
      auto set = std::make_unique<RE2::Set>(o, at_start ? RE2::ANCHOR_START : RE2::UNANCHORED);
      std::vector<std::uint32_t> set_ids;
      for (std::uint32_t id : valid) {
        if (!(e_.rules[id].types & (1u << t)) || starts_anchored(e_.regex_sources[id]) != at_start) continue;
        std::string err;
        if (set->Add(e_.regex_sources[id], &err) >= 0) set_ids.push_back(id);
      }
      if (set_ids.empty() || !set->Compile()) continue;
      auto& rs = at_start ? out[t].at_start : out[t].anywhere;
      rs.set = std::move(set);
      rs.ids = std::move(set_ids);
    }
  }
}

void Builder::seal_cosmetic() {
  e_.generic_class.build(std::move(class_entries_));
  e_.generic_id.build(std::move(id_entries_));
  e_.hide_specific.build(std::move(hide_entries_));
  e_.hide_exc_specific.build(std::move(hide_exc_entries_));
  e_.js_specific.build(std::move(js_entries_));
  e_.js_exc_specific.build(std::move(js_exc_entries_));
  for (std::uint32_t id : js_exc_generic_) e_.js_exc_generic.push_back(e_.js_exc_rules[id].item);
}

void build_engine(FilterEngine::Impl& e, const FilterSet& set) {
  Builder b(e);
  b.parse(set);
  b.finish();
}

void build_engine(FilterEngine::Impl& e, FilterSet&& set) {
  Builder b(e);
  b.parse(set);
  set = FilterSet();
  b.finish();
}

}  // namespace corvane::filter::detail
