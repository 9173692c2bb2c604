#pragma once
// What the OCR tests and benchmark share: the rendered test pages (binary PPM, as pdftoppm
// writes them), the papers' page text and word accuracy against it.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quilo/base/text.hpp"

namespace quilo::ingest::ocr_support {

namespace fs = std::filesystem;

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A binary PPM ("P6", 8-bit) as opaque RGBA; none when the file is not one.
[[nodiscard]] inline std::optional<Picture> read_ppm(const fs::path& path) {
  const std::string bytes = slurp(path);
  std::istringstream in(bytes);
  std::string magic;
  unsigned width = 0, height = 0, max = 0;
  in >> magic >> width >> height >> max;
  if (magic != "P6" || max != 255 || !in) return std::nullopt;
  in.get();  // the one white-space byte before the samples
  const auto start = static_cast<std::size_t>(in.tellg());
  const std::size_t n = static_cast<std::size_t>(width) * height;
  if (bytes.size() < start + 3 * n) return std::nullopt;
  Picture p{width, height, std::vector<std::uint8_t>(4 * n)};
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) p.rgba[4 * i + c] = static_cast<std::uint8_t>(bytes[start + 3 * i + c]);
    p.rgba[4 * i + 3] = 255;
  }
  return p;
}

// Page `page` (from 1) of a test paper's page text: the papers folder's NAME.txt holds one
// page a form feed, columns read one after the other.
inline std::string reference_page(const fs::path& papers, std::string_view name, int page) {
  const std::string all = slurp(papers / (std::string(name) + ".txt"));
  std::size_t at = 0;
  for (int p = 1; p < page && at != std::string::npos; ++p) {
    at = all.find('\f', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return {};
  return all.substr(at, all.find('\f', at) - at);
}

// Lines joined as the page text joins them: a word broken by a hyphen at a line's end and
// continued in lower case on the next line is one word again.
inline std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty() && out.back() == '-' && !line.empty() &&
        std::islower(static_cast<unsigned char>(line[0])) && out.size() >= 2 &&
        std::isalpha(static_cast<unsigned char>(out[out.size() - 2]))) {
      out.pop_back();
    } else if (!out.empty()) {
      out += '\n';
    }
    out += line;
  }
  return out;
}

// The words of a text for comparison: split at white space, case folded, with the
// punctuation at either end of each word removed; words that were only punctuation go.
inline std::vector<std::string> comparable_words(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view w : text::split_white_space(text)) {
    std::string folded = text::fold_case(w);
    const auto is_punct = [](unsigned char c) { return c < 0x80 && std::ispunct(c); };
    std::size_t a = 0, b = folded.size();
    while (a < b && is_punct(static_cast<unsigned char>(folded[a]))) ++a;
    while (b > a && is_punct(static_cast<unsigned char>(folded[b - 1]))) --b;
    if (b > a) out.push_back(folded.substr(a, b - a));
  }
  return out;
}

// 1 − (word edit distance / reference words), at least 0: the share of the reference's
// words read right and in their order.
inline double word_accuracy(const std::vector<std::string>& reference, const std::vector<std::string>& read) {
  if (reference.empty()) return read.empty() ? 1.0 : 0.0;
  std::vector<std::size_t> row(read.size() + 1), next(read.size() + 1);
  for (std::size_t j = 0; j <= read.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    next[0] = i;
    for (std::size_t j = 1; j <= read.size(); ++j) {
      const std::size_t swap = row[j - 1] + (reference[i - 1] == read[j - 1] ? 0 : 1);
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, swap});
    }
    std::swap(row, next);
  }
  const double errors = static_cast<double>(row[read.size()]);
  return std::max(0.0, 1.0 - errors / static_cast<double>(reference.size()));
}

}  // namespace quilo::ingest::ocr_support
