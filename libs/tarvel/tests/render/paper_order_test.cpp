// The generated papers of tests/data/papers (one paper set in journal and conference classes,
// in one column, and with pages that draw the right column first): our text must keep the
// known body text in order.

#include <gtest/gtest.h>

#include "reading_score.hpp"

namespace tarvel::render {
namespace {

using tarvel_test::order_score;
using tarvel_test::order_words;

const std::filesystem::path kPapers = tarvel_test::papers_dir(QUILO_TEST_DATA);

std::vector<std::string> known_words() { return order_words(tarvel_test::file_text(kPapers / "known.txt")); }

TEST(PaperOrder, EveryLayoutKeepsTheBodyTextInOrder) {
  const auto known = known_words();
  ASSERT_GT(known.size(), 2000u);
  const auto files = tarvel_test::paper_files(kPapers);
  ASSERT_GE(files.size(), 8u);
  std::size_t kept = 0;
  for (const auto& file : files) {
    const auto text = tarvel_test::tarvel_document_text(file);
    ASSERT_TRUE(text) << file;
    const auto words = order_words(*text);
    const std::size_t in_order = tarvel_test::common_subsequence(known, words);
    kept += in_order;
    const double score = static_cast<double>(in_order) / static_cast<double>(known.size());
    EXPECT_GE(score, 0.95) << file.stem();
    // The one-column page has no excuse.
    if (file.stem() == "article-onecolumn") {
      EXPECT_EQ(in_order, known.size());
    }
  }
  EXPECT_GE(static_cast<double>(kept) / static_cast<double>(known.size() * files.size()), 0.98);
}

TEST(PaperOrder, TheScoreTellsAWrongOrderApart) {
  // The body words read with the halves of the paper swapped, and read two at a time from the
  // two halves as if the lines of two columns were joined, fall far below the threshold.
  const auto known = known_words();
  const std::size_t half = known.size() / 2;
  std::vector<std::string> swapped(known.begin() + static_cast<std::ptrdiff_t>(half), known.end());
  swapped.insert(swapped.end(), known.begin(), known.begin() + static_cast<std::ptrdiff_t>(half));
  EXPECT_LT(order_score(known, swapped), 0.6);
  std::vector<std::string> joined;
  for (std::size_t i = 0; i < half; i += 8) {
    for (std::size_t k = i; k < std::min(i + 8, half); ++k) joined.push_back(known[k]);
    for (std::size_t k = half + i; k < std::min(half + i + 8, known.size()); ++k) joined.push_back(known[k]);
  }
  EXPECT_LT(order_score(known, joined), 0.6);
}

TEST(PaperOrder, WordsAreComparedAcrossLineBreaksLigaturesAndDashes) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"the evap-\norates", {"the", "evaporates"}},
      {"a \xEF\xAC\x81rst \xEF\xAC\x80", {"a", "first", "ff"}},
      {"Abstract\xE2\x80\x94We found", {"abstract", "we", "found"}},
      {"stone.1 The", {"stone", "1", "the"}},
      {"well- known", {"well", "known"}},
      {"end-\n\fnext page", {"endnext", "page"}},
  };
  for (const Case& c : cases) EXPECT_EQ(order_words(c.text), c.words) << c.text;
}

TEST(PaperOrder, ThePageThatDrawsItsRightColumnFirstDefeatsADrawingOrderReader) {
  // mutool follows the drawing order on this layout; that is what makes it a test of ours.
  if (std::system("command -v mutool > /dev/null 2>&1") != 0) GTEST_SKIP() << "mutool is not installed";
  const auto file = kPapers / "article-right-first.pdf";
  const auto theirs =
      tarvel_test::command_output("mutool draw -q -F txt -o - '" + file.string() + "' 2>/dev/null");
  ASSERT_TRUE(theirs);
  EXPECT_LT(order_score(known_words(), order_words(*theirs)), 0.8);
}

}  // namespace
}  // namespace tarvel::render
