#pragma once
// Skipping whitespace and comments at many nearby positions of one file.

#include <cstddef>

#include "tarvel/parser.hpp"

namespace tarvel {

// Skips whitespace and comments like the parser, remembering where the last comment it walked
// ended: digits inside one long comment line are all candidates, and each would otherwise
// walk the rest of the line again.
class CommentSkipper {
 public:
  explicit CommentSkipper(ByteView file) : file_(file) {}

  std::size_t skip(std::size_t i) {
    const std::size_t n = file_.size();
    while (i < n) {
      const std::uint8_t c = file_[i];
      if (is_pdf_whitespace(c)) {
        ++i;
      } else if (c == '%') {
        i = comment_end(i);
      } else {
        break;
      }
    }
    return i;
  }

 private:
  // The first CR or LF at or after i (or the end), reusing the last walk when i lies in it.
  std::size_t comment_end(std::size_t i) {
    if (i < walked_from_ || i > walked_to_) {
      walked_from_ = i;
      walked_to_ = i;
      while (walked_to_ < file_.size() && file_[walked_to_] != '\r' && file_[walked_to_] != '\n')
        ++walked_to_;
    }
    return walked_to_;
  }

  ByteView file_;
  std::size_t walked_from_ = 1;
  std::size_t walked_to_ = 0;
};

}  // namespace tarvel
