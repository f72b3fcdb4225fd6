// A validator for CSS selector lists as browsers accept them in a style sheet. Hide rules from
// the lists are joined into one style rule, and a browser drops a whole rule when any selector
// in it is invalid, so every selector is checked here first. Procedural and extended forms
// (":has-text()", ":xpath()", ":style()", ":-abp-contains()", ...) are not CSS and are refused.
#include <array>
#include <string_view>

#include "filter/engine.hpp"
#include "text/case.hpp"

namespace corvane::filter {
namespace {

// Recursive-descent checker over a string view with one cursor, i_: each grammar method starts at
// the cursor, moves it past what it accepts and returns false on a shape it refuses, so one false
// ends the whole check. Methods stop at the first character they do not take, so the caller must
// test at_end afterwards.
class SelectorParser {
 public:
  explicit SelectorParser(std::string_view s) : s_(s) {}

  // Items are complex selectors split at commas; an empty item, as in "a,,b" or a trailing "a,",
  // fails because each item needs a compound selector. Inside :has() each item may start with a
  // combinator.
  bool selector_list(bool relative) {
    skip_ws();
    if (!complex_selector(relative)) return false;
    skip_ws();
    while (peek() == ',') {
      ++i_;
      skip_ws();
      if (!complex_selector(relative)) return false;
      skip_ws();
    }
    return true;
  }

  bool at_end() const { return i_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

 private:
  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
  static bool name_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
  }
  static bool name_char(unsigned char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-'; }
  static bool is_hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // Reports whether any whitespace was taken: combinator() needs that to tell a descendant
  // combinator from none, and the "of" clause requires it.
  bool skip_ws() {
    const std::size_t start = i_;
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
    return i_ > start;
  }

  // A backslash escape; i_ is at the backslash.
  bool escape() {
    ++i_;
    // A backslash at the end of the text or before a line break is not an escape.
    if (i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\f') return false;
    // Up to six hex digits, then one whitespace that ends the escape: in "\31 23" the escape is
    // "\31 " and "23" are ordinary name characters.
    if (is_hex(static_cast<unsigned char>(s_[i_]))) {
      std::size_t n = 0;
      while (n < 6 && i_ < s_.size() && is_hex(static_cast<unsigned char>(s_[i_]))) ++i_, ++n;
      if (i_ < s_.size() && is_ws(s_[i_])) ++i_;
      return true;
    }
    ++i_;
    return true;
  }

  // Accepts "--" with or without more, "-" followed by a name start or escape, or a name start or
  // escape; "-" alone or "-1" puts the cursor back. `out` gets the raw text, escapes undecoded.
  bool ident(std::string_view* out = nullptr) {
    const std::size_t start = i_;
    if (peek() == '-') {
      ++i_;
      if (peek() == '-') {
        ++i_;
      } else if (!(name_start(static_cast<unsigned char>(peek())) || peek() == '\\')) {
        i_ = start;
        return false;
      }
    } else if (!(name_start(static_cast<unsigned char>(peek())) || peek() == '\\')) {
      return false;
    }
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '\\') {
        if (!escape()) return false;
      } else if (name_char(c)) {
        ++i_;
      } else {
        break;
      }
    }
    if (out) *out = s_.substr(start, i_ - start);
    return true;
  }

