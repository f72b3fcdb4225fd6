#include "adblock/html_scan.hpp"

#include <array>

namespace corvane::adblock {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// The tokenizer's white space; a carriage return reaches it as a line feed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) {
  const char l = static_cast<char>(c | 0x20);
  return l >= 'a' && l <= 'z';
}
bool ends_name(char c) { return is_space(c) || c == '/' || c == '>'; }

// `text` is `name` (lower-case letters) in any case.
bool same_name(std::string_view text, std::string_view name) {
  if (text.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (static_cast<char>(text[i] | 0x20) != name[i]) return false;
  return true;
}

// `s` holds "</`name`" at `at`, and what follows ends a tag's name.
bool end_tag_at(std::string_view s, std::size_t at, std::string_view name) {
  const std::size_t after = at + 2 + name.size();
  return after < s.size() && s[at + 1] == '/' && same_name(s.substr(at + 2, name.size()), name) &&
         ends_name(s[after]);
}

// From the end of a tag's name: just past the '>' that closes the tag, or npos when the page
// ends inside it (the browser then drops the tag). Attribute values quoted either way may hold
// '>'; an unquoted one ends at white space or '>'. End tags carry attributes the same way.
std::size_t tag_end(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  for (;;) {
    while (i < n && (is_space(s[i]) || s[i] == '/')) ++i;
    if (i >= n) return npos;
    if (s[i] == '>') return i + 1;
    ++i;  // a name's first character may be anything left, '=' too
    while (i < n && !ends_name(s[i]) && s[i] != '=') ++i;
    while (i < n && is_space(s[i])) ++i;
    if (i >= n) return npos;
    if (s[i] != '=') continue;
    ++i;
    while (i < n && is_space(s[i])) ++i;
    if (i >= n) return npos;
    const char quote = s[i];
    if (quote == '"' || quote == '\'') {
      const std::size_t close = s.find(quote, i + 1);
      if (close == npos) return npos;
      i = close + 1;
    } else if (quote == '>') {
      return i + 1;
    } else {
      while (i < n && !is_space(s[i]) && s[i] != '>') ++i;
    }
  }
}

// From just past "<!--": past the comment's end, or the end of the page. "<!-->" and "<!--->"
// are whole comments; "--!>" ends one as "-->" does.
std::size_t comment_end(std::string_view s, std::size_t i) {
  if (s.substr(i, 1) == ">") return i + 1;
  if (s.substr(i, 2) == "->") return i + 2;
  for (std::size_t q = s.find("--", i); q != npos; q = s.find("--", q + 1)) {
    if (q + 2 < s.size() && s[q + 2] == '>') return q + 3;
    if (q + 3 < s.size() && s[q + 2] == '!' && s[q + 3] == '>') return q + 4;
  }
  return s.size();
}

// "<?...>", "<!...>" and "</" with no name: comments that end at the first '>'.
std::size_t bogus_comment_end(std::string_view s, std::size_t i) {
  const std::size_t gt = s.find('>', i);
  return gt == npos ? s.size() : gt + 1;
}

// From the start of a title's, textarea's, style's (or the like) text: past the end tag that
// closes it, or npos. Nothing inside, not even "<!--", changes where that is.
std::size_t raw_text_end(std::string_view s, std::size_t i, std::string_view name) {
  for (std::size_t lt = s.find("</", i); lt != npos; lt = s.find("</", lt + 2))
    if (end_tag_at(s, lt, name)) return tag_end(s, lt + 2 + name.size());
  return npos;
}

// From the start of a script's text: past its end tag, or npos. Inside "<!--" a "<script"
// hides the next "</script" (pages from before scripts were kept out of comments rely on it),
// so the first "</script" is not always the end.
std::size_t script_end(std::string_view s, std::size_t i) {
  constexpr std::string_view script = "script";
  const std::size_t n = s.size();
  enum class State { plain, escaped, double_escaped } state = State::plain;
  int dashes = 0;  // '-' read in a row: two of them and a '>' end the escaped text
  while (i < n) {
    if (state == State::plain) {
      const std::size_t lt = s.find('<', i);
      if (lt == npos) return npos;
      if (end_tag_at(s, lt, script)) return tag_end(s, lt + 8);
      if (s.compare(lt + 1, 3, "!--") == 0) {
        state = State::escaped;
        dashes = 2;
        i = lt + 4;
      } else {
        i = lt + 1;
      }
      continue;
    }
    const char c = s[i];
    if (c == '-') {
      dashes = dashes < 2 ? dashes + 1 : 2;
      ++i;
      continue;
    }
    if (c == '>' && dashes == 2) state = State::plain;
    dashes = 0;
    if (c != '<') {
      ++i;
      continue;
    }
    if (state == State::escaped) {
      if (end_tag_at(s, i, script)) return tag_end(s, i + 8);
      if (i + 7 < n && same_name(s.substr(i + 1, 6), script) && ends_name(s[i + 7])) {
        state = State::double_escaped;
        i += 8;
        continue;
      }
    } else if (end_tag_at(s, i, script)) {
      state = State::escaped;
      i += 9;
      continue;
    }
    ++i;
  }
  return npos;
}

enum class Content { markup, text, script, rest_of_page, unsure };

struct Element {
  std::string_view name;
  Content content;
};

// Start tags after which the tokenizer reads text, not tags (noscript too: scripting is on in the
// browsers this serves), and those after which this scan cannot follow the browser.
constexpr std::array<Element, 14> ELEMENTS{{
    {"script", Content::script},      {"style", Content::text},       {"title", Content::text},
    {"textarea", Content::text},      {"noscript", Content::text},    {"iframe", Content::text},
    {"xmp", Content::text},           {"noembed", Content::text},     {"noframes", Content::text},
    {"plaintext", Content::rest_of_page}, {"svg", Content::unsure},   {"math", Content::unsure},
    {"select", Content::unsure},      {"frameset", Content::unsure},
}};

const Element* element_of(std::string_view name) {
  if (name.size() < 3 || name.size() > 9) return nullptr;
  for (const auto& e : ELEMENTS)
    if (same_name(name, e.name)) return &e;
  return nullptr;
}

bool all_space(std::string_view s) {
  for (const char c : s)
    if (!is_space(c)) return false;
  return true;
}

}  // namespace

