// Page text in reading order, end to end: small PDFs drawn by MuPDF into the text device.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "pdf_builder.hpp"
#include "tarvel/render/text_device.hpp"

namespace tarvel::render {
namespace {

using tarvel_test::as_bytes;
using tarvel_test::make_pdf;
using tarvel_test::PageSpec;
using tarvel_test::PdfBuilder;

std::string text_of(const std::string& pdf, std::uint64_t page = 0, const DocumentContext& context = {}) {
  auto doc = quilo::mupdf::Document::open(as_bytes(pdf));
  EXPECT_TRUE(doc.has_value());
  if (!doc) return {};
  auto text = extract_page_glyphs(**doc, page, context, {});
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message);
  if (!text) return {};
  return text->plain_text();
}

// Lines of text at (x, y) in PDF points, font size 10.
std::string lines_at(const std::vector<std::tuple<double, double, std::string>>& lines,
                     const char* font = "/F1") {
  std::string out = "BT\n";
  for (const auto& [x, y, s] : lines)
    out += fmt::format("{} 10 Tf 1 0 0 1 {} {} Tm ({}) Tj\n", font, x, y, s);
  return out + "ET\n";
}

TEST(PageText, TwoColumnsAreReadColumnByColumn) {
  // Drawn row by row across both columns; read down the left column first.
  std::vector<std::tuple<double, double, std::string>> l;
  const char* left[] = {"alpha one", "alpha two", "alpha three", "alpha four"};
  const char* right[] = {"beta one", "beta two", "beta three", "beta four"};
  for (int i = 0; i < 4; ++i) {
    l.emplace_back(72, 700 - 12 * i, left[i]);
    l.emplace_back(320, 700 - 12 * i, right[i]);
  }
  EXPECT_EQ(text_of(make_pdf({PageSpec{lines_at(l)}})),
            "alpha one\nalpha two\nalpha three\nalpha four\nbeta one\nbeta two\nbeta three\nbeta four\n");
}

TEST(PageText, HeadingSpanningColumnsComesFirst) {
  std::vector<std::tuple<double, double, std::string>> l;
  l.emplace_back(200, 740, "A heading over both columns");
  for (int i = 0; i < 3; ++i) {
    l.emplace_back(320, 700 - 12 * i, fmt::format("right {}", i));
    l.emplace_back(72, 700 - 12 * i, fmt::format("left {}", i));
  }
  EXPECT_EQ(text_of(make_pdf({PageSpec{lines_at(l)}})),
            "A heading over both columns\nleft 0\nleft 1\nleft 2\nright 0\nright 1\nright 2\n");
}

TEST(PageText, PageNumbersOfAContentsColumnAreReadWithTheirEntries) {
  // A contents column whose entries stand apart, each with its page number flush right on its
  // row, beside a second column that starts higher than the second entry. The page numbers
  // must not make the entries look like a table whose rows run into the other column.
  std::string leader;
  for (int i = 0; i < 34; ++i) leader += " .";
  const std::vector<std::tuple<double, double, std::string>> l = {
      {72, 700, "Introduction"},        {294.44, 700, "1"},
      {72, 678, "Document interface"},  {294.44, 678, "2"},
      {72, 656, "Bug fixes"},           {294.44, 656, "3"},
      {85, 644, "Sub" + leader + " 4"}, {80, 632, "More" + leader + " 5"},
      {320, 702, "right one"},          {320, 690, "right two"},
      {320, 678, "right three"},        {320, 666, "right four"}};
  EXPECT_EQ(text_of(make_pdf({PageSpec{lines_at(l)}})),
            "Introduction\n1\nDocument interface\n2\nBug fixes\n3\nSub" + leader + " 4\nMore" + leader +
                " 5\nright one\nright two\nright three\nright four\n");
}

TEST(PageText, TheUpperOfTwoBlocksLeftOfTheTopmostIsReadFirst) {
  // The right column is drawn first and starts level with the left column, so it is the
  // topmost block; of the two left-column blocks beside it the upper one comes first even
  // though the lower one's left edge lies a thousandth of a point further left.
  std::vector<std::tuple<double, double, std::string>> l = {{72, 760, "Title"}};
  for (int i = 0; i < 7; ++i) l.emplace_back(320, 700 - 12 * i, fmt::format("right {}", i + 1));
  for (int i = 0; i < 3; ++i) l.emplace_back(72.001, 700 - 12 * i, fmt::format("upper {}", i + 1));
  for (int i = 0; i < 3; ++i) l.emplace_back(72, 650 - 12 * i, fmt::format("lower {}", i + 1));
  EXPECT_EQ(text_of(make_pdf({PageSpec{lines_at(l)}})),
            "Title\nupper 1\nupper 2\nupper 3\nlower 1\nlower 2\nlower 3\n"
            "right 1\nright 2\nright 3\nright 4\nright 5\nright 6\nright 7\n");
}

TEST(PageText, AOneLineBlockInTheNextColumnStaysInItsColumn) {
  // The one-line block on the right shares a row with the left column's last line and ends
  // where the heading over both columns ends; it is still read with the right column.
  const std::vector<std::tuple<double, double, std::string>> l = {
      {72, 740, "12345678901234567890123456789012345678901234567890"},
      {72, 700, "left one"},
      {72, 688, "left two"},
      {72, 676, "left three"},
      {72, 664, "left four"},
      {320, 700, "right one"},
      {320, 688, "right two"},
      {320, 664, "12345"}};
  EXPECT_EQ(text_of(make_pdf({PageSpec{lines_at(l)}})),
            "12345678901234567890123456789012345678901234567890\nleft one\nleft two\nleft three\nleft four\n"
            "right one\nright two\n12345\n");
}

}  // namespace
}  // namespace tarvel::render

