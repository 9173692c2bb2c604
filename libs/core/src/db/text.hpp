#pragma once
// Unicode white space for the database layer's readers of user text.

#include <string>
#include <string_view>

namespace quilo::core::db_text {

// Whether the text holds nothing but Unicode white space (an empty text included).
bool is_blank(std::string_view text);
// Splits at every run of Unicode white space and joins the non-empty pieces with one
// space, so the ends are trimmed too. Bytes that are not UTF-8 are kept as they are.
std::string collapse_white_space(std::string_view text);

}  // namespace quilo::core::db_text
