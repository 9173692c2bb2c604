// The engine layer: opening, page loading, and rendering sizes and pixels, against MuPDF's own
// renderer for the pixels.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "pdf_builder.hpp"
#include "quilo/ingest/meta/step.hpp"
#include "tools.hpp"

namespace quilo::ingest::testing {
namespace {

TEST(RenderSize, KeepsWithinThePixelBudget) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float w, h, scale;
    std::int32_t width, height;
  };
  for (const Case& c : {
           Case{612, 792, 5, 3045, 3941},      // cut to about 4.9757, 345 pixels over by rounding
           Case{612, 792, 2, 1224, 1584},      // within the budget: as asked
           Case{14400, 14400, 1, 3464, 3464},  // a huge page comes down
           Case{612, 792, nan, 3045, 3941},    // no scale: the cut
           Case{0, 792, 2, 0, 1584},           // no width: counts as 1 point for the cut only
           Case{595, 842, 440.0f / 595, 440, 623},
           Case{612, 792, 440.0f / 612, 440, 569},
       }) {
    const RenderSize size = render_size(c.w, c.h, c.scale);
    EXPECT_EQ(size.width, c.width) << c.w << " × " << c.h << " at " << c.scale;
    EXPECT_EQ(size.height, c.height) << c.w << " × " << c.h << " at " << c.scale;
  }
  const RenderSize over = render_size(612, 792, 5);
  EXPECT_EQ(static_cast<std::int64_t>(over.width) * over.height - 12'000'000, 345);
}

TEST(EngineLayer, RendersAtTheBudgetedSizeOnWhite) {
  engine();
  const fs::path pdf = scratch_dir() / "letter.pdf";
  write_file(pdf, pages_pdf({text_page("Hello")}));
  auto doc = open_pdfium_document(pdf);
  ASSERT_TRUE(doc) << doc.error().display();
  auto page = load_pdf_page(*doc, 0);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_FLOAT_EQ(page->width(), 612);
  EXPECT_FLOAT_EQ(page->height(), 792);
  struct Case {
    float scale;
    std::uint32_t width, height;
  };
  for (const Case& c : {Case{5, 3045, 3941}, Case{2, 1224, 1584}, Case{0.25f, 153, 198}}) {
    auto image = render_page_bitmap(*page, c.scale);
    ASSERT_TRUE(image) << image.error().display();
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    ASSERT_EQ(image->pixels.size(), static_cast<std::size_t>(c.width) * c.height * 4);
    // Corners are opaque white, and the text left some ink.
    const std::uint8_t* corner = image->at(c.width - 1, c.height - 1);
    EXPECT_EQ(corner[0], 255);
    EXPECT_EQ(corner[3], 255);
    EXPECT_GT(ink(*image), 0.0);
  }
}

// A page too narrow to give a pixel cannot be rendered: the engine refuses the empty bitmap.
TEST(EngineLayer, PagesWithoutAPixelOfWidthFailToRender) {
  const PdfiumEngine& e = engine();
  EXPECT_EQ(e.call(&PdfiumApi::FPDFBitmap_CreateEx, 0, 1584, FPDFBitmap_BGRA, nullptr, 0), nullptr);
  EXPECT_EQ(e.call(&PdfiumApi::FPDFBitmap_CreateEx, 1224, 0, FPDFBitmap_BGRA, nullptr, 0), nullptr);
  const fs::path pdf = scratch_dir() / "sliver.pdf";
  write_file(pdf, pages_pdf({colour_page(0, 0, 0, 0.4, 792)}));
  auto doc = open_pdfium_document(pdf);
  ASSERT_TRUE(doc);
  auto page = load_pdf_page(*doc, 0);
  ASSERT_TRUE(page);
  EXPECT_NEAR(page->width(), 0.4f, 1e-6);
  auto image = render_page_bitmap(*page, 1);
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().display().starts_with("invalid input: a PDF page could not be rendered: "))
      << image.error().display();
  EXPECT_TRUE(render_page_bitmap(*page, 2));  // 0.8 pixels round to one
}

struct ReferencePage {
  const char* file;
  int page;
  float scale;
};

class AgainstMutool : public ::testing::TestWithParam<ReferencePage> {};

