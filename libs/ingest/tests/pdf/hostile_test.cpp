// Hostile pages end cleanly and soon: the page that passes the engine's bounds fails to load
// (or draws without what passes them), and the document's other pages still work.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "pdf_builder.hpp"
#include "tools.hpp"

namespace quilo::ingest::testing {
namespace {

using Clock = std::chrono::steady_clock;

enum class Outcome { fails, loads };

struct Hostile {
  const char* name;
  std::function<std::string()> pdf;  // the hostile page first, then an ordinary one
  Outcome outcome;
};

std::string with_ordinary_page(std::function<PageSpec(PdfBuilder&)> hostile) {
  return pages_pdf_with([&](PdfBuilder& b) {
    return std::vector<PageSpec>{hostile(b), text_page("ordinary")};
  });
}

// Content that decodes to three gigabytes of spaces.
std::string content_bomb() {
  return with_ordinary_page([](PdfBuilder& b) {
    PageSpec page;
    page.contents = b.add_stream("/Filter /FlateDecode", deflate_repeated(' ', 3ull << 30));
    return page;
  });
}

// A form that decodes to three gigabytes, drawn from an ordinary-looking page.
std::string form_content_bomb() {
  return with_ordinary_page([](PdfBuilder& b) {
    const int form = b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Filter /FlateDecode",
                                  deflate_repeated('\n', 3ull << 30));
    PageSpec page;
    page.content = "/Fm Do";
    page.resources = "<< /XObject << /Fm " + std::to_string(form) + " 0 R >> >>";
    return page;
  });
}

// Each form draws the next ten times, nine deep: a billion forms.
std::string form_fan_out() {
  return with_ordinary_page([](PdfBuilder& b) {
    int next = b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 10 10]", "0 0 1 1 re f");
    for (int level = 0; level < 9; ++level) {
      std::string content;
      for (int i = 0; i < 10; ++i) content += "/F Do ";
      next = b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /F " +
                              std::to_string(next) + " 0 R >> >>",
                          content);
    }
    PageSpec page;
    page.content = "/F Do";
    page.resources = "<< /XObject << /F " + std::to_string(next) + " 0 R >> >>";
    return page;
  });
}

// Two hundred forms, each inside the one before: the deep ones are left out, the page draws.
std::string deep_forms() {
  return with_ordinary_page([](PdfBuilder& b) {
    int next = b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 600 800]", "0 0 1 rg 0 0 5 5 re f");
    for (int level = 0; level < 200; ++level)
      next = b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 600 800] /Resources << /XObject << /F " +
                              std::to_string(next) + " 0 R >> >>",
                          "/F Do");
    PageSpec page;
    page.content = "/F Do";
    page.resources = "<< /XObject << /F " + std::to_string(next) + " 0 R >> >>";
    return page;
  });
}

// One text string of sixteen million bytes.
std::string glyph_flood() {
  return with_ordinary_page([](PdfBuilder&) {
    PageSpec page = text_page("");
    page.content = "BT /F1 1 Tf 0 0 Td (" + std::string(16u << 20, 'a') + ") Tj ET";
    page.deflated = true;
    return page;
  });
}

// An image that claims 1.6 billion pixels, from a megabyte of data.
std::string giant_image() {
  return with_ordinary_page([](PdfBuilder& b) {
    const int image = b.add_stream(
        "/Type /XObject /Subtype /Image /Width 40000 /Height 40000 /ColorSpace "
        "/DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
        deflate_repeated('\0', 1u << 20));
    PageSpec page;
    page.content = "q 500 0 0 500 50 50 cm /Im Do Q";
    page.resources = "<< /XObject << /Im " + std::to_string(image) + " 0 R >> >>";
    return page;
  });
}

// Five million graphics states saved and never restored.
std::string save_flood() {
  return with_ordinary_page([](PdfBuilder&) {
    PageSpec page;
    std::string content;
    content.reserve(10u << 20);
    for (int i = 0; i < 5'000'000; ++i) content += "q\n";
    page.content = content;
    page.deflated = true;
    return page;
  });
}

// A Type 3 font whose glyph shows text in the same font.
std::string recursive_type3() {
  return with_ordinary_page([](PdfBuilder& b) {
    const int font = b.reserve();
    const int glyph = b.add_stream("", "1000 0 0 0 750 750 d1 BT /T3 1 Tf (a) Tj ET 0 0 750 750 re f");
    b.put(font,
          "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 750 750] /FontMatrix [0.001 0 0 0.001 0 0] "
          "/CharProcs << /a " +
              std::to_string(glyph) +
              " 0 R >> /Encoding << /Differences [97 /a] >> "
              "/FirstChar 97 /LastChar 97 /Widths [1000] /Resources << /Font << /T3 " +
              std::to_string(font) + " 0 R >> >> >>");
    PageSpec page;
    page.content = "BT /T3 24 Tf 72 700 Td (aaa) Tj ET";
    page.resources = "<< /Font << /T3 " + std::to_string(font) + " 0 R >> >>";
    return page;
  });
}

