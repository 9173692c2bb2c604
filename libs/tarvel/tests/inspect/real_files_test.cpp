// Inspections of real documentation PDFs from Debian's TeX Live packages: page, outline
// entry and link counts as qpdf and mutool report them for the same files.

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
    const char* package;
    std::size_t pages, outline, links;
  };
  const Case cases[] = {
      {"/usr/share/doc/texlive-doc/latex/base/classes.pdf", "texlive-latex-base-doc", 58, 98, 1181},
      {"/usr/share/doc/texlive-doc/latex/microtype/microtype.pdf", "texlive-latex-recommended-doc", 37, 56,
       501},
      {"/usr/share/doc/texlive-doc/latex/base/lppl.pdf", "texlive-latex-base-doc", 8, 0, 0},
      {"/usr/share/doc/texlive-doc/latex/hyperref/hyperref-doc.pdf", "texlive-latex-base-doc", 63, 91, 142},
      {"/usr/share/doc/texlive-doc/latex/tools/longtable.pdf", "texlive-latex-base-doc", 27, 24, 23},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(std::filesystem::exists(c.path)) << c.path << " is missing: the Debian package " << c.package
                                                 << " is not installed (./dev setup installs it)";
    std::ifstream in(c.path, std::ios::binary);
    auto bytes =
        std::make_shared<Bytes>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    auto report = inspect_document(bytes);
    ASSERT_TRUE(report) << c.path << ": " << report.error().text();
    EXPECT_EQ(report->pages.size(), c.pages) << c.path;
    EXPECT_EQ(count_items(report->outline), c.outline) << c.path;
    EXPECT_EQ(report->links.size(), c.links) << c.path;
    EXPECT_FALSE(report->outline_truncated) << c.path;
  }
}

}  // namespace
}  // namespace tarvel
