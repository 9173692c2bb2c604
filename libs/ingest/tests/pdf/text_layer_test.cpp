// Reading a page's text layer into lines: the spacing and line-break rules on characters placed
// on purpose, and the reader over the engine on real TeX pages and small written pages.

#include <gtest/gtest.h>

#include <fstream>
#include <numbers>

#include "pdf_builder.hpp"
#include "quilo/ingest/pdf/text_layer.hpp"
#include "tools.hpp"
#include "word_similarity.hpp"

namespace quilo::ingest::testing {
namespace {

constexpr float kHeight = 800;

struct FakeChar {
  std::uint32_t c = 0;
  int generated = 0;
  std::optional<CharBox> box;
  float angle = 0;
  double font_size = 10;
  std::optional<float> d = 1.0f;
  int weight = 400;
  std::string font = "Times-Roman";
};

class FakeCharacters final : public PageCharacters {
 public:
  std::vector<FakeChar> chars;
  mutable int font_questions = 0;

  int count() const override { return static_cast<int>(chars.size()); }
  std::uint32_t unicode(int i) const override { return at(i).c; }
  int generated(int i) const override { return at(i).generated; }
  std::optional<CharBox> loose_box(int i) const override { return at(i).box; }
  float angle(int i) const override { return at(i).angle; }
  double font_size(int i) const override { return at(i).font_size; }
  std::optional<float> matrix_d(int i) const override { return at(i).d; }
  int font_weight(int i) const override {
    ++font_questions;
    return at(i).weight;
  }
  std::string font_name(int i) const override { return at(i).font; }

  // A glyph of size 10 whose box runs from x to x + w, on the baseline y (PDF space, y upward).
  FakeChar& glyph(char32_t c, float x, float y = 700, float w = 5) {
    FakeChar f;
    f.c = c;
    f.box = CharBox{x, y + 8, x + w, y - 2};
    chars.push_back(f);
    return chars.back();
  }
  // The characters of a word, one after the other from x; returns the right edge.
  float word(std::string_view text, float x, float y = 700) {
    for (char c : text) {
      glyph(static_cast<unsigned char>(c), x, y);
      x += 5;
    }
    return x;
  }
  void generated_char(char32_t c) {
    FakeChar f;
    f.c = c;
    f.generated = 1;
    chars.push_back(f);
  }