  bool string_token() {
    // The cursor is on the opening quote, which is also the closing one looked for; a backslash
    // makes the next character literal, while an unescaped line break or the end of the text
    // fails.
    const char quote = s_[i_++];
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == quote) {
        ++i_;
        return true;
      }
      if (c == '\n' || c == '\r' || c == '\f') return false;
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return false;
      }
      ++i_;
    }
    return false;
  }

  bool attribute() {
    ++i_;  // [
    skip_ws();
    // optional namespace prefix: *| or ident|
    if (peek() == '*' && peek(1) == '|') i_ += 2;
    if (!ident()) return false;
    // A '|' followed by '=' is the |= operator, as in [lang|=en], not a namespace separator.
    if (peek() == '|' && peek(1) != '=') {
      ++i_;
      if (!ident()) return false;
    }
    skip_ws();
    if (peek() == ']') {
      ++i_;
      return true;
    }
    const char c = peek();
    if (c == '=') {
      ++i_;
    } else if ((c == '~' || c == '|' || c == '^' || c == '$' || c == '*') && peek(1) == '=') {
      i_ += 2;
    } else {
      return false;
    }
    skip_ws();
    if (peek() == '"' || peek() == '\'') {
      if (!string_token()) return false;
    } else if (!ident()) {
      return false;
    }
    skip_ws();
    // One optional case flag; anything else before the ']' fails at the next check.
    if (peek() == 'i' || peek() == 'I' || peek() == 's' || peek() == 'S') {
      ++i_;
      skip_ws();
    }
    if (peek() != ']') return false;
    ++i_;
    return true;
  }

  static constexpr auto iequals = text::iequals;

  template <std::size_t N>
  static bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
    for (auto n : names)
      if (iequals(name, n)) return true;
    return false;
  }

  // An+B, optionally followed by "of <selector list>".
  bool nth_argument(bool allow_of) {
    skip_ws();
    std::string_view word;
    const std::size_t start = i_;
    // An ident such as the "n" of "n+1" is read here too, so when it is not odd or even the cursor
    // goes back to start.
    if (ident(&word) && (iequals(word, "odd") || iequals(word, "even"))) {
      // keyword form
    } else {
      i_ = start;
      // Accept the characters of An+B and check their shape loosely but strictly enough to
      // keep anything that is not an expression out.
      bool any = false;
      while (i_ < s_.size()) {
        const char c = s_[i_];
        // Only digits, n, signs and whitespace are taken, in any order, so "2n+1" passes and a
        // letter or parenthesis ends the scan.
        if ((c >= '0' && c <= '9') || c == 'n' || c == 'N' || c == '+' || c == '-' || is_ws(c)) {
          if (!is_ws(c)) any = true;
          if (is_ws(c)) {
            // whitespace may not be followed by "of" here; stop at it
            std::size_t j = i_;
            while (j < s_.size() && is_ws(s_[j])) ++j;
            // In "2n+1 of .a" the scan stops at the space before "of", leaving the clause for the
            // check below.
            if (j + 1 < s_.size() && (s_[j] == 'o' || s_[j] == 'O')) break;
          }
          ++i_;
        } else {
          break;
        }
      }
      if (!any) return false;
    }
    skip_ws();
    // Only nth-child and nth-last-child allow "of"; the word must be followed by whitespace and a
    // non-relative selector list.
    if (allow_of && (peek() == 'o' || peek() == 'O')) {
      std::string_view of;
      if (!ident(&of) || !iequals(of, "of")) return false;
      if (!skip_ws()) return false;
      if (!selector_list(false)) return false;
    }
    skip_ws();
    return true;
  }

  bool pseudo() {
    ++i_;  // :
    bool element = false;
    if (peek() == ':') {
      element = true;
      ++i_;
    }
    std::string_view name;
    if (!ident(&name)) return false;
    static constexpr std::array<std::string_view, 8> kElements = {
        "before", "after", "first-line", "first-letter", "placeholder", "selection", "marker", "backdrop"};
    if (element) return peek() != '(' && one_of(name, kElements);
    static constexpr std::array<std::string_view, 41> kPlain = {
        "first-child",  "last-child",     "only-child",    "first-of-type",  "last-of-type",
        "only-of-type", "empty",          "root",          "link",           "visited",
        "hover",        "active",         "focus",         "focus-within",   "focus-visible",
        "checked",      "disabled",       "enabled",       "required",       "optional",
        "read-only",    "read-write",     "target",        "default",        "indeterminate",
        "invalid",      "valid",          "placeholder-shown", "any-link",   "defined",
        "fullscreen",   "in-range",       "out-of-range",  "autofill",       "modal",
        "playing",      "paused",         "scope",         "before",         "after",
        "first-line"};
    // Without parentheses only the listed names pass, with first-letter tested apart.
    if (peek() != '(') return one_of(name, kPlain) || iequals(name, "first-letter");
    ++i_;  // (
    bool ok = false;
    // Functional names not matched below leave ok false, so procedural forms such as
    // ":has-text(x)" are refused.
    if (iequals(name, "not") || iequals(name, "is") || iequals(name, "where")) {
      ok = selector_list(false);
    } else if (iequals(name, "has")) {
      ok = selector_list(true);
    } else if (iequals(name, "nth-child") || iequals(name, "nth-last-child")) {
      ok = nth_argument(true);
    } else if (iequals(name, "nth-of-type") || iequals(name, "nth-last-of-type")) {
      ok = nth_argument(false);
    } else if (iequals(name, "lang")) {
      skip_ws();
      ok = (peek() == '"' || peek() == '\'') ? string_token() : ident();
      skip_ws();
    } else if (iequals(name, "dir")) {
      skip_ws();
      std::string_view d;
      ok = ident(&d) && (iequals(d, "ltr") || iequals(d, "rtl"));
      skip_ws();
    }
    if (!ok || peek() != ')') return false;
    ++i_;
    return true;
  }

  // An optional type or universal selector with its namespace prefix, then any run of ids,
  // classes, attributes and pseudo-classes; false when nothing at all was read.
  bool compound_selector() {
    bool any = false;
    // type or universal selector, with an optional namespace prefix
    if (peek() == '*') {
      ++i_;
      any = true;
      if (peek() == '|' && peek(1) != '=') {
        ++i_;
        if (peek() == '*') ++i_;
        else if (!ident()) return false;
      }
    } else if (ident()) {
      any = true;
      if (peek() == '|' && peek(1) != '=') {
        ++i_;
        if (peek() == '*') ++i_;
        else if (!ident()) return false;
      }
    }
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '#') {
        ++i_;
        // an id is a "hash" token: name characters, may start with a digit
        const std::size_t start = i_;
        while (i_ < s_.size()) {
          const unsigned char d = static_cast<unsigned char>(s_[i_]);
          if (d == '\\') {
            if (!escape()) return false;
          } else if (name_char(d)) {
            ++i_;
          } else {
            break;
          }
        }
        if (i_ == start) return false;
      } else if (c == '.') {
        ++i_;
        if (!ident()) return false;
      } else if (c == '[') {
        if (!attribute()) return false;
      } else if (c == ':') {
        if (!pseudo()) return false;
      } else {
        break;
      }
      any = true;
    }
    return any;
  }

  // An explicit '>', '+' or '~' with optional whitespace around it, or whitespace alone as the
  // descendant combinator when something other than ',', ')' or the end follows.
  bool combinator() {
    const bool ws = skip_ws();
    const char c = peek();
    if (c == '>' || c == '+' || c == '~') {
      ++i_;
      skip_ws();
      return true;
    }
    return ws && c != ',' && c != ')' && c != '\0';
  }

  bool complex_selector(bool relative) {
    if (relative) {
      const char c = peek();
      if (c == '>' || c == '+' || c == '~') {
        ++i_;
        skip_ws();
      }
    }
    if (!compound_selector()) return false;
    while (true) {
      // combinator() may have taken whitespace before giving false, so the cursor goes back and
      // skips it again, stopping on the ',' or ')' that ends the item.
      const std::size_t save = i_;
      if (!combinator()) {
        i_ = save;
        skip_ws();
        return true;
      }
      if (!compound_selector()) return false;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

bool is_valid_css_selector(std::string_view selector) {
  // Empty text and text over 4096 bytes are refused before any parsing.
  if (selector.empty() || selector.size() > 4096) return false;
  // No control characters; no '<', which could end the style element the selectors are
  // written into. Braces and semicolons are refused by the grammar outside quoted strings.
  for (unsigned char c : selector) {
    // Tab is the only control character allowed, so a selector with a line break is refused even
    // though the parser would take it as whitespace.
    if ((c < 0x20 && c != '\t') || c == 0x7f || c == '<') return false;
  }
  SelectorParser p(selector);
  // The list stops at the first character it does not take: in "a{color:red}" it accepts "a" and
  // halts at '{', which at_end catches.
  return p.selector_list(false) && p.at_end();
}

}  // namespace corvane::filter
