#include "quilo/ingest/words.hpp"

#include "quilo/base/text.hpp"

namespace quilo::ingest {

std::size_t count_words(std::string_view text) {
  std::size_t count = 0;
  for (std::string_view piece : text::split_white_space(text)) {
    for (char32_t c : text::code_points(piece)) {
      bool letter = c < 0x80 ? text::is_alphabetic(c) || text::is_numeric(c)
                             : (c >= 0xAA && text::is_alphabetic(c)) || (c >= 0xB2 && text::is_numeric(c));
      if (letter) {
        ++count;
        break;
      }
    }
  }
  return count;
}

}  // namespace quilo::ingest
