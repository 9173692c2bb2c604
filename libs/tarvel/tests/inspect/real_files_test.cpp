// Inspections of real documentation PDFs from Debian's TeX Live packages: page, outline
// entry and link counts as qpdf and mutool report them for the same files. A file that is
// not installed is skipped.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tarvel/inspect/report.hpp"

namespace tarvel {
namespace {

std::size_t count_items(const std::vector<OutlineItem>& items) {
  std::size_t n = 0;
  for (const auto& item : items) n += 1 + count_items(item.children);
  return n;
}

TEST(InspectRealFiles, CountsMatchOtherReaders) {
  struct Case {
    const char* path;
    std::size_t pages, outline, links;
  };
  const Case cases[] = {
      {"/usr/share/doc/texlive-doc/latex/base/classes.pdf", 58, 98, 1181},
      {"/usr/share/doc/texlive-doc/latex/microtype/microtype.pdf", 37, 56, 501},
      {"/usr/share/doc/texlive-doc/latex/base/lppl.pdf", 8, 0, 0},
      {"/usr/share/doc/texlive-doc/latex/hyperref/hyperref-doc.pdf", 63, 91, 142},
      {"/usr/share/doc/texlive-doc/latex/tools/longtable.pdf", 27, 24, 23},
  };
  int inspected = 0;
  for (const Case& c : cases) {
    if (!std::filesystem::exists(c.path)) continue;
    std::ifstream in(c.path, std::ios::binary);
    auto bytes =
        std::make_shared<Bytes>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    auto report = inspect_document(bytes);
    ASSERT_TRUE(report) << c.path << ": " << report.error().text();
    EXPECT_EQ(report->pages.size(), c.pages) << c.path;
    EXPECT_EQ(count_items(report->outline), c.outline) << c.path;
    EXPECT_EQ(report->links.size(), c.links) << c.path;
    EXPECT_FALSE(report->outline_truncated) << c.path;
    ++inspected;
  }
  if (inspected == 0) GTEST_SKIP() << "the TeX Live documentation packages are not installed";
}

}  // namespace
}  // namespace tarvel