namespace tarvel::render {
namespace {

[[nodiscard]] std::optional<PageText> page_text(const std::string& pdf, std::uint64_t page = 0,
                                                const DocumentContext& context = {}) {
  auto doc = quilo::mupdf::Document::open(as_bytes(pdf));
  if (!doc) return std::nullopt;
  auto text = extract_page_glyphs(**doc, page, context, {});
  if (!text) return std::nullopt;
  return std::move(*text);
}

TEST(PageText, LineNumbersInTheMarginDoNotSplitTheText) {
  std::vector<std::tuple<double, double, std::string>> l;
  const char* text[] = {"the first line of text", "the second line of text", "the third line of text"};
  for (int i = 0; i < 3; ++i) {
    l.emplace_back(20, 700 - 12 * i, std::to_string(i + 1));
    l.emplace_back(100, 700 - 12 * i, text[i]);
  }
  const std::string out = text_of(make_pdf({PageSpec{lines_at(l)}}));
  EXPECT_NE(out.find("the first line of text\nthe second line of text\nthe third line of text\n"),
            std::string::npos)
      << out;
}

TEST(PageText, ALineDrawnTwiceIsReadOnce) {
  std::vector<std::tuple<double, double, std::string>> l = {
      {72, 700, "bold by overprinting"}, {72.3, 700, "bold by overprinting"}, {72, 680, "next"}};
  EXPECT_EQ(text_of(make_pdf({PageSpec{lines_at(l)}})), "bold by overprinting\nnext\n");
}

TEST(PageText, ActualTextReplacesItsGlyphsAndTheirDuplicates) {
  // "fi" drawn as two glyphs inside a span whose replacement is "FI", then the same glyphs
  // drawn again outside any span at the same place.
  const std::string content =
      "BT /F1 10 Tf 1 0 0 1 72 700 Tm /Span << /ActualText (FI) >> BDC (fi) Tj EMC ET\n"
      "BT /F1 10 Tf 1 0 0 1 72 700 Tm (fi) Tj ET\n";
  // Both drawings carry the replacement text; drawn at one place, the page reads it once.
  auto t = page_text(make_pdf({PageSpec{content}}));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->glyphs.size(), 1u);
  EXPECT_EQ(t->glyphs[0].text, "FI");
}

TEST(PageText, ActualTextInsideAFormAndAroundAFormCall) {
  auto pdf = make_pdf(
      {PageSpec{"/Span << /ActualText <FEFF004F00550054> >> BDC q 1 0 0 1 72 650 cm /Fm1 Do Q EMC\n"
                "q 1 0 0 1 72 600 cm /Fm2 Do Q\n",
                "", "0 0 612 792", "/XObject << /Fm1 5 0 R /Fm2 6 0 R >>"}},
      [](PdfBuilder& b, std::vector<PageSpec>&) {
        b.add_stream(
            "/Type /XObject /Subtype /Form /BBox [0 0 100 20] /Resources << /Font << /F1 3 0 R >> >>",
            "BT /F1 10 Tf 0 5 Td (abc) Tj ET");
        b.add_stream(
            "/Type /XObject /Subtype /Form /BBox [0 0 100 20] /Resources << /Font << /F1 3 0 R >> >>",
            "/Span << /ActualText (INSIDE) >> BDC BT /F1 10 Tf 0 5 Td (xyz) Tj ET EMC");
      });
  EXPECT_EQ(text_of(pdf), "OUT\nINSIDE\n");
}

TEST(PageText, RotatedPageIsReadAsUprightText) {
  std::vector<std::tuple<double, double, std::string>> l = {{72, 700, "first line"},
                                                            {72, 688, "second line"}};
  EXPECT_EQ(text_of(make_pdf({PageSpec{lines_at(l), "/Rotate 90"}})), "first line\nsecond line\n");
}

TEST(PageText, UserUnitScalesPageSpace) {
  std::vector<std::tuple<double, double, std::string>> l = {{72, 300, "unit"}};
  auto t = page_text(make_pdf({PageSpec{lines_at(l), "/UserUnit 2", "0 0 300 400"}}));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->glyphs.size(), 4u);
  EXPECT_NEAR(t->glyphs[0].bbox[0], 144, 0.01);
  // y grows downward from the top of the 800-unit page; the em box spans 0.8 em above the baseline.
  EXPECT_NEAR(t->glyphs[0].bbox[1], 800 - 600 - 16, 0.01);
}

