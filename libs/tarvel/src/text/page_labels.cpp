#include "tarvel/text/page_labels.hpp"

#include <algorithm>
#include <string_view>

namespace tarvel {
namespace {

struct RomanRow {
  std::uint64_t value;
  std::string_view text;
};

constexpr RomanRow kRoman[] = {
    {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
    {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"},
};

}  // namespace

std::optional<std::string> roman_page_label(std::uint64_t n, std::uint64_t budget) {
  const std::uint64_t limit = std::min(budget, MAX_PAGE_LABEL_BYTES);
  std::string out;
  for (const RomanRow& row : kRoman) {
    const std::uint64_t k = n / row.value;
    std::uint64_t bytes = 0;
    const std::uint64_t room = out.size() >= limit ? 0 : limit - out.size();
    if (__builtin_mul_overflow(k, row.text.size(), &bytes) || bytes > room) return std::nullopt;
    for (std::uint64_t i = 0; i < k; ++i) out.append(row.text);
    n %= row.value;
  }
  return out;
}

std::optional<std::string> letters_page_label(std::uint64_t n, std::uint64_t budget) {
  const std::uint64_t k = n == 0 ? 0 : n - 1;
  const std::uint64_t repeats = k / 26 + 1;
  if (repeats > std::min(budget, MAX_PAGE_LABEL_BYTES)) return std::nullopt;
  return std::string(static_cast<std::size_t>(repeats), static_cast<char>('a' + k % 26));
}

}  // namespace tarvel
