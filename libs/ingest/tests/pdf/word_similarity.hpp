#pragma once
// How alike two texts are as sequences of words (white-space separated): twice the length of
// their longest common subsequence over the sum of their lengths, 1 for equal sequences. The
// text tests compare Quilo's reading of real PDFs with MuPDF's own text output this way.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/base/text.hpp"

namespace quilo::ingest::testing {

inline std::vector<std::string_view> words_of(std::string_view text) { return text::split_white_space(text); }

inline double word_similarity(std::string_view a, std::string_view b) {
  const auto x = words_of(a);
  const auto y = words_of(b);
  if (x.empty() && y.empty()) return 1.0;
  std::vector<std::size_t> prev(y.size() + 1, 0), row(y.size() + 1, 0);
  for (std::size_t i = 1; i <= x.size(); ++i) {
    for (std::size_t j = 1; j <= y.size(); ++j) {
      row[j] = x[i - 1] == y[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], row[j - 1]);
    }
    std::swap(prev, row);
  }
  return 2.0 * static_cast<double>(prev[y.size()]) / static_cast<double>(x.size() + y.size());
}

}  // namespace quilo::ingest::testing