TEST(PageText, AUserUnitThatIsNotPositiveCountsAsOne) {
  for (const char* unit : {"0", "-3"}) {
    auto t =
        page_text(make_pdf({PageSpec{lines_at({{72, 700, "unit"}}), fmt::format("/UserUnit {}", unit)}}));
    ASSERT_TRUE(t);
    ASSERT_EQ(t->plain_text(), "unit\n") << unit;
    EXPECT_NEAR(t->glyphs[0].bbox[0], 72, 0.01) << unit;
    EXPECT_NEAR(t->glyphs[0].bbox[1], 792 - 700 - 8, 0.01) << unit;
  }
}

std::string annotated_pdf(int flags) {
  // Objects 5 (the appearance) and 6 (the annotation) come right after the two fonts.
  return make_pdf(
      {PageSpec{lines_at({{72, 700, "page body"}}), "/Annots [6 0 R]"}},
      [flags](PdfBuilder& b, std::vector<PageSpec>&) {
        b.add_stream(
            "/Type /XObject /Subtype /Form /BBox [0 0 100 20] /Resources << /Font << /F1 3 0 R >> >>",
            "BT /F1 10 Tf 2 5 Td (note text) Tj ET");
        b.add(fmt::format(
            "<< /Type /Annot /Subtype /FreeText /Rect [72 600 172 620] /F {} /AP << /N 5 0 R >> >>", flags));
      });
}

TEST(PageText, AnnotationAppearancesFollowThePageAndHiddenOnesAreSkipped) {
  EXPECT_EQ(text_of(annotated_pdf(0)), "page body\nnote text\n");
  EXPECT_EQ(text_of(annotated_pdf(2)), "page body\n");
  EXPECT_EQ(text_of(annotated_pdf(32)), "page body\n");
  DocumentContext show;
  show.visibility_overrides =
      std::make_shared<const VisibilityOverrides>(VisibilityOverrides{{ObjectRef{6, 0}, true}});
  EXPECT_EQ(text_of(annotated_pdf(2), 0, show), "page body\nnote text\n");
  DocumentContext widgets;
  widgets.widgets_only = true;
  EXPECT_EQ(text_of(annotated_pdf(0), 0, widgets), "page body\n");
}