// A tiling pattern that paints with itself, and a form that draws itself.
std::string recursive_pattern_and_form() {
  return with_ordinary_page([](PdfBuilder& b) {
    const int pattern = b.reserve();
    b.put_stream(pattern,
                 "/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 "
                 "/YStep 10 /Resources << /Pattern << /P " +
                     std::to_string(pattern) + " 0 R >> >>",
                 "/Pattern cs /P scn 0 0 10 10 re f");
    const int form = b.reserve();
    b.put_stream(form,
                 "/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /F " +
                     std::to_string(form) + " 0 R >> >>",
                 "/F Do 0 0 5 5 re f");
    PageSpec page;
    page.content = "/Pattern cs /P scn 0 0 300 300 re f /F Do";
    page.resources = "<< /Pattern << /P " + std::to_string(pattern) + " 0 R >> /XObject << /F " +
                     std::to_string(form) + " 0 R >> >>";
    return page;
  });
}

class HostilePages : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostilePages, EndCleanlyAndSoon) {
  engine();
  const fs::path pdf = scratch_dir() / "hostile.pdf";
  write_file(pdf, GetParam().pdf());
  auto doc = open_pdfium_document(pdf);
  ASSERT_TRUE(doc) << doc.error().display();
  const auto start = Clock::now();
  auto page = load_pdf_page(*doc, 0);
  if (GetParam().outcome == Outcome::fails) {
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().display().starts_with("invalid input: page 1 can't be read: "))
        << page.error().display();
  } else {
    ASSERT_TRUE(page) << page.error().display();
    auto image = render_page_bitmap(*page, 1);
    EXPECT_TRUE(image) << image.error().display();
    FPDF_TEXTPAGE text = engine().call(&PdfiumApi::FPDFText_LoadPage, page->handle());
    if (text != nullptr) engine().call(&PdfiumApi::FPDFText_ClosePage, text);
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  // The rest of the document is unharmed.
  auto ordinary = load_pdf_page(*doc, 1);
  ASSERT_TRUE(ordinary) << ordinary.error().display();
  auto image = render_page_bitmap(*ordinary, 0.5f);
  ASSERT_TRUE(image);
  EXPECT_GT(ink(*image), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostilePages,
                         ::testing::Values(Hostile{"ContentBomb", content_bomb, Outcome::fails},
                                           Hostile{"FormContentBomb", form_content_bomb, Outcome::fails},
                                           Hostile{"FormFanOut", form_fan_out, Outcome::fails},
                                           Hostile{"DeepForms", deep_forms, Outcome::loads},
                                           Hostile{"GlyphFlood", glyph_flood, Outcome::fails},
                                           Hostile{"GiantImage", giant_image, Outcome::loads},
                                           Hostile{"SaveFlood", save_flood, Outcome::fails},
                                           Hostile{"RecursiveType3", recursive_type3, Outcome::loads},
                                           Hostile{"RecursivePatternAndForm", recursive_pattern_and_form,
                                                   Outcome::loads}),
                         [](const auto& info) { return std::string(info.param.name); });

// The deep forms that were left out are not listed either; the giant image is listed with its
// size but gives no pixels.
TEST(HostilePageObjects, WhatPassesTheBoundsIsListedButNotDrawn) {
  const PdfiumEngine& e = engine();
  const fs::path pdf = scratch_dir() / "objects.pdf";
  write_file(pdf, deep_forms());
  auto doc = open_pdfium_document(pdf);
  ASSERT_TRUE(doc);
  auto page = doc->load_page(0);
  ASSERT_TRUE(page);
  int depth = 0;
  FPDF_PAGEOBJECT form = e.call(&PdfiumApi::FPDFPage_GetObject, page->handle(), 0);
  while (form != nullptr && e.call(&PdfiumApi::FPDFPageObj_GetType, form) == FPDF_PAGEOBJ_FORM) {
    ++depth;
    form = e.call(&PdfiumApi::FPDFFormObj_GetObject, form, 0ul);
  }
  EXPECT_EQ(depth, 32);

  write_file(pdf, giant_image());
  auto giant = open_pdfium_document(pdf);
  ASSERT_TRUE(giant);
  auto giant_page = giant->load_page(0);
  ASSERT_TRUE(giant_page);
  FPDF_PAGEOBJECT image = e.call(&PdfiumApi::FPDFPage_GetObject, giant_page->handle(), 0);
  FPDF_IMAGEOBJ_METADATA m{};
  ASSERT_TRUE(e.call(&PdfiumApi::FPDFImageObj_GetImageMetadata, image, giant_page->handle(), &m));
  EXPECT_EQ(m.width, 40000u);
  EXPECT_EQ(e.call(&PdfiumApi::FPDFImageObj_GetBitmap, image), nullptr);
  EXPECT_EQ(e.call(&PdfiumApi::FPDFImageObj_GetRenderedBitmap, giant->handle(), giant_page->handle(), image),
            nullptr);
}

}  // namespace
}  // namespace quilo::ingest::testing
