// The filter engine: rule parsing, the token index and matching.
//
// Network rules are indexed by one token of their pattern (a run of letters, digits and '%'
// that must appear whole in any URL the rule matches), chosen to be the rarest among the
// rule's candidates. A request's URL is split into tokens once; only the rules filed under
// those tokens are tried. Rules without a usable token are filed under the domains of their
// `domain=` option, and otherwise kept in a short generic list; regular-expression rules
// without a domain are run together as one RE2 set.
#include "filter/engine.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "filter/index.hpp"
#include "filter/scriptlets.hpp"
#include "filter/util.hpp"

namespace corvane::filter {

using namespace detail;

namespace {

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

std::uint32_t option_type(std::string_view name) {
  struct Entry {
    std::string_view name;
    std::uint32_t bit;
  };
  static constexpr std::array<Entry, 20> kTypes = {{
      {"script", kScript},       {"image", kImage},           {"stylesheet", kStylesheet},
      {"css", kStylesheet},      {"object", kObject},         {"xmlhttprequest", kXhr},
      {"xhr", kXhr},             {"subdocument", kSubdocument}, {"frame", kSubdocument},
      {"ping", kPing},           {"beacon", kPing},           {"media", kMedia},
      {"font", kFont},           {"websocket", kWebsocket},   {"other", kOther},
      {"document", kDocument},   {"doc", kDocument},          {"all", kAllTypes},
      {"object-subrequest", kObject}, {"fetch", kXhr},
  }};
  for (const auto& e : kTypes)
    if (e.name == name) return e.bit;
  return 0;
}

// The request type of the proxy (a type name of the filter syntax or a Sec-Fetch-Dest value).
std::uint32_t request_type_bit(std::string_view t) {
  if (const std::uint32_t bit = option_type(t); bit != 0 && bit != kAllTypes) return bit;
  if (t == "iframe" || t == "frame" || t == "fencedframe") return kSubdocument;
  if (t == "audio" || t == "video" || t == "track") return kMedia;
  if (t == "embed") return kObject;
  if (t == "worker" || t == "sharedworker" || t == "serviceworker" || t == "audioworklet" ||
      t == "paintworklet")
    return kScript;
  if (t == "style") return kStylesheet;
  if (t == "empty") return kXhr;
  if (t == "report") return kPing;
  return kOther;
}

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

  std::string_view src_host;  // empty when there is no page
  bool has_src = false;

  mutable bool req_info_ready = false;
  mutable HostInfo req_info;
  mutable bool src_info_ready = false;
  mutable HostInfo src_info;
  mutable int party = -2;  // -2 not computed, -1 unknown, 0 first, 1 third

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

bool contains_hash(const std::uint64_t* begin, std::size_t n, std::uint64_t h) {
  if (n <= 8) {
    for (std::size_t i = 0; i < n; ++i)
      if (begin[i] == h) return true;
    return false;
  }
  return std::binary_search(begin, begin + n, h);
}

// ---------------------------------------------------------------------------------------------
// Pattern matching

// '*' matches any run, '^' one separator character or the end of the URL.
bool glob_at(std::string_view pat, std::string_view text, std::size_t start, bool anchored_end) {
  std::size_t pi = 0, ti = start;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  const std::size_t pn = pat.size(), tn = text.size();
  while (true) {
    if (pi < pn) {
      const char c = pat[pi];
      if (c == '*') {
        star_p = ++pi;
        star_t = ti;
        continue;
      }
      if (ti < tn) {
        if (c == '^' ? is_separator(static_cast<unsigned char>(text[ti])) : c == text[ti]) {
          ++pi;
          ++ti;
          continue;
        }
      } else if (c == '^') {
        ++pi;
        continue;
      }
    } else if (!anchored_end || ti == tn) {
      return true;
    }
    if (star_p == std::string_view::npos || star_t >= tn) return false;
    pi = star_p;
    ti = ++star_t;
  }
}

}  // namespace


// ---------------------------------------------------------------------------------------------

struct FilterEngine::Impl {
  std::string text_arena;     // raw rule lines
  std::string pattern_arena;  // patterns as matched
  std::vector<std::uint64_t> domain_hashes;
  std::vector<NetworkRule> rules;
  std::vector<std::unique_ptr<RE2>> regexes;

  struct Group {
    KeyIndex tokens;
    KeyIndex domains;     // by the page's domain (domain=)
    KeyIndex to_domains;  // by the request's domain (to=)
    std::vector<std::uint32_t> generic;
    // Regular expressions without a rare token, one RE2 set per resource type so a request
    // runs only the expressions that can apply to it: case-insensitive ones on the lower-case
    // URL, match-case ones on the URL as given.
    struct RegexSet {
      std::unique_ptr<RE2::Set> set;
      std::vector<std::uint32_t> ids;
    };
    std::array<RegexSet, 12> re_sets, re_case_sets;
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
      if (contains_hash(exc, d.exc, info.levels[i])) return false;
      if (contains_hash(inc, d.inc, info.levels[i])) return true;
    }
    for (std::size_t i = 0; i < info.n_entities; ++i) {
      if (contains_hash(exc, d.exc, info.entities[i])) return false;
      if (contains_hash(inc, d.inc, info.entities[i])) return true;
    }
    return d.inc == 0;
  }

  bool host_in(const DomainList& d, const HostInfo& info) const {
    const std::uint64_t* list = domain_hashes.data() + d.off;
    for (std::size_t i = 0; i < info.n_levels; ++i)
      if (contains_hash(list, d.inc, info.levels[i])) return true;
    for (std::size_t i = 0; i < info.n_entities; ++i)
      if (contains_hash(list, d.inc, info.entities[i])) return true;
    return false;
  }

  bool pattern_matches(const NetworkRule& r, const Ctx& c) const {
    const std::string_view url = (r.flags & kMatchCase) ? c.url : c.lurl;
    if (r.flags & kRegex) return RE2::PartialMatch(url, *regexes[static_cast<std::size_t>(r.regex)]);
    const std::string_view pat = pattern_of(r);
    const bool right = (r.flags & kRightAnchor) != 0;
    const bool plain = (r.flags & kPlain) != 0;
    if (r.flags & kHostAnchor) {
      for (std::size_t p = c.host_b; p < c.host_e; ++p) {
        if (p != c.host_b && url[p - 1] != '.') continue;
        if (plain) {
          if (url.compare(p, pat.size(), pat) == 0 && (!right || p + pat.size() == url.size())) return true;
        } else if (glob_at(pat, url, p, right)) {
          return true;
        }
      }
      return false;
    }
    if (r.flags & kLeftAnchor) {
      if (plain) return url.starts_with(pat) && (!right || url.size() == pat.size());
      return glob_at(pat, url, 0, right);
    }
    if (plain) return right ? url.ends_with(pat) : url.find(pat) != std::string_view::npos;
    // Unanchored wildcard pattern: try the places where its leading literal occurs.
    std::size_t lit = 0;
    while (lit < pat.size() && pat[lit] != '*' && pat[lit] != '^') ++lit;
    if (lit == 0) {
      for (std::size_t p = 0; p <= url.size(); ++p)
        if (glob_at(pat, url, p, right)) return true;
      return false;
    }
    const std::string_view head = pat.substr(0, lit);
    for (std::size_t p = url.find(head); p != std::string_view::npos; p = url.find(head, p + 1))
      if (glob_at(pat, url, p, right)) return true;
    return false;
  }