TEST(PageText, StrokedTextAfterFilledTextOfTheSameLengthIsKept) {
  // The second text object is drawn as an outline only; it must not be taken for the stroke
  // pass of the first. (Memory checkers keep freed blocks from being reused, so this shows
  // only in builds without them.)
  EXPECT_EQ(text_of(make_pdf({PageSpec{"BT /F1 10 Tf 72 700 Td (Hello) Tj ET\n"
                                       "BT 1 Tr /F1 10 Tf 72 680 Td (World) Tj ET\n"
                                       "BT 2 Tr /F1 10 Tf 72 660 Td (Twice) Tj ET\n"}})),
            "Hello\nWorld\nTwice\n");
}

// Forms nested deeper than the interpreter will follow: it gives up part way through the page.
std::string deeply_nested_forms_pdf(int depth) {
  return make_pdf(
      {PageSpec{lines_at({{72, 700, "drawn before"}}) + "/X0 Do\n", "/Annots [6 0 R]", "0 0 612 792",
                fmt::format("/XObject << /X0 {} 0 R >>", 7 + depth)}},
      [depth](PdfBuilder& b, std::vector<PageSpec>&) {
        b.add_stream(
            "/Type /XObject /Subtype /Form /BBox [0 0 100 20] /Resources << /Font << /F1 3 0 R >> >>",
            "BT /F1 10 Tf 2 5 Td (note text) Tj ET");
        b.add("<< /Type /Annot /Subtype /FreeText /Rect [72 600 172 620] /AP << /N 5 0 R >> >>");
        int below = b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 600 800]", "0 0 1 1 re f");
        for (int i = 0; i < depth; ++i) {
          below = b.add_stream(fmt::format("/Type /XObject /Subtype /Form /BBox [0 0 600 800] "
                                           "/Resources << /XObject << /X {} 0 R >> >>",
                                           below),
                               "/X Do");
        }
      });
}

TEST(PageText, ContentTheInterpreterGivesUpOnKeepsWhatWasDrawnAndWarns) {
  auto doc = quilo::mupdf::Document::open(as_bytes(deeply_nested_forms_pdf(300)));
  ASSERT_TRUE(doc);
  std::vector<std::uint8_t> kinds;
  DocumentContext context;
  context.warning_sink = std::make_shared<const WarningCallback>([&](std::uint8_t k) { kinds.push_back(k); });
  auto t = extract_page_glyphs(**doc, 0, context, {});
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->plain_text(), "drawn before\nnote text\n");
  EXPECT_TRUE(t->warned);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), 2), kinds.end());
}

TEST(PageText, NoRotateAnnotationStaysUprightAtItsTopLeftCornerOnRotatedPages) {
  struct Case {
    int rotate;
    float x0, y0;  // the rectangle's top-left corner (72, 620) in page space
  };
  for (const Case c : {Case{0, 72, 172}, Case{90, 620, 72}, Case{180, 540, 620}, Case{270, 172, 540}}) {
    auto pdf = make_pdf(
        {PageSpec{"", fmt::format("/Rotate {} /Annots [6 0 R]", c.rotate)}},
        [](PdfBuilder& b, std::vector<PageSpec>&) {
          b.add_stream(
              "/Type /XObject /Subtype /Form /BBox [0 0 100 20] /Resources << /Font << /F1 3 0 R >> >>",
              "BT /F1 10 Tf 0 0 Td (up) Tj ET");
          b.add("<< /Type /Annot /Subtype /FreeText /Rect [72 600 172 620] /F 16 /AP << /N 5 0 R >> >>");
        });
    auto t = page_text(pdf);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->plain_text(), "up\n") << c.rotate;
    EXPECT_EQ(t->glyphs[0].heading, (std::array<float, 2>{1, 0})) << c.rotate;
    // The baseline sits 20 units below the corner, the em box 0.8 em above it.
    EXPECT_NEAR(t->glyphs[0].bbox[0], c.x0, 0.01) << c.rotate;
    EXPECT_NEAR(t->glyphs[0].bbox[1], c.y0 + 20 - 8, 0.01) << c.rotate;
  }
}

