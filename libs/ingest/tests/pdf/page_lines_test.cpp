// Page furniture and reading order: running headers and footers, page numbers, two-column
// pages and pieces of one printed line, on lines placed on purpose.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "quilo/ingest/pdf/page_lines.hpp"

namespace quilo::ingest {
namespace {

constexpr float kWidth = 612, kHeight = 792;

TextLine line(std::string text, float x0, float y0, float x1, float size = 10) {
  return TextLine{std::move(text), x0, x1, y0, y0 + size, size, false};
}

std::vector<std::string> texts(const std::vector<TextLine>& lines) {
  std::vector<std::string> out;
  for (const TextLine& l : lines) out.push_back(l.text);
  return out;
}

PageText page_of(std::vector<TextLine> lines, std::string rotated = {}) {
  PageText p;
  p.lines = std::move(lines);
  p.rotated_text = std::move(rotated);
  p.width = kWidth;
  p.height = kHeight;
  return p;
}

TEST(LineFingerprint, FoldsDigitsCaseAndSpace) {
  struct Case {
    const char* text;
    const char* key;
  };
  for (const Case& k : {Case{"Page 3 of 10", "page#of##"}, Case{"PAGE 12 OF 10", "page##of##"},
                        Case{"Journal\u00A0of  Tests\t17", "journaloftests##"}, Case{"ÉTUDES 9", "études#"},
                        Case{"  ", ""}}) {
    EXPECT_EQ(line_fingerprint(k.text), k.key) << k.text;
  }
}

TEST(PageFurniture, PageNumbersInTheMarginsGoEvenOnASinglePage) {
  for (const char* number : {"12", "- 7 -", "iv", "Page 3 of 10", "— 4 —", "17/20"}) {
    for (float y : {20.0f, 760.0f}) {
      auto pages = build_page_lines(
          {page_of({line(number, 300, y, 320), line("Body text of the page", 72, 400, 300)})});
      ASSERT_EQ(pages.size(), 1u);
      EXPECT_EQ(texts(pages[0].lines), std::vector<std::string>{"Body text of the page"})
          << number << " at " << y;
      EXPECT_TRUE(pages[0].from_text_layer);
    }
  }
  // A number in the body stays, and so does a margin line that is no number.
  auto pages = build_page_lines({page_of({line("12", 300, 400, 320), line("Chapter One", 72, 20, 200)})});
  EXPECT_EQ(texts(pages[0].lines), (std::vector<std::string>{"Chapter One", "12"}));
}

// A document of `total` pages whose first `repeats` pages carry a header in the top margin,
// followed by the page's number counted from `first_number`.
std::vector<PageLines> with_header(std::size_t total, std::size_t repeats, int first_number = 17) {
  std::vector<PageText> pages;
  for (std::size_t i = 0; i < total; ++i) {
    std::vector<TextLine> lines{line("Body of page " + std::to_string(i + 1), 72, 400, 300)};
    if (i < repeats)
      lines.push_back(
          line("Journal of Tests " + std::to_string(first_number + static_cast<int>(i)), 72, 30, 400));
    pages.push_back(page_of(std::move(lines)));
  }
  return build_page_lines(std::move(pages));
}

bool any_header(const std::vector<PageLines>& pages) {
  for (const PageLines& p : pages)
    for (const TextLine& l : p.lines)
      if (l.text.starts_with("Journal")) return true;
  return false;
}

TEST(PageFurniture, RunningHeadersGoOnceTheyRepeatOnEnoughPages) {
  struct Case {
    std::size_t total, repeats;
    bool dropped;
  };
  // The threshold is a third of the pages rounded up (0.3 × pages), never under 2.
  for (const Case& k : {Case{7, 3, true}, Case{7, 2, false}, Case{5, 2, true}, Case{1, 1, false},
                        Case{2, 2, true}, Case{13, 4, true}, Case{13, 3, false}}) {
    auto pages = with_header(k.total, k.repeats);
    ASSERT_EQ(pages.size(), k.total);
    EXPECT_EQ(any_header(pages), !k.dropped) << k.repeats << " of " << k.total;
    for (std::size_t i = 0; i < k.total; ++i)
      EXPECT_EQ(pages[i].lines.back().text, "Body of page " + std::to_string(i + 1));
  }
}

TEST(PageFurniture, NumbersOfAnotherDigitCountMakeAnotherHeader) {
  // Pages numbered 8, 9, 10, 11: two of one digit, two of two digits, in a document of seven
  // pages (threshold 3).
  std::vector<PageText> pages;
  for (int i = 0; i < 7; ++i) {
    std::vector<TextLine> lines{line("Body", 72, 400, 300)};
    if (i < 4) lines.push_back(line("Journal of Tests " + std::to_string(8 + i), 72, 30, 400));
    pages.push_back(page_of(std::move(lines)));
  }
  EXPECT_TRUE(any_header(build_page_lines(std::move(pages))));
  EXPECT_FALSE(any_header(with_header(7, 4, 10)));
}

TEST(PageFurniture, RepeatedLinesOutsideTheMarginsStay) {
  std::vector<PageText> pages;
  for (int i = 0; i < 4; ++i)
    pages.push_back(page_of({line("Lemma 1 holds", 72, 100, 300), line("Body", 72, 400, 300)}));
  for (const PageLines& p : build_page_lines(std::move(pages))) EXPECT_EQ(p.lines.size(), 2u);
}

TEST(PageFurniture, RotatedTextComesLast) {
  auto pages = build_page_lines({page_of({line("Top line", 72, 100, 300), line("Lower line", 72, 400, 300)},
                                         "arXiv:2401.00001v1 [cs.DL]")});
  ASSERT_EQ(pages[0].lines.size(), 3u);
  const TextLine& last = pages[0].lines.back();
  EXPECT_EQ(last.text, "arXiv:2401.00001v1 [cs.DL]");
  EXPECT_EQ(last.y0, kHeight);
  EXPECT_EQ(last.size, 0);
  EXPECT_EQ(pages[0].lines[0].text, "Top line");
}

// A page of two columns, each of `rows` lines, the columns split at 306.
std::vector<TextLine> two_column_page(int rows, float top = 100) {
  std::vector<TextLine> lines;
  for (int r = 0; r < rows; ++r) {
    const float y = top + 12.0f * static_cast<float>(r);
    lines.push_back(line("left " + std::to_string(r), 72, y, 290));
    lines.push_back(line("right " + std::to_string(r), 322, y, 540));
  }
  return lines;
}

std::vector<std::string> column_order(int rows, std::string_view between = {}, int top_from = 0) {
  std::vector<std::string> out;
  for (int r = top_from; r < top_from + rows; ++r) out.push_back("left " + std::to_string(r));
  for (int r = top_from; r < top_from + rows; ++r) out.push_back("right " + std::to_string(r));
  if (!between.empty()) out.emplace_back(between);
  return out;
}

TEST(ReadingOrder, TwoColumnsAreReadOneAfterTheOther) {
  EXPECT_EQ(texts(order_lines(two_column_page(6), kWidth)), column_order(6));
}

TEST(ReadingOrder, FewLinesStayInRowOrder) {
  // Five rows of two make ten lines, but only nine have more than two visible characters: the
  // page is read row by row, the two halves of a row joined as pieces of one line.
  auto lines = two_column_page(5);
  lines[9].text = "r9";
  std::vector<std::string> rows;
  for (int r = 0; r < 5; ++r)
    rows.push_back("left " + std::to_string(r) + " " + (r == 4 ? "r9" : "right " + std::to_string(r)));
  EXPECT_EQ(texts(order_lines(lines, kWidth)), rows);
  // One line more and the page has columns.
  lines[9].text = "right 4";
  EXPECT_EQ(texts(order_lines(lines, kWidth)), column_order(5));
}

TEST(ReadingOrder, ALineAcrossTheGutterEndsTheColumnsAboveIt) {
  auto lines = two_column_page(6);
  lines.push_back(line("Figure 1: a caption across both columns", 72, 172, 540));
  for (TextLine& l : two_column_page(6, 184)) {
    l.text += " below";
    lines.push_back(l);
  }
  std::vector<std::string> want = column_order(6, "Figure 1: a caption across both columns");
  for (int r = 0; r < 6; ++r) want.push_back("left " + std::to_string(r) + " below");
  for (int r = 0; r < 6; ++r) want.push_back("right " + std::to_string(r) + " below");
  EXPECT_EQ(texts(order_lines(lines, kWidth)), want);
}

TEST(ReadingOrder, ABandNeedsMoreThanFiveSideLinesToSplit) {
  // A title band well above two columns: one wide line with one short line on each side stays in
  // row order.
  auto lines = two_column_page(6, 300);
  lines.push_back(line("A wide title across the page", 72, 100, 540));
  lines.push_back(line("left note", 72, 112, 200));
  lines.push_back(line("right note", 400, 112, 540));
  std::vector<std::string> want{"A wide title across the page", "left note right note"};
  for (const std::string& s : column_order(6)) want.push_back(s);
  EXPECT_EQ(texts(order_lines(lines, kWidth)), want);
}

// Two columns whose rows are 12 apart: `rows` lines of the left one from `top` (at 72 to
// `left_end`) and `right_rows` of the right one (at 322 to 540), their texts tagged.
std::vector<TextLine> columns_at(float top, std::string_view tag, int rows, int right_rows,
                                 float left_end = 290) {
  std::vector<TextLine> out;
  const std::string t(tag);
  for (int r = 0; r < rows; ++r)
    out.push_back(line(t + " left " + std::to_string(r), 72, top + 12.0f * static_cast<float>(r), left_end));
  for (int r = 0; r < right_rows; ++r)
    out.push_back(line(t + " right " + std::to_string(r), 322, top + 12.0f * static_cast<float>(r), 540));
  return out;
}

std::vector<std::string> side(std::string_view tag, std::string_view which, int rows) {
  std::vector<std::string> out;
  for (int r = 0; r < rows; ++r)
    out.push_back(std::string(tag) + " " + std::string(which) + " " + std::to_string(r));
  return out;
}

template <class T>
std::vector<T> concat(std::initializer_list<std::vector<T>> parts) {
  std::vector<T> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ReadingOrder, ColumnsRunOnAcrossBlanksAtTheSameHeight) {
  struct Case {
    const char* name;
    std::vector<TextLine> lines;
    std::vector<std::string> want;
  };
  using L = std::vector<TextLine>;
  using S = std::vector<std::string>;
  const std::string footer = "Preliminary draft of the paper", footer_right = "Printed on 24 September";
  const std::vector<Case> cases{
      // Paragraphs of both columns end at the same height, 17 apart (more than a line's size).
      {"blank between paragraphs", concat<TextLine>({columns_at(100, "a", 6, 6), columns_at(187, "b", 6, 6)}),
       concat<std::string>(
           {side("a", "left", 6), side("b", "left", 6), side("a", "right", 6), side("b", "right", 6)})},
      // Two section headings side by side under an abstract across the page each head a column.
      {"headings side by side",
       concat<TextLine>({L{line("An abstract set across both columns of the page", 72, 60, 540),
                           line("1 Introduction", 120, 85, 220), line("2 Methods", 370, 85, 460)},
                         columns_at(112, "a", 6, 6)}),
       concat<std::string>({S{"An abstract set across both columns of the page", "1 Introduction"},
                            side("a", "left", 6), S{"2 Methods"}, side("a", "right", 6)})},
      // The right column ends early; the left one runs on below a heading of its own.
      {"left column runs on",
       concat<TextLine>(
           {columns_at(100, "a", 8, 5), L{line("3 Discussion", 120, 211, 220)}, columns_at(226, "c", 4, 0)}),
       concat<std::string>(
           {side("a", "left", 8), S{"3 Discussion"}, side("c", "left", 4), side("a", "right", 5)})},
      // What stays band by band: a blank with room for a figure...
      {"room for a figure", concat<TextLine>({columns_at(100, "a", 6, 6), columns_at(230, "b", 6, 6)}),
       concat<std::string>(
           {side("a", "left", 6), side("a", "right", 6), side("b", "left", 6), side("b", "right", 6)})},
      // ...a heading of the left column alone, with the columns ending together above it and
      // starting together below it...
      {"new columns under a heading",
       concat<TextLine>(
           {columns_at(100, "a", 6, 6), L{line("Part two of it", 72, 187, 160)}, columns_at(214, "b", 6, 6)}),
       concat<std::string>({side("a", "left", 6), side("a", "right", 6), S{"Part two of it"},
                            side("b", "left", 6), side("b", "right", 6)})},
      // ...a running footer or header in two pieces...
      {"footer in two pieces",
       concat<TextLine>(
           {columns_at(100, "a", 6, 6), L{line(footer, 72, 187, 290), line(footer_right, 322, 187, 540)}}),
       concat<std::string>({side("a", "left", 6), side("a", "right", 6), S{footer + " " + footer_right}})},
      {"header in two pieces",
       concat<TextLine>(
           {L{line(footer, 72, 60, 290), line(footer_right, 322, 60, 540)}, columns_at(85, "a", 6, 6)}),
       concat<std::string>({S{footer + " " + footer_right}, side("a", "left", 6), side("a", "right", 6)})},
      // ...and labels beside their descriptions, far narrower than them.
      {"labels beside descriptions",
       concat<TextLine>({columns_at(100, "a", 3, 3, 170), columns_at(153, "b", 3, 3, 170)}),
       concat<std::string>(
           {side("a", "left", 3), side("a", "right", 3), side("b", "left", 3), side("b", "right", 3)})},
  };
  for (const Case& k : cases) EXPECT_EQ(texts(order_lines(k.lines, kWidth)), k.want) << k.name;
}

// Three columns (72 to 200, 222 to 350, 372 to 540) of six rows from `top`; the middle column's
// first `in_pieces` lines come in two pieces, as a justified line sometimes does.
std::vector<TextLine> three_columns_at(float top, const std::string& tag, int in_pieces) {
  std::vector<TextLine> out;
  for (int r = 0; r < 6; ++r) {
    const float y = top + 12.0f * static_cast<float>(r);
    const std::string n = std::to_string(r);
    out.push_back(line(tag + " one " + n, 72, y, 200));
    if (r < in_pieces) {
      out.push_back(line(tag + " two", 222, y, 280));
      out.push_back(line("part " + n, 290, y, 350));
    } else {
      out.push_back(line(tag + " two " + n, 222, y, 350));
    }
    out.push_back(line(tag + " three " + n, 372, y, 540));
  }
  return out;
}

TEST(ReadingOrder, ThreeColumnsAreNotJoinedAcrossBlanks) {
  // The gutter found is the one right of the middle column; the first column's lines stand
  // beside the third's only where the middle one is in pieces, and the middle column's edge is
  // the one the lines left of the gutter keep. The page is read band by band, as before.
  std::vector<TextLine> lines = three_columns_at(100, "a", 3);
  for (TextLine& l : three_columns_at(187, "b", 0)) lines.push_back(l);
  std::vector<std::string> want;
  for (const std::string tag : {"a", "b"}) {
    for (int r = 0; r < 6; ++r)
      want.push_back(tag + " one " + std::to_string(r) + " " + tag + " two" +
                     (tag == "a" && r < 3 ? " part " : " ") + std::to_string(r));
    for (const std::string& s : side(tag, "three", 6)) want.push_back(s);
  }
  EXPECT_EQ(texts(order_lines(lines, kWidth)), want);
}

TEST(ReadingOrder, PiecesOfOnePrintedLineAreJoined) {
  std::vector<TextLine> lines{line("reported", 150, 100.5f, 200), line("A line", 72, 100, 120),
                              line("as pieces", 199.5f, 100, 250), line("Overlapping", 240, 100, 300)};
  auto merged = merge_row_pieces(group_rows(lines));
  ASSERT_EQ(texts(merged), (std::vector<std::string>{"A line reported as pieces", "Overlapping"}));
  EXPECT_FLOAT_EQ(merged[0].x0, 72);
  EXPECT_FLOAT_EQ(merged[0].x1, 250);
  EXPECT_FLOAT_EQ(merged[0].y0, 100);
  EXPECT_FLOAT_EQ(merged[0].y1, 110.5f);
}

TEST(ReadingOrder, RowsAreFoundFromTheirFirstLine) {
  // Each line is a little lower than the one before; all are within 0.4 of the size of the
  // first line's centre except the last.
  std::vector<TextLine> lines{line("c", 300, 103, 310), line("a", 100, 100, 110), line("b", 200, 101.5f, 210),
                              line("d", 50, 104.5f, 60)};
  EXPECT_EQ(texts(group_rows(lines)), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(ReadingOrder, HostilePageSizesAndValuesStayCheap) {
  auto lines = two_column_page(40);
  lines.push_back(
      TextLine{"not a number", std::nanf(""), std::nanf(""), std::nanf(""), std::nanf(""), 10, false});
  auto visible = [](const std::vector<TextLine>& ls) {
    std::uint64_t n = 0;
    for (const TextLine& l : ls) n += count_visible_chars(l.text);
    return n;
  };
  const auto start = std::chrono::steady_clock::now();
  for (float width : {3.0e38f, std::numeric_limits<float>::infinity(), std::nanf(""), -5.0f, 1.0e9f}) {
    // Read row by row (no gutter in the middle of such a page), losing nothing.
    auto ordered = order_lines(lines, width);
    EXPECT_EQ(visible(ordered), visible(lines)) << width;
    EXPECT_EQ(ordered.front().text, "left 0 right 0") << width;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ReadingOrder, ColumnsOfVeryManyLinesStayCheap) {
  struct Case {
    int rows;
    bool joined;  // read column by column; else group by group, past the work allowed for joining
  };
  for (const Case& k : {Case{1200, true}, Case{1602, false}}) {
    // Groups of three rows, a blank of 12 between them in both columns.
    std::vector<TextLine> lines;
    for (int r = 0; r < k.rows; ++r) {
      const float y = 100.0f + 12.0f * static_cast<float>(r) + 10.0f * static_cast<float>(r / 3);
      lines.push_back(line("left " + std::to_string(r), 72, y, 290));
      lines.push_back(line("right " + std::to_string(r), 322, y, 540));
    }
    std::vector<std::string> want;
    if (k.joined) {
      want = column_order(k.rows);
    } else {
      for (int group = 0; group < k.rows; group += 3) {
        for (int r = group; r < group + 3; ++r) want.push_back("left " + std::to_string(r));
        for (int r = group; r < group + 3; ++r) want.push_back("right " + std::to_string(r));
      }
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(texts(order_lines(lines, kWidth)), want) << k.rows;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << k.rows;
  }
}

TEST(VisibleCharacters, CountsAllButWhiteSpace) {
  EXPECT_EQ(count_visible_chars(""), 0u);
  EXPECT_EQ(count_visible_chars(" a\u00A0b\u3000c\t"), 3u);
  EXPECT_EQ(count_visible_chars("é∑𝔸"), 3u);
}

}  // namespace
}  // namespace quilo::ingest
