// Rule parsing: reads the lines of the filter syntax ("!#if" blocks, hosts-file lines and network
// rules with their options) into the engine's rule tables; cosmetic rules are in rules_cosmetic.cpp.
#include <algorithm>
#include <cctype>
#include <span>
#include <string>
#include <vector>

#include "filter/rules_builder.hpp"

namespace corvane::filter {

using namespace detail;

void FilterSet::add_list(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  list_starts_.push_back(lines_.size());
  const std::string_view copy = texts_.emplace_back(text);
  lines_.reserve(lines_.size() + static_cast<std::size_t>(std::count(copy.begin(), copy.end(), '\n')) + 1);
  std::size_t pos = 0;
  while (pos < copy.size()) {
    std::size_t end = copy.find('\n', pos);
    if (end == std::string_view::npos) end = copy.size();
    std::string_view l = copy.substr(pos, end - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines_.push_back(l);
    pos = end + 1;
  }
}

void FilterSet::add_line(std::string_view line) { lines_.push_back(texts_.emplace_back(line)); }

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

namespace {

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

}  // namespace

namespace detail {

void Builder::parse(const FilterSet& set) {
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
  // Only the lines needed it: the tables are built without it.
  std::unordered_set<std::uint64_t>().swap(seen_);
}

void Builder::line(std::string_view l) {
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
bool Builder::domain_list(std::string_view s, char sep, DomainList& out, bool allow_exclusions) {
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

// ----- hosts files: "0.0.0.0 host [host...]"

bool Builder::hosts_line(std::string_view l) {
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

void Builder::network(std::string_view line) {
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
  RuleOptions o;
  if (!rule_options(options, r, o)) return drop();
  std::string pattern;
  if (!rule_pattern(s, r, pattern)) return drop();
  if (!rule_types(o, r)) return drop();
  if (o.badfilter) return cancel_rule(line, opts, options);
  add_rule(r, line, pattern, (r.flags & kRegex) ? std::string_view(pattern) : std::string_view{});
}

// Reads a network rule's options into `r` (flags and domain lists) and `out`. False when the
// rule must be dropped.
bool Builder::rule_options(std::span<const std::string_view> options, NetworkRule& r, RuleOptions& out) {
  const bool exception = (r.flags & kException) != 0;
  bool redirect = false;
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
      (neg ? out.neg_types : out.pos_types) |= bit;
    } else if (key == "third-party" || key == "3p") {
      out.party |= neg ? 1 : 2;
    } else if (key == "first-party" || key == "1p") {
      out.party |= neg ? 2 : 1;
    } else if (key == "important" && !neg && !exception) {
      r.flags |= kImportant;
    } else if (key == "match-case" && !neg) {
      r.flags |= kMatchCase;
    } else if (key == "badfilter" && !neg) {
      out.badfilter = true;
    } else if ((key == "domain" || key == "from") && !neg) {
      if (!domain_list(value, '|', r.domains)) return false;
    } else if (key == "to" && !neg) {
      if (!domain_list(value, '|', r.to)) return false;
    } else if (key == "denyallow" && !neg) {
      if (!domain_list(value, '|', r.deny, false)) return false;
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
      return false;  // an option this engine does not implement: never a broader rule
    }
  }
  (void)redirect;
  if (out.party == 1) r.flags &= ~kThirdParty;
  if (out.party == 2) r.flags &= ~kFirstParty;
  return true;
}

// The pattern before a rule's options, with its anchors read into `r`'s flags. False when the
// rule must be dropped.
bool Builder::rule_pattern(std::string_view s, NetworkRule& r, std::string& pattern) {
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
        if (!host) return false;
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
  return true;
}

// The request types the rule applies to, into `r`. False when it applies to none and has no
// cosmetic effect either.
bool Builder::rule_types(const RuleOptions& o, NetworkRule& r) {
  const bool exception = (r.flags & kException) != 0;
  const bool cosmetic_only = (r.flags & (kGenericHide | kElemHide | kSpecificHide)) != 0;
  if (cosmetic_only && (o.pos_types | o.neg_types) == 0) {
    // fine: an exception that only switches cosmetic filtering off
  }
  std::uint32_t types = o.pos_types ? o.pos_types : 0;
  if (types == 0) {
    if (exception) types = kAllTypes;
    else if (r.flags & kHostAnchor) types = kAllTypes;  // strict blocking of listed hosts
    else types = kAllButDocument;
    if (o.neg_types) types = kAllTypes;
  }
  types &= ~o.neg_types;
  if (exception && (o.pos_types & kDocument)) r.flags |= kDocumentWide;
  r.types = types;
  return types != 0 || cosmetic_only;
}

void Builder::cancel_rule(std::string_view line, std::string_view opts, std::span<const std::string_view> options) {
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
}

}  // namespace detail

}  // namespace corvane::filter
