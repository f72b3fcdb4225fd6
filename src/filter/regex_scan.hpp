// What a regular expression in a rule is sure to contain, read from its text without compiling
// it. Private to the filter library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::filter::detail {

// Literal tokens that every match contains whole, into `out`.
void regex_tokens(std::string_view re, std::vector<std::string>& out);
// The longest run every match contains, or nothing when none of at least three characters is.
std::string regex_literal(std::string_view re);
// True when every match starts at the beginning of the text.
bool starts_anchored(std::string_view re);

}  // namespace corvane::filter::detail
