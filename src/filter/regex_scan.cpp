// What a regular expression in a rule is sure to contain, read from its text without compiling
// it: the literal tokens and run every match holds, and whether every match starts the text.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "filter/regex_scan.hpp"
#include "filter/util.hpp"

namespace corvane::filter::detail {

namespace {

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

}  // namespace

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

}  // namespace corvane::filter::detail