// The same page drawn by the engine and by `mutool draw` at the same resolution differs by no
// more than antialiasing noise.
TEST_P(AgainstMutool, PixelsMatchTheReferenceRenderer) {
  const ReferencePage& p = GetParam();
  const fs::path pdf = texlive_doc(p.file);
  engine();
  auto doc = open_pdfium_document(pdf);
  ASSERT_TRUE(doc) << doc.error().display();
  auto page = load_pdf_page(*doc, static_cast<std::uint32_t>(p.page - 1));
  ASSERT_TRUE(page) << page.error().display();
  auto ours = render_page_bitmap(*page, p.scale);
  ASSERT_TRUE(ours) << ours.error().display();
  const RgbaImage reference = mutool_render(pdf, p.page, 72.0f * p.scale);
  EXPECT_LE(std::abs(static_cast<int>(ours->width) - static_cast<int>(reference.width)), 1);
  EXPECT_LE(std::abs(static_cast<int>(ours->height) - static_cast<int>(reference.height)), 1);
  EXPECT_GT(ink(*ours), 0.005);
  EXPECT_LT(mean_difference(*ours, reference), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Pages, AgainstMutool,
                         ::testing::Values(ReferencePage{"alltt.pdf", 1, 1.5f},
                                           ReferencePage{"clsguide.pdf", 1, 2},
                                           ReferencePage{"fntguide.pdf", 3, 1},
                                           ReferencePage{"graphpap.pdf", 1, 1},
                                           ReferencePage{"letter.pdf", 1, 1.25f}),
                         [](const auto& info) {
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.')) + "_" + std::to_string(info.param.page);
                         });

// A page turned by /Rotate is drawn turned, as the reference renderer draws it.
TEST(EngineLayer, RotatedPagesAreDrawnTurned) {
  engine();
  PageSpec page = text_page("Turned", 72, 700);
  page.content += " 1 0 0 rg 0 0 100 50 re f";
  page.extra = "/Rotate 90";
  const fs::path pdf = scratch_dir() / "rotated.pdf";
  write_file(pdf, pages_pdf({page}));
  auto doc = open_pdfium_document(pdf);
  ASSERT_TRUE(doc);
  auto p = load_pdf_page(*doc, 0);
  ASSERT_TRUE(p);
  EXPECT_FLOAT_EQ(p->width(), 792);
  EXPECT_FLOAT_EQ(p->height(), 612);
  auto ours = render_page_bitmap(*p, 1);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->width, 792u);
  EXPECT_EQ(ours->height, 612u);
  // The red box in the page's lower left corner shows at the top left once turned clockwise.
  const std::uint8_t* red = ours->at(20, 40);
  EXPECT_GT(red[0], 200);
  EXPECT_LT(red[1], 50);
  EXPECT_LT(mean_difference(*ours, mutool_render(pdf, 1, 72)), 1.0);
}

// Form fields and other annotations are drawn from their appearances: with a form (through the
// form-fill handle) and without one (as annotations).
TEST(EngineLayer, FormFieldsAndAnnotationsAreDrawn) {
  engine();
  for (bool with_form : {true, false}) {
    const std::string pdf_bytes = pages_pdf_with(
        [&](PdfBuilder& b) {
          const int green =
              b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 100 40]", "0 0.6 0 rg 0 0 100 40 re f");
          const int blue =
              b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 50 50]", "0 0 1 rg 0 0 50 50 re f");
          const int field = b.add(
              "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /Rect [100 600 200 640] /F 4 "
              "/AP << /N " +
              std::to_string(green) + " 0 R >> >>");
          const int square =
              b.add("<< /Type /Annot /Subtype /Square /Rect [300 300 350 350] /F 4 /AP << /N " +
                    std::to_string(blue) + " 0 R >> >>");
          PageSpec page = text_page("Form");
          page.extra = "/Annots [" + std::to_string(field) + " 0 R " + std::to_string(square) + " 0 R]";
          return std::vector<PageSpec>{page};
        },
        with_form ? "/AcroForm << /Fields [] >>" : "");
    const fs::path pdf = scratch_dir() / "form.pdf";
    write_file(pdf, pdf_bytes);
    auto doc = open_pdfium_document(pdf);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->form() != nullptr, with_form);
    auto page = load_pdf_page(*doc, 0);
    ASSERT_TRUE(page);
    auto image = render_page_bitmap(*page, 1);
    ASSERT_TRUE(image);
    // The field's box, from y 600 to 640 in the page: rows 152 to 192 of the image.
    const std::uint8_t* field = image->at(150, 170);
    EXPECT_LT(field[0], 40) << "with form " << with_form;
    EXPECT_GT(field[1], 120) << "with form " << with_form;
    const std::uint8_t* square = image->at(325, 792 - 325);
    EXPECT_LT(square[0], 40);
    EXPECT_GT(square[2], 200);
  }
}

