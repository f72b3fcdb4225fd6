// Cosmetic rule parsing: element hiding and scriptlet rules ("domains##selector",
// "domains##+js(...)" and their exceptions) into the engine's cosmetic tables.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filter/rules_builder.hpp"

namespace corvane::filter::detail {

namespace {

// What stands before a cosmetic marker ("##", "#@#", ...).
enum class DomainPart {
  kNone,         // not a domain list: the line is a network rule with '#' in it
  kHosts,        // host names, '~' exclusions and "name.*" entities
  kUnsupported,  // also regular expressions ("/re/") or "host>>" (the rule is for subframes only)
};

// Scans the comma-separated entries one by one: each may start with '~', then is either a
// "/regex/" or a name of host characters. Any other character makes the whole part kNone, and an
// empty part stays kHosts. For example, "example.com,~ads.net" gives kHosts, while "a.com|b" gives
// kNone.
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
      // An unterminated expression, or an empty one ("//"), means the text before the marker is
      // not a domain list at all.
      if (k >= s.size() || k == j + 1) return DomainPart::kNone;
      kind = DomainPart::kUnsupported;
      i = k + 1;
      continue;
    }
    std::size_t end = s.find(',', j);
    if (end == std::string_view::npos) end = s.size();
    std::string_view name = s.substr(j, end - j);
    // The ">>" is stripped before the character check, so "host>>" still needs a valid host name
    // to give kUnsupported rather than kNone.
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

// True only for a non-empty run of letters, digits, '-' and '_'. Only such names let a ".name" or
// "#name" selector be filed by hash.
bool simple_name(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// ----- cosmetic rules

bool Builder::cosmetic(std::string_view l) {
  std::size_t pos = l.find('#');
  std::size_t len = 0;
  bool exception = false;
  bool supported = true;
  bool extended = false;
  // Tries each '#' from the left, and the first one that starts a known marker fixes the split. In
  // "a#b##x" the '#' at 1 matches nothing, so the split falls at the "##" at 3.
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
      // In "#$?#" the '?' sits at offset 2, giving a marker length of 4. These marker kinds are
      // all dropped below.
      len = rest[2] == '?' ? 4 : 3, supported = false;
    } else if (rest.starts_with("#@$#") || rest.starts_with("#@%#") || rest.starts_with("#@$?#")) {
      // The exception forms work the same way: in "#@$?#" the '?' is at offset 3, giving length 5.
      len = rest[3] == '?' ? 5 : 4, supported = false;
    }
    if (len != 0) break;
    pos = l.find('#', pos + 1);
  }
  // With no marker the result is false, so the line is not taken as a cosmetic rule.
  if (len == 0) return false;
  const std::string_view domains = l.substr(0, pos);
  const DomainPart part = classify_domain_part(domains);
  if (part == DomainPart::kNone) return false;  // a network rule with '#' in it
  const std::string_view body = l.substr(pos + len);
  // From here on the line is consumed: each rejected case counts as dropped and still returns
  // true.
  if (!supported || body.empty() || part == DomainPart::kUnsupported) return drop(), true;
  DomainList dl;
  // An empty domain part leaves dl empty, which makes the rule generic.
  if (!domains.empty() && !domain_list(domains, ',', dl)) return drop(), true;

  if (body.starts_with("+js(") && body.back() == ')') {
    if (extended) return drop(), true;
    // Takes the text between "+js(" and the final ')'. For example, "+js(a, b)" (9 chars) gives
    // substr(4, 4) = "a, b".
    const std::string_view inner = body.substr(4, body.size() - 5);
    // An empty "+js()" is kept only as an exception, where kAllScriptlets covers every scriptlet.
    std::uint32_t item = kAllScriptlets;
    if (!trim(inner).empty()) {
      auto call = parse_scriptlet(inner);
      if (!call) return drop(), true;
      item = intern_scriptlet(std::move(*call));
    } else if (!exception) {
      return drop(), true;
    }
    ++e_.stats.scriptlet_rules;
    // Exceptions with no included domain gather in js_exc_generic_ as rule ids, which
    // seal_cosmetic later turns into scriptlet items.
    add_cosmetic(exception ? e_.js_exc_rules : e_.js_rules, exception ? js_exc_entries_ : js_entries_,
                 exception ? &js_exc_generic_ : &e_.js_generic, item, dl, exception);
    return true;
  }
  if (body[0] == '^' || body.starts_with("+js")) return drop(), true;  // HTML filtering
  if (!is_valid_css_selector(body)) return drop(), true;
  const std::uint32_t sel = intern_selector(body);
  ++e_.stats.cosmetic_rules;
  if (exception) {
    // With no domains the exception goes to the generic set. With only '~' exclusions it is
    // dropped. Otherwise it is filed under each included domain.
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
    // A plain ".name" or "#name" selector is filed by the hash of its name. Any other generic
    // selector goes to generic_complex.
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

void Builder::add_cosmetic(std::vector<CosmeticRule>& rules, std::vector<std::pair<std::uint64_t, std::uint32_t>>& entries,
                  std::vector<std::uint32_t>* generic, std::uint32_t item, const DomainList& dl, bool exception) {
  // The new rule's id is its index in rules, and the rule is stored even when no table files it.
  const auto id = static_cast<std::uint32_t>(rules.size());
  rules.push_back(CosmeticRule{item, dl});
  // A rule with no included domain is listed in generic when that list is given. Otherwise a
  // non-exception rule counts as dropped, and an exception is left unfiled.
  if (dl.inc == 0) {
    if (generic) generic->push_back(id);
    else if (!exception) drop();
    return;
  }
  // Adds one entry per included domain hash, so a rule for "a.com,b.com" is filed under both.
  for (std::uint64_t h : includes(dl)) entries.emplace_back(h, id);
}

std::uint32_t Builder::intern_selector(std::string_view sel) {
  // Equal selector texts share one id, the index of the first copy in e_.selectors, so a repeated
  // selector is stored once.
  auto [it, inserted] = selector_ids_.try_emplace(std::string(sel), static_cast<std::uint32_t>(e_.selectors.size()));
  if (inserted) e_.selectors.emplace_back(sel);
  return it->second;
}

std::uint32_t Builder::intern_scriptlet(ScriptletCall call) {
  // Calls with the same scriptlet_key share one id, and only the first of them is moved into
  // e_.scriptlets.
  auto [it, inserted] = scriptlet_ids_.try_emplace(scriptlet_key(call), static_cast<std::uint32_t>(e_.scriptlets.size()));
  if (inserted) e_.scriptlets.push_back(std::move(call));
  return it->second;
}

}  // namespace corvane::filter::detail
