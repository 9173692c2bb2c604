#include "unicode.hpp"

#include <unicode/uchar.h>

namespace tarvel::render::uni {

bool is_nsm(char32_t c) { return u_charDirection(static_cast<UChar32>(c)) == U_DIR_NON_SPACING_MARK; }
bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }
bool is_numeric(char32_t c) {
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool has_printable(std::string_view s) {
  return !each_char(s, [](char32_t c) { return !is_printable(c); });
}
bool has_rtl(std::string_view s) {
  return !each_char(s, [](char32_t c) { return !is_rtl_block(c); });
}
bool is_blank(std::string_view s) {
  return each_char(s, [](char32_t c) { return is_white_space(c); });
}
bool all_white_space(std::string_view s) { return !s.empty() && is_blank(s); }

int text_direction_class(std::string_view s) {
  bool ltr = false, other = false;
  each_char(s, [&](char32_t c) {
    if (is_nsm(c)) return true;
    if (is_alphabetic(c) && !is_rtl_block(c)) {
      ltr = true;
      return false;
    }
    if (is_alphabetic(c) || is_numeric(c)) other = true;
    return true;
  });
  if (ltr) return 0;
  return other ? 1 : 2;
}

}  // namespace tarvel::render::uni
