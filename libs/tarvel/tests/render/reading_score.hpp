#pragma once
// How well a reader of PDF text keeps the order of a paper whose body text is known, shared by
// the reading-order tests and the benchmark that compares readers.
//
// The order score of a reader's text is the length of the longest common subsequence of the
// known body words and the reader's words, divided by the number of known words: 1 when every
// known word comes out, in order; a page whose two columns are read side by side, line by line,
// or swapped keeps only about half of its words in order. Words the reader adds (running heads,
// captions, the contents of figures) cost nothing. Both texts are compared as words: a word
// broken by a hyphen at the end of a line is joined again, ligatures are spelt out, letters are
// lowered, and a word is a run of ASCII letters and digits.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/render/text_device.hpp"

namespace tarvel_test {

// The words of one white-space separated token: its runs of ASCII letters and digits, lowered,
// with ligatures spelt out ("Abstract\u2014We" gives "abstract" and "we").
inline void add_words(std::string_view token, std::vector<std::string>& out) {
  static const char* const ligatures[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
  std::string word;
  auto end_word = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < token.size(); ++i) {
    const auto c = static_cast<unsigned char>(token[i]);
    // U+FB00 to U+FB06 are EF AC 80 to EF AC 86 in UTF-8.
    if (c == 0xEF && i + 2 < token.size() && static_cast<unsigned char>(token[i + 1]) == 0xAC &&
        static_cast<unsigned char>(token[i + 2]) >= 0x80 &&
        static_cast<unsigned char>(token[i + 2]) <= 0x86) {
      word += ligatures[static_cast<unsigned char>(token[i + 2]) - 0x80];
      i += 2;
    } else if (c < 0x80 && std::isalnum(c)) {
      word += static_cast<char>(std::tolower(c));
    } else {
      end_word();
    }
  }
  end_word();
}

inline std::vector<std::string> order_words(std::string_view text) {
  std::vector<std::string> raw;
  std::string carry;  // the first part of a word broken at the end of the previous line
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::istringstream line{std::string(text.substr(start, end - start))};
    std::vector<std::string> words{std::istream_iterator<std::string>(line),
                                   std::istream_iterator<std::string>()};
    if (!carry.empty() && !words.empty()) {
      words.front() = carry + words.front();
      carry.clear();
    }
    if (!words.empty() && words.back().size() > 1 && words.back().back() == '-') {
      carry = words.back().substr(0, words.back().size() - 1);
      words.pop_back();
    }
    raw.insert(raw.end(), words.begin(), words.end());
    start = end + 1;
  }
  if (!carry.empty()) raw.push_back(carry);
  std::vector<std::string> out;
  for (const auto& w : raw) add_words(w, out);
  return out;
}

inline std::size_t common_subsequence(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (const auto& x : a) {
    for (std::size_t j = 0; j < b.size(); ++j)
      cur[j + 1] = x == b[j] ? prev[j] + 1 : std::max(prev[j + 1], cur[j]);
    std::swap(prev, cur);
  }
  return prev.back();
}

inline double order_score(const std::vector<std::string>& known, const std::vector<std::string>& read) {
  if (known.empty()) return 1;
  return static_cast<double>(common_subsequence(known, read)) / static_cast<double>(known.size());
}

// The generated papers and their known body text, in the test data.
inline std::filesystem::path papers_dir(const std::filesystem::path& test_data) {
  return test_data / "papers";
}

inline std::vector<std::filesystem::path> paper_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".pdf") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Our text of every page of a PDF, pages separated by a form feed; nothing when it does not open.
[[nodiscard]] inline std::optional<std::string> tarvel_document_text(const std::filesystem::path& path) {
  const std::string bytes = file_text(path);
  auto doc = quilo::mupdf::Document::open(
      std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()));
  if (!doc) return std::nullopt;
  std::string out;
  const auto context = tarvel::render::context_from_config({});
  for (std::uint64_t p = 0; p < (*doc)->page_count(); ++p) {
    auto text = tarvel::render::extract_page_glyphs(**doc, p, context, {});
    if (text) out += text->plain_text();
    out += '\f';
  }
  return out;
}

// The standard output of a shell command, or nothing when it could not run or failed.
[[nodiscard]] inline std::optional<std::string> command_output(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

}  // namespace tarvel_test
