// Page lines to segments: the body size, the title and front matter of the first page,
// headings carried from page to page, captions gathered after the body, and paragraphs.

#include <gtest/gtest.h>

#include "quilo/ingest/pdf/layout.hpp"

namespace quilo::ingest {
namespace {

// Lines are laid out down the page, each `size` high, with `gap` points before the next.
struct PageWriter {
  PageLines page{{}, 612, 792, true};
  float y = 72;
  PageWriter& add(std::string text, float size = 10, bool bold = false, float gap = 2, float x0 = 72,
                  float x1 = 540) {
    page.lines.push_back(TextLine{std::move(text), x0, x1, y, y + size, size, bold});
    y += size + gap;
    return *this;
  }
  PageWriter& skip(float points) {
    y += points;
    return *this;
  }
};

TEST(BodySize, MostCharactersWinAndSmallerSizeBreaksTies) {
  struct Case {
    std::vector<std::pair<std::string, float>> lines;
    float body;
  };
  for (const Case& k : {
           Case{{}, 10},
           Case{{{"no sizes at all", 0}}, 10},
           Case{{{"most of the text is here", 9.74f}, {"Title", 17}}, 9.5f},
           Case{{{"abcd", 12}, {"efgh", 11}}, 11},
           Case{{{"abcd", 10.25f}, {"ef", 10.2f}}, 10.5f},
       }) {
    PageWriter w;
    for (const auto& [text, size] : k.lines) w.add(text, size);
    EXPECT_FLOAT_EQ(body_font_size({w.page}), k.body);
  }
}

TEST(Layout, TitleAndFrontMatterAreNotHeadingsButSectionsAre) {
  PageWriter p1;
  p1.add("A Study of Everything", 17)
      .add("Ada Author", 12)
      .add("University of Examples", 12)
      .skip(12)
      .add("Abstract", 10, true)
      .add("We study everything at once.", 10)
      .skip(12)
      .add("Motivation and Scope", 12)
      .add("Body text about the motivation.", 10)
      .add("More body text follows here.", 10);
  PageWriter p2;
  p2.add("The body goes on from the first page.", 10).skip(12).add("Results", 10).add("It worked.", 10);
  PageWriter p3;
  p3.add("More results on page three.", 10);
  auto segments = layout_pdf_text({p1.page, p2.page, p3.page});
  ASSERT_EQ(segments.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(segments[i].kind, core::SegmentKind::Page);
    EXPECT_EQ(segments[i].page, static_cast<std::int64_t>(i) + 1);
    EXPECT_FALSE(segments[i].start_ms || segments[i].end_ms || segments[i].anchor);
  }
  // The page heading is the heading in force at its first line after the title: none yet.
  EXPECT_EQ(segments[0].heading, std::nullopt);
  EXPECT_EQ(segments[0].text,
            "A Study of Everything Ada Author University of Examples\n\n"
            "Abstract\n\n"
            "We study everything at once.\n\n"
            "Motivation and Scope\n\n"
            "Body text about the motivation. More body text follows here.");
  EXPECT_EQ(segments[1].heading, "Motivation and Scope");
  EXPECT_EQ(segments[1].text, "The body goes on from the first page.\n\nResults\n\nIt worked.");
  EXPECT_EQ(segments[2].heading, "Results");
}

TEST(Layout, APageBeginningWithAHeadingTakesIt) {
  PageWriter p1;
  p1.add("Introduction").add("Text.");
  PageWriter p2;
  // A bold numbered heading; its kept text has its spaces collapsed and no final full stop.
  p2.add("2.  Related Work.", 10, true).add("Text.");
  auto segments = layout_pdf_text({p1.page, p2.page});
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].heading, "Introduction");
  EXPECT_EQ(segments[1].heading, "2. Related Work");
}

