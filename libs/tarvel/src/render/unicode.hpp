#pragma once
// Unicode character properties and UTF-8 walking for the text layout.

#include <cstdint>
#include <string_view>

namespace tarvel::render::uni {

// Calls f(code point) for each char of valid UTF-8 text; stops early when f returns false.
template <class F>
bool each_char(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    std::size_t n;
    if (b < 0x80) {
      c = b;
      n = 1;
    } else if ((b >> 5) == 6) {
      c = b & 0x1F;
      n = 2;
    } else if ((b >> 4) == 14) {
      c = b & 0x0F;
      n = 3;
    } else {
      c = b & 0x07;
      n = 4;
    }
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (!f(c)) return false;
  }
  return true;
}

bool is_nsm(char32_t c);
bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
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
