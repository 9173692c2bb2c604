// The engine's text pages against MuPDF's own text extraction (`mutool convert -F stext`) on real
// TeX pages, and on small pages whose text is placed on purpose.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "pdf_builder.hpp"
#include "tools.hpp"

namespace quilo::ingest::testing {
namespace {

struct EngineChar {
  unsigned int c = 0;
  int generated = -1;
  FS_RECTF box{};
  float angle = 0;
  double size = 0;
  FS_MATRIX matrix{};
  int weight = -1;
  std::string font;
  int flags = 0;
};

struct EngineText {
  std::vector<EngineChar> chars;
  float width = 0, height = 0;
  std::u16string bounded;
};

EngineText read_text(const PdfiumDocument& doc, int index) {
  const PdfiumEngine& e = engine();
  EngineText out;
  auto page = doc.load_page(index);
  EXPECT_TRUE(page) << (page ? "" : page.error());
  if (!page) return out;
  out.width = page->width();
  out.height = page->height();
  FPDF_TEXTPAGE text = e.call(&PdfiumApi::FPDFText_LoadPage, page->handle());
  EXPECT_NE(text, nullptr);
  if (text == nullptr) return out;
  const int n = e.call(&PdfiumApi::FPDFText_CountChars, text);
  for (int i = 0; i < n; ++i) {
    EngineChar c;
    c.c = e.call(&PdfiumApi::FPDFText_GetUnicode, text, i);
    c.generated = e.call(&PdfiumApi::FPDFText_IsGenerated, text, i);
    EXPECT_TRUE(e.call(&PdfiumApi::FPDFText_GetLooseCharBox, text, i, &c.box));
    c.angle = e.call(&PdfiumApi::FPDFText_GetCharAngle, text, i);
    c.size = e.call(&PdfiumApi::FPDFText_GetFontSize, text, i);
    EXPECT_TRUE(e.call(&PdfiumApi::FPDFText_GetMatrix, text, i, &c.matrix));
    c.weight = e.call(&PdfiumApi::FPDFText_GetFontWeight, text, i);
    const unsigned long length = e.call(&PdfiumApi::FPDFText_GetFontInfo, text, i, nullptr, 0ul, nullptr);
    if (length > 0) {
      std::string name(length, '\0');
      e.call(&PdfiumApi::FPDFText_GetFontInfo, text, i, name.data(), length, &c.flags);
      name.resize(length - 1);
      c.font = name;
    }
    out.chars.push_back(c);
  }
  EXPECT_EQ(e.call(&PdfiumApi::FPDFText_GetUnicode, text, n), 0u);
  EXPECT_EQ(e.call(&PdfiumApi::FPDFText_IsGenerated, text, -1), -1);
  const int units = e.call(&PdfiumApi::FPDFText_GetBoundedText, text, -1e5, 1e5, 1e5, -1e5, nullptr, 0);
  std::vector<unsigned short> buffer(static_cast<std::size_t>(units) + 1);
  const int written =
      e.call(&PdfiumApi::FPDFText_GetBoundedText, text, -1e5, 1e5, 1e5, -1e5, buffer.data(), units + 1);
  EXPECT_EQ(written, units);
  EXPECT_EQ(buffer[static_cast<std::size_t>(units)], 0);
  out.bounded.assign(buffer.begin(), buffer.begin() + units);
  e.call(&PdfiumApi::FPDFText_ClosePage, text);
  return out;
}

bool line_end(const EngineChar& c) { return c.c == 0x0D || c.c == 0x0A; }

struct TexPage {
  const char* file;
  int page;
};

class TexText : public ::testing::TestWithParam<TexPage> {};

// Every character the structured-text device puts out comes out here in the same order with
// the same box; the spaces that are marked generated are exactly those the device adds (they
// are missing when it is told to add none); a line end separates its lines.
TEST_P(TexText, MatchesTheStructuredTextDevice) {
  const fs::path pdf = texlive_doc(GetParam().file);
  engine();
  auto doc = open_pdfium_document(pdf);
  ASSERT_TRUE(doc) << doc.error().display();
  const EngineText ours = read_text(*doc, GetParam().page - 1);
  const auto all = mutool_chars(pdf, GetParam().page, false);
  const auto own = mutool_chars(pdf, GetParam().page, true);
  ASSERT_FALSE(own.empty());
  ASSERT_GT(all.size(), own.size()) << "the page should have spaces that the device adds";

  std::vector<const EngineChar*> shown, kept;
  int line_ends = 0;
  for (const EngineChar& c : ours.chars) {
    if (line_end(c)) {
      EXPECT_EQ(c.generated, 1);
      ++line_ends;
      continue;
    }
    shown.push_back(&c);
    if (c.generated == 0) kept.push_back(&c);
  }
  ASSERT_EQ(shown.size(), all.size());
  ASSERT_EQ(kept.size(), own.size());
  auto same_box = [&](const EngineChar& c, const ReferenceChar& r) {
    // Ours are in page space (y up), the tool's in the displayed page (y down).
    return std::fabs(c.box.left - r.x0) < 0.02 && std::fabs(c.box.right - r.x1) < 0.02 &&
           std::fabs((ours.height - c.box.top) - r.y0) < 0.02 &&
           std::fabs((ours.height - c.box.bottom) - r.y1) < 0.02;
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(shown[i]->c, static_cast<unsigned int>(all[i].c)) << "character " << i;
    EXPECT_TRUE(same_box(*shown[i], all[i])) << "character " << i << " box " << shown[i]->box.left << " "
                                             << shown[i]->box.top << " vs " << all[i].x0 << " " << all[i].y0;
  }
  for (std::size_t i = 0; i < own.size(); ++i) {
    ASSERT_EQ(kept[i]->c, static_cast<unsigned int>(own[i].c)) << "own character " << i;
    EXPECT_TRUE(same_box(*kept[i], own[i])) << "own character " << i;
    // Size × d is the glyph's size on the page; the font is the tool's, with the subset tag
    // ("ABCDEF+") that the tool leaves out.
    EXPECT_NEAR(kept[i]->size * kept[i]->matrix.d, own[i].size, 0.01) << "own character " << i;
    const std::string& font = kept[i]->font;
    EXPECT_EQ(font.substr(font.find('+') + 1), own[i].font) << "own character " << i;
    EXPECT_NEAR(kept[i]->angle, 0.0f, 1e-4f);
    EXPECT_NEAR(kept[i]->matrix.e, own[i].origin_x, 0.02);
    EXPECT_NEAR(ours.height - kept[i]->matrix.f, own[i].origin_y, 0.02);
  }
  EXPECT_EQ(line_ends, 2 * all.back().line);

  // The whole page's bounded text is every character, line ends included.
  std::u16string expected;
  for (const EngineChar& c : ours.chars) expected.push_back(static_cast<char16_t>(c.c));
  EXPECT_EQ(ours.bounded, expected);
}

INSTANTIATE_TEST_SUITE_P(Pages, TexText,
                         ::testing::Values(TexPage{"alltt.pdf", 1}, TexPage{"clsguide.pdf", 2},
                                           TexPage{"fntguide.pdf", 5}, TexPage{"lppl.pdf", 1}),
                         [](const auto& info) {
                           std::string name = info.param.file;
                           name = name.substr(0, name.find('.'));
                           return name + "_" + std::to_string(info.param.page);
                         });

// TeX's bold faces report a bold weight and the force-bold flag; the text faces do not.
TEST(EngineText, BoldFacesOfTexDocuments) {
  engine();
  auto doc = open_pdfium_document(texlive_doc("clsguide.pdf"));
  ASSERT_TRUE(doc);
  const EngineText text = read_text(*doc, 0);
  bool bold = false, regular = false;
  for (const EngineChar& c : text.chars) {
    if (c.generated != 0) continue;
    if (c.font.find("CMBX") != std::string::npos) {
      bold = true;
      EXPECT_EQ(c.weight, 700) << c.font;
      EXPECT_NE(c.flags & (1 << 18), 0) << c.font;
    }
    if (c.font.find("CMR") != std::string::npos) {
      regular = true;
      EXPECT_EQ(c.weight, 400) << c.font;
    }
  }
  EXPECT_TRUE(bold);
  EXPECT_TRUE(regular);
}

// Angles are those of the baseline in page space; a page turned by /Rotate keeps its text at 0.
TEST(EngineText, AnglesAreThoseOfTheBaselineInPageSpace) {
  engine();
  const std::string font = "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>";
  PageSpec upright{.content = "BT /F1 20 Tf 100 100 Td (Up) Tj ET", .resources = font};
  PageSpec turned{.content = "BT /F1 20 Tf 0 1 -1 0 300 100 Tm (Up) Tj ET", .resources = font};
  PageSpec rotated_page{
      .content = "BT /F1 20 Tf 100 100 Td (Up) Tj ET", .resources = font, .extra = "/Rotate 90"};
  const fs::path pdf = scratch_dir() / "angles.pdf";
  write_file(pdf, pages_pdf({upright, turned, rotated_page}));
  auto doc = open_pdfium_document(pdf);
  ASSERT_TRUE(doc);
  struct Case {
    int page;
    float angle;
  };
  for (const Case& c : {Case{0, 0.0f}, Case{1, std::numbers::pi_v<float> / 2}, Case{2, 0.0f}}) {
    const EngineText text = read_text(*doc, c.page);
    ASSERT_EQ(text.chars.size(), 2u) << "page " << c.page;
    EXPECT_EQ(text.chars[0].c, 'U');
    EXPECT_NEAR(text.chars[0].angle, c.angle, 1e-4) << "page " << c.page;
    EXPECT_NEAR(text.chars[0].size, 20, 1e-3);
  }
  // The rotated page shows its box turned: 792 wide and 612 high.
  const EngineText rotated = read_text(*doc, 2);
  EXPECT_FLOAT_EQ(rotated.width, 792);
  EXPECT_FLOAT_EQ(rotated.height, 612);
  // Boxes stay in page space: the glyph starts at x 100, its baseline at y 100.
  EXPECT_NEAR(rotated.chars[0].box.left, 100, 0.01);
  EXPECT_LT(rotated.chars[0].box.bottom, 100);
  EXPECT_GT(rotated.chars[0].box.top, 110);
}

// A gap wider than a space's worth gets a generated space; text that carries its own spaces
// gets none; separate lines get a line end.
TEST(EngineText, GeneratedSpacesAndLineEnds) {
  engine();
  const std::string font = "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>";
  PageSpec page{.content =
                    "BT /F1 12 Tf 72 700 Td (ab) Tj 20 0 Td (cd) Tj ET "
                    "BT /F1 12 Tf 72 680 Td (e f) Tj ET",
                .resources = font};
  const fs::path pdf = scratch_dir() / "spaces.pdf";
  write_file(pdf, pages_pdf({page}));
  auto doc = open_pdfium_document(pdf);
  ASSERT_TRUE(doc);
  const EngineText text = read_text(*doc, 0);
  std::string got;
  for (const EngineChar& c : text.chars) {
    got.push_back(static_cast<char>(c.c));
    got.push_back(c.generated == 1 ? '*' : '.');
  }
  EXPECT_EQ(got, "a.b. *c.d.\r*\n*e. .f.");
}

}  // namespace
}  // namespace quilo::ingest::testing