TEST(EngineLayer, OpeningFailuresSayWhy) {
  engine();
  const fs::path dir = scratch_dir();
  write_file(dir / "notes.pdf", "These are notes, not a PDF.\n");
  write_file(dir / "empty.pdf", "");
  struct Case {
    fs::path path;
    std::string display;
    bool prefix;
  };
  for (const Case& c : {
           Case{dir / "notes.pdf", "invalid input: the file isn't a readable PDF", false},
           Case{dir / "empty.pdf", "invalid input: the file isn't a readable PDF", false},
           Case{fixture("password.pdf"), "invalid input: the PDF is password-protected", false},
           Case{dir / "missing.pdf", "invalid input: the PDF could not be read: No such file", true},
       }) {
    auto doc = open_pdfium_document(c.path);
    ASSERT_FALSE(doc) << c.path;
    EXPECT_EQ(doc.error().kind, core::CoreErrorKind::Invalid);
    if (c.prefix) {
      EXPECT_TRUE(doc.error().display().starts_with(c.display)) << doc.error().display();
    } else {
      EXPECT_EQ(doc.error().display(), c.display);
    }
  }
}

TEST(EngineLayer, PagesOutsideTheDocumentFailWithTheirNumber) {
  engine();
  const fs::path pdf = scratch_dir() / "two.pdf";
  write_file(pdf, pages_pdf({text_page("one"), text_page("two")}));
  auto doc = open_pdfium_document(pdf);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->page_count(), 2);
  EXPECT_TRUE(load_pdf_page(*doc, 1));
  auto past = load_pdf_page(*doc, 2);
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().display().starts_with("invalid input: page 3 can't be read: "))
      << past.error().display();
  auto huge = load_pdf_page(*doc, 2'147'483'648u);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().display(), "invalid input: page 2147483649");
  EXPECT_FALSE(doc->load_page(-1));
}

// The trailer of a written PDF given an information dictionary.
std::string with_info(std::string pdf, std::string_view info) {
  const auto at = pdf.rfind(" 0 R >>\nstartxref");
  pdf.insert(at + 4, " /Info " + std::string(info));
  return pdf;
}

TEST(EngineLayer, DocumentInformationEntriesAreReadAsText) {
  engine();
  const fs::path dir = scratch_dir();
  // The title in UTF-16 with a character beyond the basic plane, a subject in the document
  // encoding padded with spaces, keywords that are not text at all.
  write_file(dir / "info.pdf", with_info(pages_pdf({text_page("x")}),
                                         "<< /Title <FEFF005400680065002000E9D835DD18> /Subject (  Birds of "
                                         "the weir ) /Keywords 42 >>"));
  write_file(dir / "bare.pdf", pages_pdf({text_page("x")}));
  struct Case {
    fs::path path;
    std::string title, subject, keywords;
  };
  for (const Case& c : {
           // texlive-latex-recommended-doc (LPPL), as pdfinfo reads it.
           Case{"/usr/share/doc/texlive-doc/latex/seminar/semsamp3.pdf",
                "Seminar demonstration files - Backgrounds", "semsamp3 [June 2002 - Version 1.0]",
                "Backgrounds PSTricks Seminar slides"},
           Case{dir / "info.pdf", "The \u00e9\U0001D518", "Birds of the weir", ""},
           Case{dir / "bare.pdf", "", "", ""},
       }) {
    auto doc = open_pdfium_document(c.path);
    ASSERT_TRUE(doc) << c.path << ": " << doc.error().display();
    EXPECT_EQ(doc->meta_text("Title"), c.title) << c.path;
    EXPECT_EQ(doc->meta_text("Subject"), c.subject) << c.path;
    EXPECT_EQ(doc->meta_text("Keywords"), c.keywords) << c.path;
  }
  // A buffer too small for the whole text is left as it was.
  auto doc = open_pdfium_document(dir / "info.pdf");
  ASSERT_TRUE(doc);
  unsigned short units[4] = {7, 7, 7, 7};
  const unsigned long needed = doc->engine().call(&PdfiumApi::FPDF_GetMetaText, doc->handle(), "Title",
                                                  static_cast<void*>(units), 8ul);
  EXPECT_EQ(needed, (7u + 1) * 2);  // seven units and the terminator
  EXPECT_EQ(units[0], 7);

  // What the metadata lookup reads of a PDF: the entries and the first page's lines.
  auto info = meta::read_pdf_info(engine_dir(), "/usr/share/doc/texlive-doc/latex/seminar/semsamp3.pdf");
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->title, "Seminar demonstration files - Backgrounds");
  EXPECT_EQ(info->info_texts, (std::vector<std::string>{"semsamp3 [June 2002 - Version 1.0]",
                                                        "Backgrounds PSTricks Seminar slides"}));
  EXPECT_FALSE(info->lines.empty());
  auto bare = meta::read_pdf_info(engine_dir(), dir / "bare.pdf");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->title);
  EXPECT_TRUE(bare->info_texts.empty());
}

