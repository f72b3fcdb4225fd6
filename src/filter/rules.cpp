// Rule parsing and index building: reads the lines of the filter syntax into the engine's
// rule tables, then files every network rule under its rarest token (or its domains), and the
// cosmetic rules under their domains.
#include <algorithm>
#include <cctype>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "filter/engine_impl.hpp"

namespace corvane::filter {

using namespace detail;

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

std::uint32_t detail::option_type(std::string_view name) {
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


// ---------------------------------------------------------------------------------------------
// Building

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

// Index just past the character class of a regular expression opened by the '[' at `i`, or npos
// when it is not closed. A ']' right after the '[' (or "[^") is a member, as is an escaped one.
std::size_t regex_class_end(std::string_view re, std::size_t i) {
  std::size_t j = i + 1;
  if (j < re.size() && re[j] == '^') ++j;
  if (j < re.size() && re[j] == ']') ++j;
  while (j < re.size() && re[j] != ']') j += re[j] == '\\' ? 2 : 1;
  return j < re.size() ? j + 1 : std::string_view::npos;
}

// Index just past the group of a regular expression opened by the '(' at `i`, or npos when it
// is not closed. Parentheses escaped or inside a class ("([)]x)") neither open nor close one.
std::size_t regex_group_end(std::string_view re, std::size_t i) {
  int depth = 0;
  std::size_t j = i;
  while (j < re.size()) {
    if (re[j] == '\\') {
      j += 2;
      continue;
    }
    if (re[j] == '[') {
      j = regex_class_end(re, j);
      if (j == std::string_view::npos) return j;
      continue;
    }
    if (re[j] == '(') ++depth;
    if (re[j] == ')' && --depth == 0) return j + 1;
    ++j;
  }
  return std::string_view::npos;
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
      // \/ \. \- \? ... are the characters themselves (an escaped byte of a multi-byte
      // character is not, as below)
      if (!word && static_cast<unsigned char>(e) < 0x80) a.c = e;
    } else if (c == '[') {
      i = regex_class_end(re, i);
      if (i == std::string_view::npos) return;
    } else if (c == '(') {
      i = regex_group_end(re, i);
      if (i == std::string_view::npos) return;
    } else if (c == '^' && i == 0) {
      a.start = true;
      ++i;
    } else if (c == '$' && i + 1 == re.size()) {
      a.end = true;
      ++i;
    } else if (c == '.' || c == '^' || c == '$' || static_cast<unsigned char>(c) >= 0x80) {
      // A byte of a multi-byte character is no character of its own: a quantifier after it
      // applies to the whole character ("adü?server" matches "adserver").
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

// The longest run of characters that every text a regular expression matches contains as it
// stands in the expression (for "^https?:\/\/[a-z]+\.com\/400\/\d{7}" it is ".com/400/"), or
// nothing when none of at least three characters is certain. Checking for it first turns most
// requests down with one substring search instead of a run of the expression. Conservative:
// any construct whose effect on the run is not plain ends the run or gives up, so a text
// without the run can never be one the expression matches.
std::string regex_literal(std::string_view re) {
  // Flags such as "(?i)" change what the characters match; named groups and the like are rare.
  for (std::size_t k = 0; k + 2 < re.size(); ++k)
    if (re[k] == '(' && re[k + 1] == '?' && re[k + 2] != ':' && (k == 0 || re[k - 1] != '\\')) return {};
  // The run that says most: the scheme, "www." and ".com/" that most URLs hold count for
  // nothing ("^https:\/\/mbdk\d+" gives "https://mbdk", worth four characters).
  auto worth = [](std::string_view r) {
    for (const std::string_view common : {"https://www.", "http://www.", "https://", "http://", "://www.", "://"})
      if (r.starts_with(common)) {
        r.remove_prefix(common.size());
        break;
      }
    std::size_t n = r.size();
    for (const std::string_view common : {".com/", ".net/", ".org/"})
      if (r.find(common) != std::string_view::npos) n -= common.size();
    return n;
  };
  std::string best, run;
  auto end_run = [&] {
    if (worth(run) > worth(best) || (worth(run) == worth(best) && run.size() > best.size())) best = run;
    run.clear();
  };
  std::size_t i = 0;
  while (i < re.size()) {
    const char c = re[i];
    char lit = 0;  // the character this atom stands for, when it is one literal character
    if (c == '\\') {
      if (i + 1 >= re.size()) return {};
      const char e = re[i + 1];
      if (std::isalnum(static_cast<unsigned char>(e))) {
        // \d \w \s \b ... classes and assertions; \x, \p, \Q, octal and the like: give up
        // rather than read their digits and letters as literal characters.
        if (std::strchr("dDwWsSbBAz", e) == nullptr) return {};
        i += 2;
      } else {
        lit = e;
        i += 2;
      }
    } else if (c == '[') {
      i = regex_class_end(re, i);
      if (i == std::string_view::npos) return {};
    } else if (c == '(') {
      i = regex_group_end(re, i);
      if (i == std::string_view::npos) return {};
    } else if (c == '|') {
      return {};  // an alternative at the top: nothing is certain
    } else if (c == ')' || c == '{' || c == '}' || c == '*' || c == '+' || c == '?') {
      return {};  // out of place: not worth reading further
    } else {
      if (c != '.' && c != '^' && c != '$') lit = c;
      ++i;
    }
    // A quantifier makes the atom optional or repeated: either way it ends the run.
    bool quantified = false;
    if (i < re.size() && (re[i] == '?' || re[i] == '*' || re[i] == '+' || re[i] == '{')) {
      quantified = true;
      if (re[i] == '{') {
        const std::size_t close = re.find('}', i);
        if (close == std::string_view::npos) return {};
        i = close + 1;
      } else {
        ++i;
      }
      if (i < re.size() && (re[i] == '?' || re[i] == '+')) ++i;
    }
    if (lit != 0 && !quantified && static_cast<unsigned char>(lit) < 0x80) {
      run += lit;
    } else {
      end_run();
    }
  }
  end_run();
  return best.size() >= 3 ? best : std::string();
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

// True when every match of the expression starts at the beginning of the text: it starts with
// '^' and has no '|' outside parentheses (where "^a|b" would leave "b" free).
bool starts_anchored(std::string_view re) {
  if (!re.starts_with('^')) return false;
  int depth = 0;
  bool in_class = false;
  for (std::size_t i = 1; i < re.size(); ++i) {
    const char c = re[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
      if (i + 1 < re.size() && re[i + 1] == '^') ++i;
      if (i + 1 < re.size() && re[i + 1] == ']') ++i;  // "[]...]", "[^]...]": that ']' is a member
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth == 0) {
      return false;
    }
  }
  return true;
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

  // A rule that names a whole host ("||ads.example.com^", "||example.com/ads/") can only match
  // a URL whose host is that name or ends with '.' and that name: it is filed under the host's
  // hash and tried only for such URLs, however often its words occur elsewhere in URLs (a long
  // query string often carries whole page addresses). 0 for any other rule.
  static std::uint64_t named_host_key(const NetworkRule& r, std::string_view pattern) {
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

  void add_rule(NetworkRule r, std::string_view text, std::string_view pattern, std::string_view regex_source) {
    r.text_off = static_cast<std::uint32_t>(e_.text_arena.size());
    r.text_len = static_cast<std::uint32_t>(text.size());
    e_.text_arena.append(text);
    if (!regex_source.empty()) {
      regex_sources_.emplace(static_cast<std::uint32_t>(e_.rules.size()), std::string(regex_source));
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
    // Token candidates: runs that any matching URL contains whole.
    cand_off_.push_back(static_cast<std::uint32_t>(cands_.size()));
    host_key_.push_back(regex_source.empty() ? named_host_key(r, pattern) : 0);
    if (host_key_.back() != 0) {
      // Filed under its host, and under a token of its path when it has one: a host such as a
      // public CDN has dozens of rules, each for one path, and every request there would try
      // them all. Only the tokens of the path's literal start count ("/npm/pkg-name/"), up to
      // the first '*', '^' or '?': those lie before any query string of a URL the rule
      // matches, so a request needs to look up only the tokens of its path. They are not
      // counted: they would only make others' look common.
      const std::size_t path = pattern.find_first_of("^/:");
      if (pattern[path] != '^') {
        std::size_t end = pattern.find_first_of("*^?|", path);
        const bool whole_at_end = end != std::string_view::npos ? pattern[end] != '*' : (r.flags & kRightAnchor) != 0;
        if (end == std::string_view::npos) end = pattern.size();
        std::size_t i = path;
        while (i < end) {
          while (i < end && !is_token_char(static_cast<unsigned char>(pattern[i]))) ++i;
          const std::size_t start = i;
          while (i < end && is_token_char(static_cast<unsigned char>(pattern[i]))) ++i;
          if (i == start || (i == end && !whole_at_end)) break;
          std::string tok(pattern.substr(start, i - start));
          for (char& c : tok) c = ascii_lower(c);
          cands_.push_back(token_hash(tok));
          bad_.push_back(is_bad_token(tok));
          short_.push_back(tok.size() <= 2);
        }
      }
    } else if (!regex_source.empty()) {
      thread_local std::vector<std::string> toks;
      regex_tokens(regex_source, toks);
      for (const auto& tok : toks) {
        const std::uint64_t h = token_hash(tok);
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
        const std::uint64_t h = token_hash(tok);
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
      Entries tokens, hosts, host_paths, path_hosts, domains, to_domains;  // path_hosts: markers
      std::vector<std::uint32_t> regex, regex_case;
    };
    Pending imp, blk, exc, doc, cos;
    auto place = [&](FilterEngine::Impl::Group& g, Pending& p, std::uint32_t id) {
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
    };
    for (std::uint32_t id = 0; id < e_.rules.size(); ++id) {
      if (removed[id]) continue;
      NetworkRule& r = e_.rules[id];
      if (r.flags & kRegex) {
        // Regular expressions filed under a token or a domain are run one by one; the others
        // join the group's RE2 set.
        if (strong_token(id) || r.domains.inc != 0 || r.to.inc != 0) {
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
      auto make_sets = [&](std::vector<std::uint32_t>& ids, bool case_sensitive,
                           std::array<FilterEngine::Impl::Group::TypeSets, 12>& out) {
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
          for (const bool at_start : {true, false}) {
            auto set = std::make_unique<RE2::Set>(o, at_start ? RE2::ANCHOR_START : RE2::UNANCHORED);
            std::vector<std::uint32_t> set_ids;
            for (std::uint32_t id : valid) {
              if (!(e_.rules[id].types & (1u << t)) || starts_anchored(regex_sources_[id]) != at_start) continue;
              std::string err;
              if (set->Add(regex_sources_[id], &err) >= 0) set_ids.push_back(id);
            }
            if (set_ids.empty() || !set->Compile()) continue;
            auto& rs = at_start ? out[t].at_start : out[t].anywhere;
            rs.set = std::move(set);
            rs.ids = std::move(set_ids);
          }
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
  std::vector<std::uint64_t> host_key_;  // per rule: the hash of the host it names, or 0
  std::unordered_map<std::uint64_t, std::uint32_t> token_counts_;
  std::unordered_map<std::string, std::uint32_t> selector_ids_, scriptlet_ids_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> class_entries_, id_entries_, hide_entries_, hide_exc_entries_,
      js_entries_, js_exc_entries_;
  std::vector<std::uint32_t> js_exc_generic_;
};

}  // namespace

void detail::build_engine(FilterEngine::Impl& e, const FilterSet& set) { Builder(e).run(set); }

}  // namespace corvane::filter
