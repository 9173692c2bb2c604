#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>

namespace quilo::core::db_text {

namespace {

// Calls f(start, end, is_space) for each code point; malformed bytes are not white space.
template <class F>
void each_code_point(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  int32_t i = 0;
  while (i < length) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    f(static_cast<std::size_t>(at), static_cast<std::size_t>(i), c >= 0 && u_isUWhiteSpace(c));
  }
}

}  // namespace

bool is_blank(std::string_view text) {
  bool blank = true;
  each_code_point(text, [&](std::size_t, std::size_t, bool space) { blank = blank && space; });
  return blank;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  each_code_point(text, [&](std::size_t start, std::size_t end, bool space) {
    if (space) {
      pending = !out.empty();
      return;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.append(text.substr(start, end - start));
  });
  return out;
}

}  // namespace quilo::core::db_text
