#pragma once
// Where the page rewrite may add its elements: between the page's own tokens, read by the HTML
// tokenizer's rules, so an inserted element never lands in a comment, in the text of a script,
// style, title, textarea or the like, or in an attribute value (where the page's text would end
// up read as markup), and never ahead of the page's doctype (which would switch it to quirks
// mode).
#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane::adblock {

struct InsertPoints {
  // Just after the first <head> start tag; else the start. Nothing when the page ends inside a
  // head start tag, or when the start is not a place either.
  std::optional<std::size_t> scripts;
  // At the first </head> end tag; else at the first <body> start tag; else just after the first
  // <head> start tag; else the start.
  std::optional<std::size_t> style;
};

// The start is after a byte order mark and after a doctype that opens the page (only white
// space and comments before it): nothing when that doctype never ends. Head and body tags inside
// a template element do not count: its content is inert.
//
// The scan reads the page as a browser with scripting on does. It stops at the first <svg>,
// <math>, <select> or <frameset>: inside those the tree builder decides differently which
// elements hold raw text, so nothing after them is taken as a tag.
InsertPoints find_insert_points(std::string_view html);

}  // namespace corvane::adblock