  bool rule_matches(const NetworkRule& r, const Ctx& c, bool skip_pattern = false) const {
    if (!(r.types & c.type)) return false;
    if ((r.flags & (kFirstParty | kThirdParty)) != (kFirstParty | kThirdParty)) {
      const int tp = c.third_party();
      if (tp == 0 && !(r.flags & kFirstParty)) return false;
      if (tp == 1 && !(r.flags & kThirdParty)) return false;
    }
    if (!skip_pattern && !pattern_matches(r, c)) return false;
    if (!r.domains.empty() && !domain_ok(r.domains, c.src(), c.has_src)) return false;
    if (!r.to.empty() && !domain_ok(r.to, c.req(), true)) return false;
    if (r.deny.inc != 0 && host_in(r.deny, c.req())) return false;
    return true;
  }

  // First rule of `g` that matches, or nullptr. With `all`, every match is passed to `each`.
  template <class Each>
  const NetworkRule* scan(const Group& g, const Ctx& c, const std::vector<std::uint64_t>& tokens,
                          Each&& each) const {
    if (g.empty) return nullptr;
    auto try_ids = [&](std::span<const std::uint32_t> ids, bool skip_pattern) -> const NetworkRule* {
      for (std::uint32_t id : ids) {
        const NetworkRule& r = rules[id];
        if (rule_matches(r, c, skip_pattern) && each(r)) return &r;
      }
      return nullptr;
    };
    if (!g.tokens.empty()) {
      for (std::uint64_t t : tokens)
        if (auto* r = try_ids(g.tokens.find(t), false)) return r;
    }
    if (!g.domains.empty() && c.has_src) {
      const HostInfo& s = c.src();
      for (std::size_t i = 0; i < s.n_levels; ++i)
        if (auto* r = try_ids(g.domains.find(s.levels[i]), false)) return r;
      for (std::size_t i = 0; i < s.n_entities; ++i)
        if (auto* r = try_ids(g.domains.find(s.entities[i]), false)) return r;
    }
    if (!g.to_domains.empty()) {
      const HostInfo& q = c.req();
      for (std::size_t i = 0; i < q.n_levels; ++i)
        if (auto* r = try_ids(g.to_domains.find(q.levels[i]), false)) return r;
      for (std::size_t i = 0; i < q.n_entities; ++i)
        if (auto* r = try_ids(g.to_domains.find(q.entities[i]), false)) return r;
    }
    if (auto* r = try_ids(g.generic, false)) return r;
    thread_local std::vector<int> hits;
    const auto type_index = static_cast<std::size_t>(std::countr_zero(c.type));
    for (int pass = 0; pass < 2; ++pass) {
      const auto& rs = pass == 0 ? g.re_sets[type_index] : g.re_case_sets[type_index];
      if (!rs.set) continue;
      const std::string_view text = pass == 0 ? c.lurl : c.url;
      // Without an output vector RE2 answers from the automaton alone and allocates nothing;
      // most URLs match no expression, so the hits are collected only when there are some.
      if (!rs.set->Match(text, nullptr)) continue;
      hits.clear();
      if (!rs.set->Match(text, &hits)) continue;
      std::sort(hits.begin(), hits.end());
      for (int h : hits) {
        const NetworkRule& r = rules[rs.ids[static_cast<std::size_t>(h)]];
        if (rule_matches(r, c, true) && each(r)) return &r;
      }
    }
    return nullptr;
  }

  const NetworkRule* first(const Group& g, const Ctx& c, const std::vector<std::uint64_t>& tokens) const {
    return scan(g, c, tokens, [](const NetworkRule&) { return true; });
  }
};