// Every PDF of the LaTeX documentation opens and draws its first and last pages.
TEST(EngineLayer, TexLiveDocumentationOpensAndRenders) {
  engine();
  int files = 0;
  for (const auto& entry : fs::directory_iterator(texlive_doc(""))) {
    if (entry.path().extension() != ".pdf") continue;
    ++files;
    auto doc = open_pdfium_document(entry.path());
    ASSERT_TRUE(doc) << entry.path() << ": " << doc.error().display();
    const int count = doc->page_count();
    ASSERT_GT(count, 0) << entry.path();
    for (int index : {0, count - 1}) {
      auto page = load_pdf_page(*doc, static_cast<std::uint32_t>(index));
      ASSERT_TRUE(page) << entry.path() << ": " << page.error().display();
      auto image = render_page_bitmap(*page, 0.25f);
      ASSERT_TRUE(image) << entry.path() << ": " << image.error().display();
      EXPECT_GT(ink(*image), 0.0) << entry.path() << " page " << index + 1;
    }
  }
  EXPECT_GT(files, 50);
}

// Opening from bytes keeps the bytes; every engine error is one sentence.
TEST(EngineLayer, DocumentsOpenFromBytes) {
  engine();
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  const std::string pdf = pages_pdf({text_page("bytes"), text_page("more")});
  bytes->assign(pdf.begin(), pdf.end());
  auto doc = open_pdfium_bytes(bytes);
  ASSERT_TRUE(doc) << doc.error().display();
  bytes.reset();  // the document holds its own share
  EXPECT_EQ(doc->page_count(), 2);
  auto page = load_pdf_page(*doc, 1);
  ASSERT_TRUE(page);
  EXPECT_TRUE(render_page_bitmap(*page, 0.5f));
  for (const std::string& junk : {std::string(), std::string("not a pdf at all")}) {
    auto bad = open_pdfium_bytes(std::make_shared<std::vector<std::uint8_t>>(junk.begin(), junk.end()));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().display().starts_with("invalid input: the PDF could not be read: "))
        << bad.error().display();
  }
}

// Threads that open and draw documents at the same time get exactly what one thread gets.
TEST(EngineLayer, ThreadsDrawingAtOnceGetWhatOneThreadGets) {
  engine();
  const std::vector<std::string> files = {"alltt.pdf", "clsguide.pdf", "fntguide.pdf", "lppl.pdf"};
  auto draw = [](const std::string& file) -> std::vector<std::uint8_t> {
    auto doc = open_pdfium_document(texlive_doc(file));
    if (!doc) return {};
    std::vector<std::uint8_t> all;
    for (std::uint32_t i = 0; i < 2; ++i) {
      auto page = load_pdf_page(*doc, i);
      if (!page) return {};
      auto image = render_page_bitmap(*page, 0.5f);
      if (!image) return {};
      all.insert(all.end(), image->pixels.begin(), image->pixels.end());
    }
    return all;
  };
  std::vector<std::vector<std::uint8_t>> alone;
  for (const std::string& f : files) alone.push_back(draw(f));
  std::vector<std::vector<std::uint8_t>> together(files.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < files.size(); ++i)
    threads.emplace_back([&, i] { together[i] = draw(files[i]); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_FALSE(alone[i].empty()) << files[i];
    EXPECT_EQ(together[i], alone[i]) << files[i];
  }
}

}  // namespace
}  // namespace quilo::ingest::testing
