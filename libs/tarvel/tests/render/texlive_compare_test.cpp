// Real PDFs from Debian's texlive-latex-base-doc: our page text against `mutool draw -F txt`
// (Debian's mupdf-tools), compared as word sequences. A page read with its columns swapped
// scores about one half; the threshold sits well above that.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "tarvel/render/text_device.hpp"

namespace tarvel::render {
namespace {

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

double similarity(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() && b.empty()) return 1;
  std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (const auto& x : a) {
    cur[0] = 0;
    for (std::size_t j = 0; j < b.size(); ++j)
      cur[j + 1] = x == b[j] ? prev[j] + 1 : std::max(prev[j + 1], cur[j]);
    std::swap(prev, cur);
  }
  return 2.0 * static_cast<double>(prev.back()) / static_cast<double>(a.size() + b.size());
}

[[nodiscard]] std::optional<std::string> mutool_text(const std::string& file, int page) {
  const std::string cmd = fmt::format("mutool draw -q -F txt -o - '{}' {} 2>/dev/null", file, page);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

TEST(TexliveDocs, PagesReadInTheOrderMutoolGives) {
  const std::string dir = "/usr/share/doc/texlive-doc/latex/base/";
  ASSERT_EQ(std::system("command -v mutool > /dev/null 2>&1"), 0)
      << "mutool (Debian package mupdf-tools) is not installed (./dev setup installs it)";
  struct Case {
    const char* file;
    int page;
  };
  const Case cases[] = {{"ltnews35.pdf", 1}, {"ltnews35.pdf", 2}, {"ltnews35.pdf", 6},
                        {"ltnews.pdf", 21},  {"ltnews30.pdf", 3}, {"clsguide.pdf", 5},
                        {"usrguide.pdf", 3}, {"fntguide.pdf", 7}, {"lppl.pdf", 2}};
  for (const Case& c : cases) {
    const std::string path = dir + c.file;
    ASSERT_TRUE(std::filesystem::exists(path))
        << path
        << " is missing: the Debian package texlive-latex-base-doc is not installed (./dev setup installs it)";
    std::ifstream in(path, std::ios::binary);
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                                   std::istreambuf_iterator<char>());
    auto doc = quilo::mupdf::Document::open(bytes);
    ASSERT_TRUE(doc) << path;
    auto ours =
        extract_page_glyphs(**doc, static_cast<std::uint64_t>(c.page - 1), context_from_config({}), {});
    ASSERT_TRUE(ours) << path;
    auto theirs = mutool_text(path, c.page);
    ASSERT_TRUE(theirs) << path;
    const auto a = words(ours->plain_text());
    const auto b = words(*theirs);
    EXPECT_GT(a.size(), 100u) << path;
    EXPECT_GE(similarity(a, b), 0.85) << path << " page " << c.page;
    // The check itself tells a wrong order apart: the same words with halves swapped.
    std::vector<std::string> swapped(a.begin() + static_cast<std::ptrdiff_t>(a.size() / 2), a.end());
    swapped.insert(swapped.end(), a.begin(), a.begin() + static_cast<std::ptrdiff_t>(a.size() / 2));
    EXPECT_LT(similarity(swapped, b), 0.85) << path;
  }
}

}  // namespace
}  // namespace tarvel::render