InsertPoints find_insert_points(std::string_view html) {
  const std::size_t n = html.size();
  std::size_t i = html.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::optional<std::size_t> start = i, head_open, head_close, body_open;
  bool head_cut = false;  // the page ends inside the first head start tag
  int templates = 0;      // open template elements: what is inside one is inert
  bool prolog = true;     // only white space and comments so far: a doctype here is the page's
  while (i < n && !(head_open && head_close)) {
    const std::size_t lt = html.find('<', i);
    if (prolog && !all_space(html.substr(i, lt == npos ? npos : lt - i))) prolog = false;
    if (lt == npos || lt + 1 >= n) break;
    const char c = html[lt + 1];
    if (c == '!') {
      i = lt + 2;
      if (html.compare(i, 2, "--") == 0) {
        i = comment_end(html, i + 2);
      } else if (same_name(html.substr(i, 7), "doctype")) {
        const std::size_t gt = html.find('>', i);  // even inside a quoted identifier
        if (prolog) start = gt == npos ? std::nullopt : std::optional<std::size_t>(gt + 1);
        prolog = false;
        i = gt == npos ? n : gt + 1;
      } else if (html.compare(i, 7, "[CDATA[") == 0) {
        // Inside SVG or MathML this runs to "]]>", elsewhere it is a comment that ends at the
        // first '>': the later of the two never reads its text as tags.
        const std::size_t end = html.find("]]>", i);
        i = end == npos ? n : end + 3;
      } else {
        i = bogus_comment_end(html, i);
      }
      continue;
    }
    if (c == '?') {
      i = bogus_comment_end(html, lt + 2);
      continue;
    }
    const bool end_tag = c == '/';
    const std::size_t name_at = end_tag ? lt + 2 : lt + 1;
    if (name_at >= n) break;
    if (!is_alpha(html[name_at])) {
      if (end_tag) {
        i = html[name_at] == '>' ? name_at + 1 : bogus_comment_end(html, name_at);
      } else {
        prolog = false;  // a '<' of the text
        i = name_at;
      }
      continue;
    }
    std::size_t name_end = name_at;
    while (name_end < n && !ends_name(html[name_end])) ++name_end;
    const std::string_view name = html.substr(name_at, name_end - name_at);
    const std::size_t end = tag_end(html, name_end);
    const bool head = templates == 0 && same_name(name, "head");
    if (end == npos) {
      head_cut = !end_tag && head && !head_open;
      break;
    }
    prolog = false;
    i = end;
    const bool template_tag = same_name(name, "template");
    if (end_tag) {
      if (head && !head_close) head_close = lt;
      if (template_tag && templates > 0) --templates;
      continue;
    }
    if (template_tag) ++templates;
    if (head && !head_open) head_open = end;
    if (!body_open && templates == 0 && same_name(name, "body")) body_open = lt;
    const Element* element = element_of(name);
    if (!element) continue;
    if (element->content == Content::unsure || element->content == Content::rest_of_page) break;
    i = element->content == Content::script ? script_end(html, end) : raw_text_end(html, end, element->name);
    if (i == npos) break;
  }
  InsertPoints points;
  if (head_open) points.scripts = head_open;
  else if (!head_cut) points.scripts = start;
  // Ahead of a head start tag the style would open the head itself, and the page's head tag,
  // then ignored, would lose its attributes.
  if (head_close) points.style = head_close;
  else if (body_open) points.style = body_open;
  else if (head_open) points.style = head_open;
  else points.style = start;
  return points;
}

}  // namespace corvane::adblock