namespace {

// Fills a context for `url`; `lower` receives the lower-case copy. False when the URL has no host.
bool make_ctx(Ctx& c, std::string_view url, std::string& lower) {
  const auto parts = parse_url(url);
  if (!parts) return false;
  lower.assign(url);
  for (char& ch : lower) ch = ascii_lower(ch);
  c.url = url;
  c.lurl = lower;
  c.host_b = parts->host_begin;
  c.host_e = parts->host_end;
  c.host = std::string_view(lower).substr(parts->host_begin, parts->host_end - parts->host_begin);
  return true;
}

void tokenize(std::string_view lurl, std::vector<std::uint64_t>& out) {
  out.clear();
  std::size_t i = 0;
  const std::size_t n = lurl.size();
  while (i < n) {
    while (i < n && !is_token_char(static_cast<unsigned char>(lurl[i]))) ++i;
    const std::size_t start = i;
    while (i < n && is_token_char(static_cast<unsigned char>(lurl[i]))) ++i;
    if (i > start) out.push_back(hash_str(lurl.substr(start, i - start)));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Building

namespace {

constexpr std::uint32_t kAllScriptlets = 0xffffffffu;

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

// "!#if" conditions: identifiers, '!', "&&", "||" and parentheses. No identifier is true here.
class CondParser {
 public:
  explicit CondParser(std::string_view s) : s_(s) {}
  bool eval() { return or_expr(); }

 private:
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool or_expr() {
    bool v = and_expr();
    ws();
    while (s_.substr(i_, 2) == "||") {
      i_ += 2;
      v = and_expr() || v;
      ws();
    }
    return v;
  }
  bool and_expr() {
    bool v = unary();
    ws();
    while (s_.substr(i_, 2) == "&&") {
      i_ += 2;
      v = unary() && v;
      ws();
    }
    return v;
  }
  bool unary() {
    ws();
    if (i_ < s_.size() && s_[i_] == '!') {
      ++i_;
      return !unary();
    }
    if (i_ < s_.size() && s_[i_] == '(') {
      ++i_;
      const bool v = or_expr();
      ws();
      if (i_ < s_.size() && s_[i_] == ')') ++i_;
      return v;
    }
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
    return false;
  }
  std::string_view s_;
  std::size_t i_ = 0;
};

// What stands before a cosmetic marker ("##", "#@#", ...).
enum class DomainPart {
  kNone,         // not a domain list: the line is a network rule with '#' in it
  kHosts,        // host names, '~' exclusions and "name.*" entities
  kUnsupported,  // also regular expressions ("/re/") or "host>>" (the rule is for subframes only)
};

DomainPart classify_domain_part(std::string_view s) {
  auto host_char = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '*' || c >= 0x80;
  };
  DomainPart kind = DomainPart::kHosts;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ',') {
      ++i;
      continue;
    }
    std::size_t j = i;
    if (s[j] == '~') ++j;
    if (j < s.size() && s[j] == '/') {
      // A regular expression may hold ',' itself: it ends at a '/' that ends the entry.
      std::size_t k = j + 1;
      while (k < s.size() && !(s[k] == '/' && (k + 1 == s.size() || s[k + 1] == ','))) k += s[k] == '\\' ? 2 : 1;
      if (k >= s.size() || k == j + 1) return DomainPart::kNone;
      kind = DomainPart::kUnsupported;
      i = k + 1;
      continue;
    }
    std::size_t end = s.find(',', j);
    if (end == std::string_view::npos) end = s.size();
    std::string_view name = s.substr(j, end - j);
    if (name.ends_with(">>")) {
      name.remove_suffix(2);
      kind = DomainPart::kUnsupported;
    }
    for (unsigned char c : name)
      if (!host_char(c)) return DomainPart::kNone;
    i = end;
  }
  return kind;
}

bool simple_name(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Literal tokens that every match of a regular expression contains whole, for filing the rule
// in the token index. Conservative: nothing for an expression with alternation, and nothing is
// taken from inside a group, a class or next to a quantifier.
void regex_tokens(std::string_view re, std::vector<std::string>& out) {
  out.clear();
  if (re.find('|') != std::string_view::npos) return;
  struct Atom {
    char c = 0;        // the literal character, 0 when not a literal
    bool quantified = false;
    bool start = false;  // '^' at the very beginning
    bool end = false;    // '$' at the very end
  };
  std::vector<Atom> atoms;
  std::size_t i = 0;
  while (i < re.size()) {
    Atom a;
    const char c = re[i];
    if (c == '\\') {
      if (i + 1 >= re.size()) return;
      const char e = re[i + 1];
      i += 2;
      const bool word = std::isalnum(static_cast<unsigned char>(e)) != 0;
      if (!word) a.c = e;  // \/ \. \- \? ... are the characters themselves
    } else if (c == '[') {
      std::size_t j = i + 1;
      if (j < re.size() && re[j] == '^') ++j;
      if (j < re.size() && re[j] == ']') ++j;
      while (j < re.size() && re[j] != ']') j += re[j] == '\\' ? 2 : 1;
      if (j >= re.size()) return;
      i = j + 1;
    } else if (c == '(') {
      int depth = 0;
      std::size_t j = i;
      for (; j < re.size(); ++j) {
        if (re[j] == '\\') {
          ++j;
          continue;
        }
        if (re[j] == '(') ++depth;
        if (re[j] == ')' && --depth == 0) break;
      }
      if (j >= re.size()) return;
      i = j + 1;
    } else if (c == '^' && i == 0) {
      a.start = true;
      ++i;
    } else if (c == '$' && i + 1 == re.size()) {
      a.end = true;
      ++i;
    } else if (c == '.' || c == '^' || c == '$') {
      ++i;
    } else {
      a.c = c;
      ++i;
    }
    if (i < re.size() && (re[i] == '?' || re[i] == '*' || re[i] == '+' || re[i] == '{')) {
      a.quantified = true;
      if (re[i] == '{') {
        const std::size_t close = re.find('}', i);
        if (close == std::string_view::npos) return;
        i = close + 1;
      } else {
        ++i;
      }
      if (i < re.size() && (re[i] == '?' || re[i] == '+')) ++i;  // lazy / possessive
    }
    atoms.push_back(a);
  }
  auto is_tok = [](const Atom& a) { return a.c != 0 && !a.quantified && is_token_char(static_cast<unsigned char>(a.c)); };
  auto bounds = [](const Atom& a, bool before) {
    if (before && a.start) return true;
    if (!before && a.end) return true;
    return a.c != 0 && !a.quantified && !is_token_char(static_cast<unsigned char>(a.c));
  };
  std::size_t k = 0;
  while (k < atoms.size()) {
    if (!is_tok(atoms[k])) {
      ++k;
      continue;
    }
    const std::size_t start = k;
    while (k < atoms.size() && is_tok(atoms[k])) ++k;
    if (start == 0 || k == atoms.size()) continue;
    if (!bounds(atoms[start - 1], true) || !bounds(atoms[k], false)) continue;
    std::string tok;
    for (std::size_t j = start; j < k; ++j) tok += ascii_lower(atoms[j].c);
    out.push_back(std::move(tok));
  }
}

// Splits the options after a rule's '$' at the commas between them, into `out` (texts as
// written). A value that is a regular expression ("/re/", or "name:/re/" as header= has it) or
// a quoted text may hold commas and '$' itself. False when the text is not an option list: an
// option name that is not letters, digits, '-' or '_', or a value that is not closed; the rest
// is then one last piece.
bool split_options(std::string_view opts, std::vector<std::string_view>& out) {
  out.clear();
  auto name_char = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  // End of a value part opened by `open` at `i` ('/' or a quote): the closing character followed
  // by ',' or the end of the list.
  auto close_of = [&](std::size_t i, char open) -> std::size_t {
    for (std::size_t k = i + 1; k < opts.size(); ++k) {
      if (opts[k] == '\\' && open == '/') {
        ++k;
        continue;
      }
      if (opts[k] == open && (k + 1 == opts.size() || opts[k + 1] == ',')) return k;
    }
    return std::string_view::npos;
  };
  std::size_t p = 0;
  while (p <= opts.size()) {
    const std::size_t begin = p;
    std::size_t i = p;
    while (i < opts.size() && (opts[i] == ' ' || opts[i] == '\t')) ++i;
    if (i < opts.size() && opts[i] == '~') ++i;
    const std::size_t name_begin = i;
    while (i < opts.size() && name_char(static_cast<unsigned char>(opts[i]))) ++i;
    bool ok = i > name_begin;
    if (i < opts.size() && opts[i] == '=') {
      const std::size_t value_begin = ++i;
      while (ok && i < opts.size() && opts[i] != ',') {
        const char c = opts[i];
        const bool opens_regex = c == '/' && (i == value_begin || opts[i - 1] == ':');
        const bool opens_quote = (c == '\'' || c == '"') && i == value_begin;
        if (opens_regex || opens_quote) {
          const std::size_t close = close_of(i, c);
          if (close == std::string_view::npos) ok = false;
          else i = close + 1;
        } else {
          ++i;
        }
      }
    }
    while (ok && i < opts.size() && (opts[i] == ' ' || opts[i] == '\t')) ++i;
    if (ok && i < opts.size() && opts[i] != ',') ok = false;
    if (!ok) {
      // An empty option between commas is tolerated; anything else ends the list here.
      if (trim(opts.substr(begin, i - begin)).empty() && (i == opts.size() || opts[i] == ',')) {
        p = i + 1;
        continue;
      }
      out.push_back(opts.substr(begin));
      return false;
    }
    out.push_back(opts.substr(begin, i - begin));
    p = i + 1;
  }
  return true;
}

// Position of the '$' that starts a rule's options, or npos. The last '$' whose tail is an
// option list; a '$' inside a regular expression or inside an option's value is not one.
std::size_t options_start(std::string_view s) {
  thread_local std::vector<std::string_view> pieces;
  for (std::size_t p = s.rfind('$'); p != std::string_view::npos; p = p == 0 ? std::string_view::npos : s.rfind('$', p - 1))
    if (split_options(s.substr(p + 1), pieces)) return p;
  // Not an option list anywhere: the last '$' still ends the pattern (its options are then
  // not understood and the rule is dropped), unless it is inside a regular expression.
  const std::size_t dollar = s.rfind('$');
  if (dollar == std::string_view::npos) return dollar;
  if (s.size() > 1 && s[0] == '/' && s.rfind('/') > dollar) return std::string_view::npos;
  return dollar;
}

class Builder {
 public:
  explicit Builder(FilterEngine::Impl& e) : e_(e) {}

  void run(const FilterSet& set) {
    const auto& lines = set.lines();
    const auto& starts = set.list_starts();
    std::size_t next_start = 0;
    std::vector<std::pair<bool, bool>> conds;  // (active before, condition)
    for (std::size_t i = 0; i < lines.size(); ++i) {
      while (next_start < starts.size() && starts[next_start] <= i) {
        conds.clear();
        ++next_start;
      }
      const std::string_view l = trim(lines[i]);
      if (l.empty()) continue;
      if (l[0] == '!') {
        if (l.starts_with("!#if ") || l == "!#if") {
          conds.emplace_back(active(conds), CondParser(l.substr(4)).eval());
        } else if (l.starts_with("!#else")) {
          if (!conds.empty()) conds.back().second = !conds.back().second;
        } else if (l.starts_with("!#endif")) {
          if (!conds.empty()) conds.pop_back();
        }
        continue;
      }
      if (!active(conds)) continue;
      line(l);
    }
    finish();
  }

 private:
  static bool active(const std::vector<std::pair<bool, bool>>& conds) {
    return conds.empty() || (conds.back().first && conds.back().second);
  }

  void drop() { ++e_.stats.dropped_rules; }

  void line(std::string_view l) {
    if (l[0] == '[') return;
    if (l[0] == '#' && !(l.starts_with("##") || l.starts_with("#@") || l.starts_with("#?#") ||
                         l.starts_with("#$#") || l.starts_with("#%#")))
      return;  // hosts-file comment
    if (!seen_.insert(hash_str(l)).second) return;
    if (cosmetic(l)) return;
    if (hosts_line(l)) return;
    network(l);
  }

  // ----- domain lists

  // Parses "a.com|~b.com|c.*" (or with ','): false when an entry cannot be used.
  bool domain_list(std::string_view s, char sep, DomainList& out, bool allow_exclusions = true) {
    std::vector<std::uint64_t> inc, exc;
    std::size_t pos = 0;
    while (pos <= s.size()) {
      std::size_t end = s.find(sep, pos);
      if (end == std::string_view::npos) end = s.size();
      std::string_view d = trim(s.substr(pos, end - pos));
      pos = end + 1;
      if (d.empty()) continue;
      bool neg = false;
      if (d[0] == '~') {
        neg = true;
        d.remove_prefix(1);
      }
      if (d.empty() || d[0] == '/' || (neg && !allow_exclusions)) return false;
      bool entity = false;
      if (d.size() > 2 && d.substr(d.size() - 2) == ".*") {
        entity = true;
        d.remove_suffix(2);
      }
      auto host = normalize_hostname(d);
      if (!host) return false;
      std::uint64_t h = hash_str(*host);
      if (entity) h = hash_continue(h, ".*");
      (neg ? exc : inc).push_back(h);
    }
    if (inc.empty() && exc.empty()) return false;
    if (inc.size() > 0xffff || exc.size() > 0xffff) return false;
    std::sort(inc.begin(), inc.end());
    std::sort(exc.begin(), exc.end());
    out.off = static_cast<std::uint32_t>(e_.domain_hashes.size());
    out.inc = static_cast<std::uint16_t>(inc.size());
    out.exc = static_cast<std::uint16_t>(exc.size());
    e_.domain_hashes.insert(e_.domain_hashes.end(), inc.begin(), inc.end());
    e_.domain_hashes.insert(e_.domain_hashes.end(), exc.begin(), exc.end());
    return true;
  }

  std::span<const std::uint64_t> includes(const DomainList& d) const {
    return {e_.domain_hashes.data() + d.off, d.inc};
  }

  // ----- cosmetic rules

  bool cosmetic(std::string_view l) {
    std::size_t pos = l.find('#');
    std::size_t len = 0;
    bool exception = false;
    bool supported = true;
    bool extended = false;
    while (pos != std::string_view::npos) {
      const std::string_view rest = l.substr(pos);
      if (rest.starts_with("##")) {
        len = 2;
      } else if (rest.starts_with("#@#")) {
        len = 3, exception = true;
      } else if (rest.starts_with("#?#")) {
        len = 3, extended = true;
      } else if (rest.starts_with("#@?#")) {
        len = 4, exception = true, extended = true;
      } else if (rest.starts_with("#$#") || rest.starts_with("#%#") || rest.starts_with("#$?#")) {
        len = rest[2] == '?' ? 4 : 3, supported = false;
      } else if (rest.starts_with("#@$#") || rest.starts_with("#@%#") || rest.starts_with("#@$?#")) {
        len = rest[3] == '?' ? 5 : 4, supported = false;
      }
      if (len != 0) break;
      pos = l.find('#', pos + 1);
    }
    if (len == 0) return false;
    const std::string_view domains = l.substr(0, pos);
    const DomainPart part = classify_domain_part(domains);
    if (part == DomainPart::kNone) return false;  // a network rule with '#' in it
    const std::string_view body = l.substr(pos + len);
    if (!supported || body.empty() || part == DomainPart::kUnsupported) return drop(), true;
    DomainList dl;
    if (!domains.empty() && !domain_list(domains, ',', dl)) return drop(), true;

    if (body.starts_with("+js(") && body.back() == ')') {
      if (extended) return drop(), true;
      const std::string_view inner = body.substr(4, body.size() - 5);
      std::uint32_t item = kAllScriptlets;
      if (!trim(inner).empty()) {
        auto call = parse_scriptlet(inner);
        if (!call) return drop(), true;
        item = intern_scriptlet(std::move(*call));
      } else if (!exception) {
        return drop(), true;
      }
      ++e_.stats.scriptlet_rules;
      add_cosmetic(exception ? e_.js_exc_rules : e_.js_rules, exception ? js_exc_entries_ : js_entries_,
                   exception ? &js_exc_generic_ : &e_.js_generic, item, dl, exception);
      return true;
    }
    if (body[0] == '^' || body.starts_with("+js")) return drop(), true;  // HTML filtering
    if (!is_valid_css_selector(body)) return drop(), true;
    const std::uint32_t sel = intern_selector(body);
    ++e_.stats.cosmetic_rules;
    if (exception) {
      if (dl.empty()) {
        e_.hide_exc_generic.insert(sel);
      } else if (dl.inc == 0) {
        drop();
      } else {
        add_cosmetic(e_.hide_exc_rules, hide_exc_entries_, nullptr, sel, dl, true);
      }
      return true;
    }
    if (dl.empty()) {
      const std::string_view name = body.substr(1);
      if (body[0] == '.' && simple_name(name)) {
        class_entries_.emplace_back(hash_str(name), sel);
      } else if (body[0] == '#' && simple_name(name)) {
        id_entries_.emplace_back(hash_str(name), sel);
      } else {
        e_.generic_complex.push_back(sel);
      }
      return true;
    }
    add_cosmetic(e_.hide_rules, hide_entries_, &e_.hide_generic_excl, sel, dl, false);
    return true;
  }

  void add_cosmetic(std::vector<CosmeticRule>& rules, std::vector<std::pair<std::uint64_t, std::uint32_t>>& entries,
                    std::vector<std::uint32_t>* generic, std::uint32_t item, const DomainList& dl, bool exception) {
    const auto id = static_cast<std::uint32_t>(rules.size());
    rules.push_back(CosmeticRule{item, dl});
    if (dl.inc == 0) {
      if (generic) generic->push_back(id);
      else if (!exception) drop();
      return;
    }
    for (std::uint64_t h : includes(dl)) entries.emplace_back(h, id);
  }

  std::uint32_t intern_selector(std::string_view sel) {
    auto [it, inserted] = selector_ids_.try_emplace(std::string(sel), static_cast<std::uint32_t>(e_.selectors.size()));
    if (inserted) e_.selectors.emplace_back(sel);
    return it->second;
  }

  std::uint32_t intern_scriptlet(ScriptletCall call) {
    auto [it, inserted] = scriptlet_ids_.try_emplace(scriptlet_key(call), static_cast<std::uint32_t>(e_.scriptlets.size()));
    if (inserted) e_.scriptlets.push_back(std::move(call));
    return it->second;
  }

  // ----- hosts files: "0.0.0.0 host [host...]"

  bool hosts_line(std::string_view l) {
    const unsigned char c0 = static_cast<unsigned char>(l[0]);
    if (!((c0 >= '0' && c0 <= '9') || c0 == ':')) return false;
    const std::size_t sp = l.find_first_of(" \t");
    if (sp == std::string_view::npos) return false;
    // The whole first word must be an address: cosmetic rules whose domains are regular
    // expressions can start with a digit and contain ':' too.
    if (!is_ip_address(l.substr(0, sp))) return false;
    std::string_view rest = l.substr(sp);
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::size_t pos = 0;
    bool any = false;
    while (pos < rest.size()) {
      while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t')) ++pos;
      const std::size_t start = pos;
      while (pos < rest.size() && rest[pos] != ' ' && rest[pos] != '\t') ++pos;
      const std::string_view host = rest.substr(start, pos - start);
      if (host.empty() || host == "localhost" || host == "localhost.localdomain" || host == "local" ||
          host == "broadcasthost" || host == "0.0.0.0" || host == "ip6-localhost" || host == "ip6-loopback")
        continue;
      auto norm = normalize_hostname(host);
      if (!norm || norm->find_first_of("/*^$|") != std::string::npos) continue;
      // The same as "||host^".
      NetworkRule r;
      r.flags = kFirstParty | kThirdParty | kHostAnchor;
      r.types = kAllTypes;
      *norm += '^';
      add_rule(r, l, *norm, {});
      any = true;
    }
    (void)any;
    return true;  // an address line, used or not
  }

  // ----- network rules

  void network(std::string_view line) {
    std::string_view s = line;
    NetworkRule r;
    r.flags = kFirstParty | kThirdParty;
    if (s.starts_with("@@")) {
      r.flags |= kException;
      s.remove_prefix(2);
    }
    std::string_view opts;
    bool has_opts = false;
    if (const std::size_t dollar = options_start(s); dollar != std::string_view::npos) {
      opts = s.substr(dollar + 1);
      s = s.substr(0, dollar);
      has_opts = true;
    }
    thread_local std::vector<std::string_view> options;
    options.clear();
    if (has_opts) split_options(opts, options);
    const bool exception = (r.flags & kException) != 0;
    std::uint32_t pos_types = 0, neg_types = 0;
    bool badfilter = false, redirect = false;
    int party = 0;  // bit 1: first party asked, bit 2: third party asked
    {
      for (std::string_view o : options) {
        o = trim(o);
        if (o.empty()) continue;
        bool neg = false;
        if (o[0] == '~') {
          neg = true;
          o.remove_prefix(1);
        }
        std::string_view key = o, value;
        if (const std::size_t eq = o.find('='); eq != std::string_view::npos) {
          key = o.substr(0, eq);
          value = o.substr(eq + 1);
        }
        if (const std::uint32_t bit = option_type(key); bit != 0 && value.empty()) {
          (neg ? neg_types : pos_types) |= bit;
        } else if (key == "third-party" || key == "3p") {
          party |= neg ? 1 : 2;
        } else if (key == "first-party" || key == "1p") {
          party |= neg ? 2 : 1;
        } else if (key == "important" && !neg && !exception) {
          r.flags |= kImportant;
        } else if (key == "match-case" && !neg) {
          r.flags |= kMatchCase;
        } else if (key == "badfilter" && !neg) {
          badfilter = true;
        } else if ((key == "domain" || key == "from") && !neg) {
          if (!domain_list(value, '|', r.domains)) return drop();
        } else if (key == "to" && !neg) {
          if (!domain_list(value, '|', r.to)) return drop();
        } else if (key == "denyallow" && !neg) {
          if (!domain_list(value, '|', r.deny, false)) return drop();
        } else if (key == "redirect" && !neg && !exception && !value.empty()) {
          // Blocked requests are answered with an empty resource of their type, which is
          // what a redirect to a neutral resource achieves.
          redirect = true;
        } else if ((key == "generichide" || key == "ghide") && exception && !neg) {
          r.flags |= kGenericHide;
        } else if ((key == "elemhide" || key == "ehide") && exception && !neg) {
          r.flags |= kElemHide;
        } else if ((key == "specifichide" || key == "shide") && exception && !neg) {
          r.flags |= kSpecificHide;
        } else if (!key.empty() && key.find_first_not_of('_') == std::string_view::npos) {
          // "_" is a no-op option that only makes a pattern readable
        } else {
          return drop();  // an option this engine does not implement: never a broader rule
        }
      }
    }
    (void)redirect;
    if (party == 1) r.flags &= ~kThirdParty;
    if (party == 2) r.flags &= ~kFirstParty;

    const bool cosmetic_only = (r.flags & (kGenericHide | kElemHide | kSpecificHide)) != 0;
    if (cosmetic_only && (pos_types | neg_types) == 0) {
      // fine: an exception that only switches cosmetic filtering off
    }

    // pattern
    std::string pattern;
    bool regex = false;
    if (s.size() > 2 && s.front() == '/' && s.back() == '/') {
      regex = true;
      pattern.assign(s.substr(1, s.size() - 2));
    } else {
      if (s.starts_with("||")) {
        r.flags |= kHostAnchor;
        s.remove_prefix(2);
      } else if (s.starts_with("|")) {
        r.flags |= kLeftAnchor;
        s.remove_prefix(1);
      }
      if (s.ends_with("|") && !s.empty()) {
        r.flags |= kRightAnchor;
        s.remove_suffix(1);
      }
      bool stripped = false;
      while (!s.empty() && s.front() == '*') s.remove_prefix(1), stripped = true;
      if (stripped) r.flags &= ~(kHostAnchor | kLeftAnchor);
      while (!s.empty() && s.back() == '*') s.remove_suffix(1), r.flags &= ~kRightAnchor;
      if (r.flags & kHostAnchor) {
        // A Unicode host name in the rule is matched in its punycode form.
        const std::size_t host_end = std::min(s.find_first_of("/^*:?|"), s.size());
        bool ascii = true;
        for (unsigned char c : s.substr(0, host_end)) ascii = ascii && c < 0x80;
        if (!ascii) {
          auto host = normalize_hostname(s.substr(0, host_end));
          if (!host) return drop();
          pattern = *host;
          pattern.append(s.substr(host_end));
        } else {
          pattern.assign(s);
        }
      } else {
        pattern.assign(s);
      }
      if (!(r.flags & kMatchCase))
        for (char& c : pattern) c = ascii_lower(c);
      if (pattern.find_first_of("*^") == std::string::npos) r.flags |= kPlain;
    }
    if (regex) r.flags |= kRegex;

    // types
    std::uint32_t types = pos_types ? pos_types : 0;
    if (types == 0) {
      if (exception) types = kAllTypes;
      else if (r.flags & kHostAnchor) types = kAllTypes;  // strict blocking of listed hosts
      else types = kAllButDocument;
      if (neg_types) types = kAllTypes;
    }
    types &= ~neg_types;
    if (exception && (pos_types & kDocument)) r.flags |= kDocumentWide;
    r.types = types;
    if (types == 0 && !cosmetic_only) return drop();

    if (badfilter) {
      // The rule this one cancels: the same text without the badfilter option.
      std::string target(line.substr(0, line.size() - opts.size()));
      std::string kept;
      for (const std::string_view o : options) {
        if (trim(o) == "badfilter") continue;
        if (!kept.empty()) kept += ',';
        kept.append(o);
      }
      if (kept.empty()) target.pop_back();  // the '$'
      target += kept;
      badfilters_.insert(std::move(target));
      return;
    }
    add_rule(r, line, pattern, regex ? std::string_view(pattern) : std::string_view{});
  }

  void add_rule(NetworkRule r, std::string_view text, std::string_view pattern, std::string_view regex_source) {
    r.text_off = static_cast<std::uint32_t>(e_.text_arena.size());
    r.text_len = static_cast<std::uint32_t>(text.size());
    e_.text_arena.append(text);
    if (!regex_source.empty()) {
      regex_sources_.emplace(static_cast<std::uint32_t>(e_.rules.size()), std::string(regex_source));
      r.pat_off = r.pat_len = 0;
    } else {
      r.pat_off = static_cast<std::uint32_t>(e_.pattern_arena.size());
      r.pat_len = static_cast<std::uint32_t>(pattern.size());
      e_.pattern_arena.append(pattern);
    }
    // Token candidates: runs that any matching URL contains whole.
    cand_off_.push_back(static_cast<std::uint32_t>(cands_.size()));
    if (!regex_source.empty()) {
      thread_local std::vector<std::string> toks;
      regex_tokens(regex_source, toks);
      for (const auto& tok : toks) {
        const std::uint64_t h = hash_str(tok);
        cands_.push_back(h);
        bad_.push_back(is_bad_token(tok));
        short_.push_back(tok.size() <= 2);
        ++token_counts_[h];
      }
    } else {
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
        std::string tok(pattern.substr(start, i - start));
        for (char& c : tok) c = ascii_lower(c);
        const std::uint64_t h = hash_str(tok);
        cands_.push_back(h);
        bad_.push_back(is_bad_token(tok));
        short_.push_back(tok.size() <= 2);
        ++token_counts_[h];
      }
    }
    cand_len_.push_back(static_cast<std::uint32_t>(cands_.size()) - cand_off_.back());
    e_.rules.push_back(r);
  }

  void finish() {
    // Rules cancelled by a badfilter rule.
    std::vector<bool> removed(e_.rules.size(), false);
    if (!badfilters_.empty()) {
      for (std::size_t i = 0; i < e_.rules.size(); ++i)
        if (badfilters_.count(std::string(e_.text_of(e_.rules[i])))) removed[i] = true;
    }
    auto strong_token = [&](std::uint32_t id) {
      for (std::uint32_t k = 0; k < cand_len_[id]; ++k)
        if (!bad_[cand_off_[id] + k]) return true;
      return false;
    };
    using Entries = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
    struct Pending {
      Entries tokens, domains, to_domains;
      std::vector<std::uint32_t> regex, regex_case;
    };
    Pending imp, blk, exc, doc, cos;
    auto place = [&](FilterEngine::Impl::Group& g, Pending& p, std::uint32_t id) {
      const NetworkRule& r = e_.rules[id];
      g.empty = false;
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
      // A regular expression without a rare token joins the group's RE2 set: one pass of its
      // automaton over the URL is cheaper than running each on its own.
      if ((r.flags & kRegex) && (best_score == ~0ull || weak)) {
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
    };
    for (std::uint32_t id = 0; id < e_.rules.size(); ++id) {
      if (removed[id]) continue;
      NetworkRule& r = e_.rules[id];
      if (r.flags & kRegex) {
        // Regular expressions filed under a token or a domain are run one by one; the others
        // join the group's RE2 set.
        if (strong_token(id)) {
          RE2::Options o;
          o.set_log_errors(false);
          o.set_case_sensitive((r.flags & kMatchCase) != 0);
          auto re = std::make_unique<RE2>(regex_sources_[id], o);
          if (!re->ok()) {
            drop();
            continue;
          }
          r.regex = static_cast<std::int32_t>(e_.regexes.size());
          e_.regexes.push_back(std::move(re));
        }
      }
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
    auto seal = [&](FilterEngine::Impl::Group& g, Pending& p) {
      g.tokens.build(std::move(p.tokens));
      g.domains.build(std::move(p.domains));
      g.to_domains.build(std::move(p.to_domains));
      auto make_sets = [&](std::vector<std::uint32_t>& ids, bool case_sensitive,
                           std::array<FilterEngine::Impl::Group::RegexSet, 12>& out) {
        RE2::Options o;
        o.set_log_errors(false);
        o.set_case_sensitive(case_sensitive);
        o.set_max_mem(8 << 20);
        std::vector<std::uint32_t> valid;
        for (std::uint32_t id : ids) {
          if (RE2(regex_sources_[id], o).ok()) {
            valid.push_back(id);
          } else {
            drop();
            --e_.stats.network_rules;
          }
        }
        for (std::size_t t = 0; t < out.size(); ++t) {
          auto set = std::make_unique<RE2::Set>(o, RE2::UNANCHORED);
          std::vector<std::uint32_t> set_ids;
          for (std::uint32_t id : valid) {
            if (!(e_.rules[id].types & (1u << t))) continue;
            std::string err;
            if (set->Add(regex_sources_[id], &err) >= 0) set_ids.push_back(id);
          }
          if (set_ids.empty() || !set->Compile()) continue;
          out[t].set = std::move(set);
          out[t].ids = std::move(set_ids);
        }
      };
      make_sets(p.regex, false, g.re_sets);
      make_sets(p.regex_case, true, g.re_case_sets);
    };
    seal(e_.important, imp);
    seal(e_.block, blk);
    seal(e_.exception, exc);
    seal(e_.document_exc, doc);
    seal(e_.cosmetic_exc, cos);

    e_.generic_class.build(std::move(class_entries_));
    e_.generic_id.build(std::move(id_entries_));
    e_.hide_specific.build(std::move(hide_entries_));
    e_.hide_exc_specific.build(std::move(hide_exc_entries_));
    e_.js_specific.build(std::move(js_entries_));
    e_.js_exc_specific.build(std::move(js_exc_entries_));
    for (std::uint32_t id : js_exc_generic_) e_.js_exc_generic.push_back(e_.js_exc_rules[id].item);
    e_.text_arena.shrink_to_fit();
    e_.pattern_arena.shrink_to_fit();
    e_.rules.shrink_to_fit();
    e_.domain_hashes.shrink_to_fit();
  }

  FilterEngine::Impl& e_;
  std::unordered_set<std::uint64_t> seen_;
  std::unordered_set<std::string> badfilters_;
  std::unordered_map<std::uint32_t, std::string> regex_sources_;
  std::vector<std::uint64_t> cands_;
  std::vector<bool> bad_, short_;
  std::vector<std::uint32_t> cand_off_, cand_len_;
  std::unordered_map<std::uint64_t, std::uint32_t> token_counts_;
  std::unordered_map<std::string, std::uint32_t> selector_ids_, scriptlet_ids_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> class_entries_, id_entries_, hide_entries_, hide_exc_entries_,
      js_entries_, js_exc_entries_;
  std::vector<std::uint32_t> js_exc_generic_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public interface

void FilterSet::add_list(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  list_starts_.push_back(lines_.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(pos, end - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines_.emplace_back(l);
    pos = end + 1;
  }
}

void FilterSet::add_line(std::string_view line) { lines_.emplace_back(line); }

FilterEngine::FilterEngine() : impl_(std::make_unique<Impl>()) {}
FilterEngine::FilterEngine(const FilterSet& set) : impl_(std::make_unique<Impl>()) { Builder(*impl_).run(set); }
FilterEngine::~FilterEngine() = default;
FilterEngine::FilterEngine(FilterEngine&&) noexcept = default;
FilterEngine& FilterEngine::operator=(FilterEngine&&) noexcept = default;

EngineStats FilterEngine::stats() const { return impl_->stats; }

std::optional<NetworkVerdict> FilterEngine::check(std::string_view url, std::string_view source_url,
                                                  std::string_view request_type) const {
  thread_local std::string lower, lower_src, lower_page;
  thread_local std::vector<std::uint64_t> tokens, page_tokens;
  const Impl& e = *impl_;
  Ctx c;
  if (!make_ctx(c, url, lower)) return std::nullopt;
  c.type = request_type_bit(request_type);
  std::optional<UrlParts> sp;
  if (!source_url.empty()) sp = parse_url(source_url);
  if (sp) {
    lower_src.assign(source_url.substr(sp->host_begin, sp->host_end - sp->host_begin));
    for (char& ch : lower_src) ch = ascii_lower(ch);
    c.src_host = lower_src;
    c.has_src = true;
  } else if (c.type == kDocument) {
    c.src_host = c.host;  // a page is first-party to itself
    c.has_src = true;
  }
  NetworkVerdict v;
  if (e.important.empty && e.block.empty) return v;
  tokenize(c.lurl, tokens);
  if (const NetworkRule* r = e.first(e.important, c, tokens)) {
    v.matched = v.important = true;
    v.filter = v.blocking_filter = e.text_of(*r);
    return v;
  }
  const NetworkRule* b = e.first(e.block, c, tokens);
  if (b == nullptr) return v;
  v.matched = true;
  v.filter = v.blocking_filter = e.text_of(*b);
  if (const NetworkRule* x = e.first(e.exception, c, tokens)) {
    v.exception = true;
    v.filter = e.text_of(*x);
    return v;
  }
  if (!e.document_exc.empty) {
    const NetworkRule* x = nullptr;
    if (c.type == kDocument) {
      x = e.first(e.document_exc, c, tokens);
    } else if (sp) {
      Ctx pc;
      if (make_ctx(pc, source_url, lower_page)) {
        pc.type = kDocument;
        pc.src_host = pc.host;
        pc.has_src = true;
        tokenize(pc.lurl, page_tokens);
        x = e.first(e.document_exc, pc, page_tokens);
      }
    }
    if (x) {
      v.exception = true;
      v.filter = e.text_of(*x);
    }
  }
  return v;
}

CosmeticResources FilterEngine::cosmetic(std::string_view page_url, const PageHints* hints) const {
  thread_local std::string lower;
  thread_local std::vector<std::uint64_t> tokens;
  thread_local std::vector<std::uint32_t> ids, excepted;
  const Impl& e = *impl_;
  CosmeticResources out;
  Ctx pc;
  if (!make_ctx(pc, page_url, lower)) return out;
  pc.type = kDocument;
  pc.src_host = pc.host;
  pc.has_src = true;
  tokenize(pc.lurl, tokens);
  if (e.first(e.document_exc, pc, tokens)) return out;
  std::uint32_t flags = 0;
  e.scan(e.cosmetic_exc, pc, tokens, [&](const NetworkRule& r) {
    flags |= r.flags;
    return false;
  });
  const HostInfo& h = pc.req();
  auto for_each_key = [&](auto&& fn) {
    for (std::size_t i = 0; i < h.n_levels; ++i) fn(h.levels[i]);
    for (std::size_t i = 0; i < h.n_entities; ++i) fn(h.entities[i]);
  };

  // Hide selectors
  ids.clear();
  excepted.clear();
  if (!(flags & kElemHide)) {
    for_each_key([&](std::uint64_t k) {
      for (std::uint32_t id : e.hide_exc_specific.find(k)) {
        const CosmeticRule& r = e.hide_exc_rules[id];
        if (e.domain_ok(r.domains, h, true)) excepted.push_back(r.item);
      }
    });
    if (!(flags & kGenericHide)) {
      ids.insert(ids.end(), e.generic_complex.begin(), e.generic_complex.end());
      for (std::uint32_t id : e.hide_generic_excl) {
        const CosmeticRule& r = e.hide_rules[id];
        if (e.domain_ok(r.domains, h, true)) ids.push_back(r.item);
      }
      if (hints) {
        for (auto c : hints->classes)
          for (std::uint32_t sel : e.generic_class.find(hash_str(c))) ids.push_back(sel);
        for (auto i : hints->ids)
          for (std::uint32_t sel : e.generic_id.find(hash_str(i))) ids.push_back(sel);
      }
    }
    if (!(flags & kSpecificHide)) {
      for_each_key([&](std::uint64_t k) {
        for (std::uint32_t id : e.hide_specific.find(k)) {
          const CosmeticRule& r = e.hide_rules[id];
          if (e.domain_ok(r.domains, h, true)) ids.push_back(r.item);
        }
      });
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::sort(excepted.begin(), excepted.end());
  out.hide_selectors.reserve(ids.size());
  for (std::uint32_t sel : ids) {
    if (std::binary_search(excepted.begin(), excepted.end(), sel) || e.hide_exc_generic.count(sel)) continue;
    out.hide_selectors.push_back(e.selectors[sel]);
  }

  // Scriptlets
  ids.clear();
  excepted.clear();
  bool all_off = false;
  for (std::uint32_t item : e.js_exc_generic) {
    if (item == kAllScriptlets) all_off = true;
    else excepted.push_back(item);
  }
  for_each_key([&](std::uint64_t k) {
    for (std::uint32_t id : e.js_exc_specific.find(k)) {
      const CosmeticRule& r = e.js_exc_rules[id];
      if (!e.domain_ok(r.domains, h, true)) continue;
      if (r.item == kAllScriptlets) all_off = true;
      else excepted.push_back(r.item);
    }
  });
  if (!all_off) {
    for (std::uint32_t id : e.js_generic)
      if (e.domain_ok(e.js_rules[id].domains, h, true)) ids.push_back(id);
    for_each_key([&](std::uint64_t k) {
      for (std::uint32_t id : e.js_specific.find(k))
        if (e.domain_ok(e.js_rules[id].domains, h, true)) ids.push_back(id);
    });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::sort(excepted.begin(), excepted.end());
    std::vector<const ScriptletCall*> calls;
    std::vector<std::uint32_t> used;
    for (std::uint32_t id : ids) {
      const std::uint32_t item = e.js_rules[id].item;
      if (std::binary_search(excepted.begin(), excepted.end(), item)) continue;
      if (std::find(used.begin(), used.end(), item) != used.end()) continue;
      used.push_back(item);
      calls.push_back(&e.scriptlets[item]);
    }
    out.scriptlet = render_scriptlets(calls);
  }
  return out;
}

PageHints PageHints::from_html(std::string_view html) {
  PageHints hints;
  auto scan = [&](std::string_view attr, bool split, std::vector<std::string_view>& out) {
    std::size_t pos = 0;
    while ((pos = html.find(attr, pos)) != std::string_view::npos) {
      const std::size_t name_start = pos;
      pos += attr.size();
      if (name_start == 0) continue;
      const char before = html[name_start - 1];
      if (before != ' ' && before != '\t' && before != '\n' && before != '\r' && before != '"' && before != '\'')
        continue;
      std::size_t p = pos;
      while (p < html.size() && (html[p] == ' ' || html[p] == '\t')) ++p;
      if (p >= html.size() || html[p] != '=') continue;
      ++p;
      while (p < html.size() && (html[p] == ' ' || html[p] == '\t')) ++p;
      if (p >= html.size()) break;
      std::size_t vb = p, ve;
      if (html[p] == '"' || html[p] == '\'') {
        const char q = html[p];
        vb = p + 1;
        ve = html.find(q, vb);
        if (ve == std::string_view::npos) break;
      } else {
        ve = html.find_first_of(" \t\r\n>", vb);
        if (ve == std::string_view::npos) ve = html.size();
      }
      const std::string_view value = html.substr(vb, ve - vb);
      pos = ve;
      if (!split) {
        if (!value.empty()) out.push_back(value);
        continue;
      }
      std::size_t i = 0;
      while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\n' || value[i] == '\r')) ++i;
        const std::size_t s = i;
        while (i < value.size() && !(value[i] == ' ' || value[i] == '\t' || value[i] == '\n' || value[i] == '\r')) ++i;
        if (i > s) out.push_back(value.substr(s, i - s));
      }
    }
  };
  scan("class", true, hints.classes);
  scan("id", false, hints.ids);
  std::sort(hints.classes.begin(), hints.classes.end());
  hints.classes.erase(std::unique(hints.classes.begin(), hints.classes.end()), hints.classes.end());
  std::sort(hints.ids.begin(), hints.ids.end());
  hints.ids.erase(std::unique(hints.ids.begin(), hints.ids.end()), hints.ids.end());
  return hints;
}

}  // namespace corvane::filter