 private:
  const FakeChar& at(int i) const { return chars.at(static_cast<std::size_t>(i)); }
};

std::vector<std::string> texts(const PageText& page) {
  std::vector<std::string> out;
  for (const TextLine& l : page.lines) out.push_back(l.text);
  return out;
}

TEST(PageTextReading, EmptyPageHasNoLines) {
  FakeCharacters chars;
  const PageText page = read_page_characters(chars, 600, kHeight);
  EXPECT_TRUE(page.lines.empty());
  EXPECT_EQ(page.rotated_text, "");
  EXPECT_EQ(page.visible_chars, 0u);
  EXPECT_EQ(page.width, 600);
  EXPECT_EQ(page.height, kHeight);
}

// Two glyphs of size 10: "a" from 100 to 105, then "b" placed as each case says.
struct SpacingCase {
  const char* name;
  float b_x;
  float b_baseline;
  bool generated_space;
  bool own_space;
  std::vector<std::string> lines;
};

class Spacing : public ::testing::TestWithParam<SpacingCase> {};

TEST_P(Spacing, JoinsSpacesOrBreaksLines) {
  const SpacingCase& k = GetParam();
  FakeCharacters chars;
  chars.glyph('a', 100);
  if (k.generated_space) chars.generated_char(' ');
  if (k.own_space) chars.glyph(' ', 105, 700, 0.5f);
  chars.glyph('b', k.b_x, k.b_baseline);
  const PageText page = read_page_characters(chars, 600, kHeight);
  EXPECT_EQ(texts(page), k.lines);
  EXPECT_EQ(page.visible_chars, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Spacing,
    ::testing::Values(SpacingCase{"touching", 105.5f, 700, false, false, {"ab"}},
                      SpacingCase{"engine_space_in_narrow_gap", 105.5f, 700, true, false, {"a b"}},
                      SpacingCase{"own_space_in_narrow_gap", 105.5f, 700, false, true, {"a b"}},
                      SpacingCase{"gap_over_a_fifth", 107.5f, 700, false, false, {"a b"}},
                      SpacingCase{"gap_at_a_fifth", 107.0f, 700, false, false, {"ab"}},
                      SpacingCase{"next_column_same_baseline", 115.5f, 700, false, false, {"a", "b"}},
                      SpacingCase{"far_to_the_left", 80.0f, 700, false, false, {"a", "b"}},
                      SpacingCase{"half_a_size_lower", 105.5f, 695, false, false, {"a", "b"}},
                      SpacingCase{"a_little_lower", 105.5f, 696, false, false, {"ab"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PageTextReading, LineBoxIsInTopDownPointsAndSizeIsTheMedian) {
  FakeCharacters chars;
  float x = 100;
  for (double size : {8.0, 12.0, 10.0, 12.0}) {
    chars.glyph('x', x).font_size = size;
    x += 5;
  }
  const PageText page = read_page_characters(chars, 600, kHeight);
  ASSERT_EQ(page.lines.size(), 1u);
  const TextLine& l = page.lines[0];
  EXPECT_EQ(l.text, "xxxx");
  EXPECT_FLOAT_EQ(l.x0, 100);
  EXPECT_FLOAT_EQ(l.x1, 120);
  EXPECT_FLOAT_EQ(l.y0, kHeight - 708);
  EXPECT_FLOAT_EQ(l.y1, kHeight - 698);
  // Sorted 8, 10, 12, 12: the upper of the two middle values.
  EXPECT_FLOAT_EQ(l.size, 12);
}

TEST(PageTextReading, TinyScaledSizesComeFromTheBoxes) {
  struct Case {
    double font_size;
    std::optional<float> d;
    float box_height;
    float size;
  };
  for (const Case& k : {Case{1, 1.0f, 10, 10}, Case{10, 0.1f, 6, 6}, Case{10, std::nullopt, 7, 7},
                        Case{1, 1.0f, 0.25f, 1}, Case{4, 0.5f, 9, 2}}) {
    FakeCharacters chars;
    FakeChar& f = chars.glyph('m', 100);
    f.font_size = k.font_size;
    f.d = k.d;
    f.box = CharBox{100, 700 + k.box_height, 105, 700};
    const PageText page = read_page_characters(chars, 600, kHeight);
    ASSERT_EQ(page.lines.size(), 1u);
    EXPECT_FLOAT_EQ(page.lines[0].size, k.size) << k.font_size << " x " << k.d.value_or(-1);
  }
}

TEST(PageTextReading, RotatedCharactersGoApartWithTheirSpaces) {
  FakeCharacters chars;
  chars.word("Body", 100);
  const float quarter = std::numbers::pi_v<float> / 2;
  for (char c : std::string_view("TOP")) chars.glyph(static_cast<unsigned char>(c), 20, 300).angle = quarter;
  chars.generated_char(' ');
  for (char c : std::string_view("SECRET"))
    chars.glyph(static_cast<unsigned char>(c), 20, 340).angle = quarter;
  // Slightly tilted (5 degrees either way) is still horizontal; an unreadable angle counts as 0.
  chars.glyph('x', 200).angle = 5 / 57.29578f;
  chars.glyph('y', 205).angle = 355 / 57.29578f;
  chars.glyph('z', 210).angle = -1;
  const PageText page = read_page_characters(chars, 600, kHeight);
  EXPECT_EQ(page.rotated_text, "TOP SECRET");
  EXPECT_EQ(texts(page), (std::vector<std::string>{"Body", "xyz"}));
  EXPECT_EQ(page.visible_chars, 7u);
}

TEST(PageTextReading, EngineLineEndsBreakLinesAndEmptyLinesVanish) {
  FakeCharacters chars;
  chars.word("one", 100);
  chars.generated_char('\r');
  chars.generated_char('\n');
  chars.generated_char('\r');
  chars.generated_char('\n');
  // Right after, on the same baseline: only the line end separates them.
  chars.word("two", 115);
  chars.glyph('\n', 0, 0);
  chars.word("three", 130);
  const PageText page = read_page_characters(chars, 600, kHeight);
  EXPECT_EQ(texts(page), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(PageTextReading, UnreadableCharactersAreSkipped) {
  FakeCharacters chars;
  chars.glyph('a', 100);
  chars.glyph(0xD800, 105);           // a lone surrogate
  chars.glyph(0x110000, 105);         // past Unicode
  chars.glyph(0, 105);                // the engine's failure answer
  chars.glyph('?', 105).box.reset();  // no box
  chars.glyph('b', 105);
  chars.generated_char('-');  // generated, but not a space
  chars.glyph('c', 110);
  const PageText page = read_page_characters(chars, 600, kHeight);
  EXPECT_EQ(texts(page), (std::vector<std::string>{"abc"}));
  EXPECT_EQ(page.visible_chars, 3u);
}

TEST(PageTextReading, BoldComesFromTheLinesFirstCharacterAlone) {
  FakeCharacters chars;
  FakeChar& first = chars.glyph('B', 100);
  first.weight = 700;
  chars.glyph('o', 105);
  chars.glyph('x', 300, 650).font = "CMR10";
  FakeChar& heavy = chars.glyph('y', 305, 650);
  heavy.font = "CMBX10";
  const PageText page = read_page_characters(chars, 600, kHeight);
  ASSERT_EQ(page.lines.size(), 2u);
  EXPECT_TRUE(page.lines[0].bold);
  EXPECT_FALSE(page.lines[1].bold);
  // The font is asked about once per line.
  EXPECT_EQ(chars.font_questions, 2);
}

TEST(BoldFont, ByWeightOrByName) {
  struct Case {
    int weight;
    const char* name;
    bool bold;
  };
  for (const Case& k :
       {Case{700, "Times-Roman", true}, Case{600, "", true}, Case{599, "Times-Roman", false},
        Case{400, "ABCDEF+CMBX12", true}, Case{-1, "NimbusSans-Bold", true},
        Case{400, "Helvetica-BlackOblique", true}, Case{400, "Arial,Bd", true}, Case{400, "Futura-Bd", true},
        Case{400, "SourceSans-Semibold", true}, Case{400, "Gill-HEAVY", true},
        Case{400, "Times-Roman", false}, Case{-1, "", false}, Case{400, "CMR10", false}}) {
    EXPECT_EQ(is_bold_font(k.weight, k.name), k.bold) << k.weight << " " << k.name;
  }
}

// The engine's text of real TeX pages, read into lines, against MuPDF's own text output.
TEST(PageTextReading, RealPagesReadAsMuPdfReadsThem) {
  const PdfiumEngine& e = engine();
  (void)e;
  for (auto [file, page_number] : {std::pair{"alltt.pdf", 1}, std::pair{"ifthen.pdf", 2}}) {
    const fs::path pdf = texlive_doc(file);
    auto doc = open_pdfium_document(pdf);
    ASSERT_TRUE(doc) << doc.error().display();
    auto page = load_pdf_page(*doc, static_cast<std::uint32_t>(page_number - 1));
    ASSERT_TRUE(page) << page.error().display();
    auto text = read_page_text(*page);
    ASSERT_TRUE(text) << text.error().display();
    std::string ours;
    for (const TextLine& l : text->lines) {
      EXPECT_FALSE(l.text.empty());
      EXPECT_LE(l.x0, l.x1);
      EXPECT_LE(l.y0, l.y1);
      EXPECT_GE(l.y0, 0);
      EXPECT_LE(l.y1, text->height);
      ours += l.text + "\n";
    }
    const fs::path out = scratch_dir() / "page.txt";
    ASSERT_EQ(run_program({"mutool", "draw", "-q", "-F", "txt", "-o", out.string(), pdf.string(),
                           std::to_string(page_number)}),
              0);
    std::ifstream in(out);
    const std::string reference((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_GT(word_similarity(ours, reference), 0.97) << file;
    EXPECT_GT(text->visible_chars, 1000u);
  }
}

TEST(PageTextReading, WrittenPageWithStampAndBoldFont) {
  engine();
  PageSpec page;
  page.resources =
      "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> "
      "/F2 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >> >> >>";
  page.content =
      "BT /F2 14 Tf 72 700 Td (Results) Tj ET "
      "BT /F1 10 Tf 72 680 Td (Plain text here) Tj ET "
      "BT /F1 10 Tf 0 1 -1 0 30 300 Tm (DRAFT COPY) Tj ET";
  const fs::path file = scratch_dir() / "stamp.pdf";
  write_file(file, pages_pdf({page}));
  auto doc = open_pdfium_document(file);
  ASSERT_TRUE(doc) << doc.error().display();
  auto loaded = load_pdf_page(*doc, 0);
  ASSERT_TRUE(loaded);
  auto text = read_page_text(*loaded);
  ASSERT_TRUE(text) << text.error().display();
  ASSERT_EQ(text->lines.size(), 2u);
  EXPECT_EQ(text->lines[0].text, "Results");
  EXPECT_TRUE(text->lines[0].bold);
  EXPECT_NEAR(text->lines[0].size, 14, 0.01);
  EXPECT_EQ(text->lines[1].text, "Plain text here");
  EXPECT_FALSE(text->lines[1].bold);
  EXPECT_NEAR(text->lines[1].size, 10, 0.01);
  EXPECT_EQ(text->rotated_text, "DRAFT COPY");
  EXPECT_EQ(text->visible_chars, 20u);
  EXPECT_FLOAT_EQ(text->width, 612);
  EXPECT_FLOAT_EQ(text->height, 792);
}

}  // namespace
}  // namespace quilo::ingest::testing