TEST(Layout, OcrPagesTakeOnlySectionNamesAsHeadings) {
  PageWriter p;
  p.add("Methods", 10).add("Text of the method.", 10).skip(12).add("Larger Line", 14).add("Text.", 10);
  p.page.from_text_layer = false;
  auto segments =
      layout_pdf_text({PageLines{{TextLine{"x", 0, 0, 1, 1, 10, false}}, 612, 792, true}, p.page});
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1].heading, "Methods");
  EXPECT_EQ(segments[1].text, "Methods\n\nText of the method.\n\nLarger Line Text.");
}

TEST(Layout, CaptionsGoAfterTheBody) {
  PageWriter p;
  p.add("Introduction")
      .add("Figure 3 shows the results of the first run.")
      .skip(40)
      .add("Figure 3: The results of the", 9, false, 1)
      .add("first run, shown as a chart", 9, false, 1)
      .add("with three series.", 9, false, 12)
      .add("Body text continues after the figure.")
      .add("Table 1. Counts", 9, false, 1)
      .add("Set in another size", 10, false, 1);
  auto segments =
      layout_pdf_text({PageLines{{TextLine{"x", 0, 0, 1, 1, 10, false}}, 612, 792, true}, p.page});
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1].text,
            "Introduction\n\n"
            "Figure 3 shows the results of the first run.\n\n"
            "Body text continues after the figure.\n\n"
            "Set in another size\n\n"
            "Figure 3: The results of the first run, shown as a chart with three series.\n\n"
            "Table 1. Counts");
}

TEST(Layout, CaptionsStopAtEightLines) {
  PageWriter p;
  p.add("Figure 1: line 1", 9, false, 1);
  for (int i = 2; i <= 9; ++i) p.add("line " + std::to_string(i), 9, false, 1);
  auto segments =
      layout_pdf_text({PageLines{{TextLine{"x", 0, 0, 1, 1, 10, false}}, 612, 792, true}, p.page});
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1].text, "line 9\n\nFigure 1: line 1 line 2 line 3 line 4 line 5 line 6 line 7 line 8");
}

TEST(Layout, ColumnTopsContinueTheParagraphUnlessASentenceEnded) {
  for (const char* last : {"the left column ends", "the left column ends.", "a question?", "a list:"}) {
    PageLines page{{}, 612, 792, true};
    page.lines.push_back(TextLine{"Text at the foot of", 72, 290, 700, 710, 10, false});
    page.lines.push_back(TextLine{last, 72, 290, 712, 722, 10, false});
    page.lines.push_back(TextLine{"continues at the top", 322, 540, 100, 110, 10, false});
    auto segments =
        layout_pdf_text({PageLines{{TextLine{"x", 0, 0, 1, 1, 10, false}}, 612, 792, true}, page});
    ASSERT_EQ(segments.size(), 2u);
    const std::string_view l(last);
    const bool ended = l.ends_with('.') || l.ends_with('?') || l.ends_with(':');
    EXPECT_EQ(segments[1].text,
              std::string("Text at the foot of ") + last + (ended ? "\n\n" : " ") + "continues at the top");
  }
}

TEST(Layout, ParagraphBreaksAtWideGapsAndJoinsHyphens) {
  PageWriter p;
  p.add("The first para-")
      .add("graph runs on.", 10, false, 8.1f)
      .add("A second one.", 10, false, 7.9f)
      .add("Same.");
  auto segments =
      layout_pdf_text({PageLines{{TextLine{"x", 0, 0, 1, 1, 10, false}}, 612, 792, true}, p.page});
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1].text, "The first paragraph runs on.\n\nA second one. Same.");
}

TEST(Layout, EmptyPagesGiveNoSegmentAndKeepTheNumbering) {
  PageWriter p1, p3;
  p1.add("First page.");
  p3.add("Third page.");
  PageLines blank{{TextLine{"  ", 0, 0, 1, 1, 10, false}}, 612, 792, true};
  auto segments = layout_pdf_text({p1.page, PageLines{{}, 612, 792, true}, p3.page, blank});
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].page, 1);
  EXPECT_EQ(segments[1].page, 3);
  EXPECT_EQ(segments[1].text, "Third page.");
  EXPECT_TRUE(layout_pdf_text({}).empty());
}

}  // namespace
}  // namespace quilo::ingest
