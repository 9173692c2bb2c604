#include "unicode.hpp"

namespace tarvel::render::uni {

bool has_printable(std::string_view s) {
  return !each_char(s, [](char32_t c) { return !is_printable(c); });
}
bool has_rtl(std::string_view s) {
  return !each_char(s, [](char32_t c) { return !is_rtl_block(c); });
}
bool is_blank(std::string_view s) { return quilo::text::is_blank(s); }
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
