#pragma once
// The character classes the text layout asks about, over the shared Unicode text functions.

#include <cstdint>
#include <string_view>

#include "quilo/base/text.hpp"

namespace tarvel::render::uni {

// Calls f(code point) for each char of the UTF-8 text (ill-formed bytes give U+FFFD); stops
// early when f returns false.
template <class F>
bool each_char(std::string_view s, F&& f) {
  for (const char32_t c : quilo::text::code_points(s))
    if (!f(c)) return false;
  return true;
}

inline bool is_nsm(char32_t c) { return quilo::text::is_bidi_nonspacing_mark(c); }
using quilo::text::is_alphabetic;
using quilo::text::is_numeric;
using quilo::text::is_white_space;
inline bool is_rtl_block(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
         (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}
inline bool is_printable(char32_t c) { return c > 0x1F && !(c >= 0x7F && c <= 0x9F); }

bool has_printable(std::string_view s);
bool has_rtl(std::string_view s);
bool is_blank(std::string_view s);         // empty or only White_Space
bool all_white_space(std::string_view s);  // non-empty and only White_Space
// 0 left-to-right, 1 right-to-left or number, 2 neutral; NSM chars ignored.
int text_direction_class(std::string_view s);

}  // namespace tarvel::render::uni