TEST(PageText, PageBeyondTheDocumentIsAnError) {
  auto doc = quilo::mupdf::Document::open(as_bytes(make_pdf({PageSpec{""}})));
  ASSERT_TRUE(doc);
  auto t = extract_page_glyphs(**doc, 1, {}, {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "the page could not be read");
}

// ---- the reading order on its own

LayoutGlyph glyph(std::string text, float x0, float y0, float x1, float y1) {
  LayoutGlyph g;
  g.text = std::move(text);
  g.bbox = FrameBox{x0, y0, x1, y1};
  return g;
}

TEST(ReadingOrder, RightToLeftLineReadsLettersRightToLeftThenTheNumber) {
  // In position order: 1 2 3, a gap, then four Hebrew letters (alef bet gimel dalet).
  std::vector<LayoutGlyph> g = {glyph("1", 0, 0, 5, 10),        glyph("2", 5, 0, 10, 10),
                                glyph("3", 10, 0, 15, 10),      glyph("\u05D0", 25, 0, 30, 10),
                                glyph("\u05D1", 30, 0, 35, 10), glyph("\u05D2", 35, 0, 40, 10),
                                glyph("\u05D3", 40, 0, 45, 10)};
  auto r = build_reading_order(g);
  EXPECT_EQ(r.glyph_order, (std::vector<std::uint64_t>{6, 5, 4, 3, 0, 1, 2}));
  EXPECT_EQ(r.space_before, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0, 0}));
}

TEST(ReadingOrder, WordSpaceThresholdFollowsTheLinesOwnGaps) {
  // Gaps 1, 1, 1, 1, 4 at size 10: the threshold is 2.5, so only the 4-unit gap is a space.
  std::vector<LayoutGlyph> g;
  float x = 0;
  const float gaps[] = {1, 1, 1, 1, 4};
  for (int i = 0; i < 6; ++i) {
    g.push_back(glyph(std::string(1, static_cast<char>('a' + i)), x, 0, x + 5, 10));
    if (i < 5) x += 5 + gaps[i];
  }
  auto r = build_reading_order(g);
  EXPECT_EQ(r.space_before, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 1}));
}

TEST(ReadingOrder, StackedIdenticalLinesAreFlaggedFromFourOn) {
  auto make = [](int count, float gap_after_second) {
    std::vector<TextLine> lines;
    float y = 0;
    for (int i = 0; i < count; ++i) {
      TextLine l;
      l.first = 8 * static_cast<std::uint64_t>(i);
      l.end = l.first + 8;
      l.x0 = 0;
      l.x1 = 80;
      l.y0 = y;
      l.y1 = y + 10;
      l.size = 10;
      lines.push_back(l);
      y += 10 + (i == 1 ? gap_after_second : 0);
    }
    flag_stacked_lines(lines);
    int stacked = 0;
    for (const auto& l : lines) stacked += l.stacked;
    return stacked;
  };
  EXPECT_EQ(make(4, 0), 4);
  EXPECT_EQ(make(3, 0), 0);
  EXPECT_EQ(make(4, 1), 0);
}

TEST(ReadingOrder, MergeRunRefusesTurnedGlyphsAndRaisedScripts) {
  TextGlyph a;
  a.quad = {0, 10, 5, 10, 5, 0, 0, 0};
  a.bbox = {0, 0, 5, 10};
  TextGlyph b = a;
  for (int k = 0; k < 8; k += 2) b.quad[k] += 5;
  std::vector<TextGlyph> run = {a, b};
  auto merged = merge_run(run, 0, 2, "ab");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->text, "ab");
  EXPECT_EQ(merged->bbox, (std::array<float, 4>{0, 0, 10, 10}));
  run[1].direction = {-1, 0};
  EXPECT_FALSE(merge_run(run, 0, 2, "ab"));
  run[1] = b;
  for (int k = 1; k < 8; k += 2) run[1].quad[k] -= 10.5f;  // spread 20.5 > 2 × 10
  EXPECT_FALSE(merge_run(run, 0, 2, "ab"));
  EXPECT_FALSE(merge_run(run, 0, 0, "x"));
}

}  // namespace
}  // namespace tarvel::render
