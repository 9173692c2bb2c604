// Page objects: images with their matrices and bounds, forms as groups of the objects they
// draw (in their own space), and the images' pixels.

#include <gtest/gtest.h>

#include "pdf_builder.hpp"
#include "tools.hpp"

namespace quilo::ingest::testing {
namespace {

// A 200 × 160 RGB image: red on its upper half, blue on its lower half.
std::string two_colour_image() {
  std::string data;
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 200; ++x)
      data += y < 80 ? std::string("\xFF\x00\x00", 3) : std::string("\x00\x00\xFF", 3);
  return data;
}

// A 150 × 150 grey ramp, left to right.
std::string grey_image() {
  std::string data;
  for (int y = 0; y < 150; ++y)
    for (int x = 0; x < 150; ++x) data.push_back(static_cast<char>(x));
  return data;
}

// The page: an image, a path, text, and a form (scaled by half, moved) that draws an image and
// a second form, which draws the first image again; then the first image upside down and a
// stencil mask painted green.
std::string objects_pdf() {
  return pages_pdf_with([](PdfBuilder& b) {
    const int im1 = b.add_stream(
        "/Type /XObject /Subtype /Image /Width 200 /Height 160 /ColorSpace /DeviceRGB "
        "/BitsPerComponent 8",
        two_colour_image());
    const int im2 = b.add_stream(
        "/Type /XObject /Subtype /Image /Width 150 /Height 150 /ColorSpace /DeviceGray "
        "/BitsPerComponent 8",
        grey_image());
    const int mask = b.add_stream(
        "/Type /XObject /Subtype /Image /Width 8 /Height 8 /ImageMask true "
        "/BitsPerComponent 1 /Decode [1 0]",
        std::string("\xF0\xF0\xF0\xF0\x0F\x0F\x0F\x0F", 8));
    const int fm2 =
        b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Resources << /XObject << /Im1 " +
                         std::to_string(im1) + " 0 R >> >>",
                     "q 100 0 0 100 0 0 cm /Im1 Do Q");
    const int fm1 = b.add_stream(
        "/Type /XObject /Subtype /Form /BBox [0 0 400 400] /Matrix [0.5 0 0 0.5 10 20] "
        "/Resources << /XObject << /Im2 " +
            std::to_string(im2) + " 0 R /Fm2 " + std::to_string(fm2) + " 0 R >> >>",
        "q 200 0 0 100 50 60 cm /Im2 Do Q /Fm2 Do");
    PageSpec page;
    page.content =
        "q 300 0 0 240 100 400 cm /Im1 Do Q 0 0 1 rg 10 10 50 50 re f BT /F1 12 Tf 72 700 Td (Text) Tj ET "
        "q 1 0 0 1 50 50 cm /Fm1 Do Q q 300 0 0 -240 100 380 cm /Im1 Do Q 0 0.5 0 rg q 80 0 0 80 400 40 cm /Mask Do Q";
    page.resources =
        "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> /XObject << /Im1 " +
        std::to_string(im1) + " 0 R /Fm1 " + std::to_string(fm1) + " 0 R /Mask " + std::to_string(mask) +
        " 0 R >> >>";
    return std::vector<PageSpec>{page};
  });
}

class PageObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    e = &engine();
    const fs::path pdf = scratch_dir() / "objects.pdf";
    write_file(pdf, objects_pdf());
    auto opened = open_pdfium_document(pdf);
    ASSERT_TRUE(opened) << opened.error().display();
    doc.emplace(std::move(*opened));
    auto loaded = doc->load_page(0);
    ASSERT_TRUE(loaded) << loaded.error();
    page.emplace(std::move(*loaded));
  }
  void TearDown() override {
    page.reset();
    doc.reset();
  }

  FPDF_PAGEOBJECT top(int i) const { return e->call(&PdfiumApi::FPDFPage_GetObject, page->handle(), i); }
  FPDF_PAGEOBJECT inside(FPDF_PAGEOBJECT form, unsigned long i) const {
    return e->call(&PdfiumApi::FPDFFormObj_GetObject, form, i);
  }
  int type(FPDF_PAGEOBJECT o) const { return e->call(&PdfiumApi::FPDFPageObj_GetType, o); }
  FS_MATRIX matrix(FPDF_PAGEOBJECT o) const {
    FS_MATRIX m{};
    EXPECT_TRUE(e->call(&PdfiumApi::FPDFPageObj_GetMatrix, o, &m));
    return m;
  }
  FS_QUADPOINTSF bounds(FPDF_PAGEOBJECT o) const {
    FS_QUADPOINTSF q{};
    EXPECT_TRUE(e->call(&PdfiumApi::FPDFPageObj_GetRotatedBounds, o, &q));
    return q;
  }
  RgbaImage picture(FPDF_BITMAP bitmap) const {
    EXPECT_NE(bitmap, nullptr);
    if (bitmap == nullptr) return {};
    auto image = image_from_bitmap(*e, bitmap);
    e->call(&PdfiumApi::FPDFBitmap_Destroy, bitmap);
    EXPECT_TRUE(image) << (image ? "" : image.error());
    return image ? *image : RgbaImage{};
  }

  const PdfiumEngine* e = nullptr;
  std::optional<PdfiumDocument> doc;
  std::optional<PdfiumPage> page;
};

void expect_matrix(const FS_MATRIX& m, std::array<float, 6> want) {
  EXPECT_NEAR(m.a, want[0], 1e-3);
  EXPECT_NEAR(m.b, want[1], 1e-3);
  EXPECT_NEAR(m.c, want[2], 1e-3);
  EXPECT_NEAR(m.d, want[3], 1e-3);
  EXPECT_NEAR(m.e, want[4], 1e-3);
  EXPECT_NEAR(m.f, want[5], 1e-3);
}

TEST_F(PageObjects, ListsTheObjectsInContentOrderWithFormsAsGroups) {
  ASSERT_EQ(e->call(&PdfiumApi::FPDFPage_CountObjects, page->handle()), 6);
  const int want[] = {FPDF_PAGEOBJ_IMAGE, FPDF_PAGEOBJ_PATH,  FPDF_PAGEOBJ_TEXT,
                      FPDF_PAGEOBJ_FORM,  FPDF_PAGEOBJ_IMAGE, FPDF_PAGEOBJ_IMAGE};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(type(top(i)), want[i]) << "object " << i;
  EXPECT_EQ(top(6), nullptr);

  // The form holds an image and a form, which holds an image.
  FPDF_PAGEOBJECT fm1 = top(3);
  ASSERT_EQ(e->call(&PdfiumApi::FPDFFormObj_CountObjects, fm1), 2);
  EXPECT_EQ(type(inside(fm1, 0)), FPDF_PAGEOBJ_IMAGE);
  FPDF_PAGEOBJECT fm2 = inside(fm1, 1);
  ASSERT_EQ(type(fm2), FPDF_PAGEOBJ_FORM);
  ASSERT_EQ(e->call(&PdfiumApi::FPDFFormObj_CountObjects, fm2), 1);
  EXPECT_EQ(type(inside(fm2, 0)), FPDF_PAGEOBJ_IMAGE);
  EXPECT_EQ(inside(fm2, 1), nullptr);
  EXPECT_EQ(e->call(&PdfiumApi::FPDFFormObj_CountObjects, top(0)), -1);
}

TEST_F(PageObjects, MatricesAndBoundsAreInTheSpaceThatHoldsTheObject) {
  expect_matrix(matrix(top(0)), {300, 0, 0, 240, 100, 400});
  const FS_QUADPOINTSF q = bounds(top(0));
  EXPECT_NEAR(q.x1, 100, 1e-3);
  EXPECT_NEAR(q.y1, 400, 1e-3);
  EXPECT_NEAR(q.x3, 400, 1e-3);
  EXPECT_NEAR(q.y3, 640, 1e-3);
  // The form: its /Matrix, then where it was drawn.
  FPDF_PAGEOBJECT fm1 = top(3);
  expect_matrix(matrix(fm1), {0.5f, 0, 0, 0.5f, 60, 70});
  expect_matrix(matrix(inside(fm1, 0)), {200, 0, 0, 100, 50, 60});
  FPDF_PAGEOBJECT fm2 = inside(fm1, 1);
  expect_matrix(matrix(fm2), {1, 0, 0, 1, 0, 0});
  FPDF_PAGEOBJECT nested = inside(fm2, 0);
  expect_matrix(matrix(nested), {100, 0, 0, 100, 0, 0});
  // Mapped through the forms' matrices, innermost first, the nested image lands where it shows.
  const FS_QUADPOINTSF inner = bounds(nested);
  float x = inner.x3, y = inner.y3;
  for (FPDF_PAGEOBJECT form : {fm2, fm1}) {
    const FS_MATRIX m = matrix(form);
    const float nx = m.a * x + m.c * y + m.e;
    const float ny = m.b * x + m.d * y + m.f;
    x = nx;
    y = ny;
  }
  EXPECT_NEAR(x, 110, 1e-3);
  EXPECT_NEAR(y, 120, 1e-3);
  // Paths and text have boxes too.
  const FS_QUADPOINTSF path = bounds(top(1));
  EXPECT_NEAR(path.x1, 10, 0.5);
  EXPECT_NEAR(path.x3, 60, 0.5);
}

TEST_F(PageObjects, ImageMetadataGivesPixelsResolutionAndColours) {
  FPDF_IMAGEOBJ_METADATA m{};
  ASSERT_TRUE(e->call(&PdfiumApi::FPDFImageObj_GetImageMetadata, top(0), page->handle(), &m));
  EXPECT_EQ(m.width, 200u);
  EXPECT_EQ(m.height, 160u);
  EXPECT_EQ(m.bits_per_pixel, 24u);
  EXPECT_EQ(m.colorspace, FPDF_COLORSPACE_DEVICERGB);
  EXPECT_NEAR(m.horizontal_dpi, 48, 1e-3);  // 200 pixels over 300 points
  EXPECT_NEAR(m.vertical_dpi, 48, 1e-3);
  FPDF_IMAGEOBJ_METADATA grey{};
  ASSERT_TRUE(e->call(&PdfiumApi::FPDFImageObj_GetImageMetadata, inside(top(3), 0), page->handle(), &grey));
  EXPECT_EQ(grey.width, 150u);
  EXPECT_EQ(grey.colorspace, FPDF_COLORSPACE_DEVICEGRAY);
  EXPECT_FALSE(e->call(&PdfiumApi::FPDFImageObj_GetImageMetadata, top(1), page->handle(), &grey));
}

TEST_F(PageObjects, RenderedImagesShowAsOnThePage) {
  // Upright: red above blue, at the image's own size.
  const RgbaImage upright =
      picture(e->call(&PdfiumApi::FPDFImageObj_GetRenderedBitmap, doc->handle(), page->handle(), top(0)));
  ASSERT_EQ(upright.width, 200u);
  ASSERT_EQ(upright.height, 160u);
  EXPECT_GT(upright.at(100, 10)[0], 200);
  EXPECT_GT(upright.at(100, 150)[2], 200);
  // Drawn upside down, it shows blue above red.
  const RgbaImage flipped =
      picture(e->call(&PdfiumApi::FPDFImageObj_GetRenderedBitmap, doc->handle(), page->handle(), top(4)));
  ASSERT_EQ(flipped.height, 160u);
  EXPECT_GT(flipped.at(100, 10)[2], 200);
  EXPECT_GT(flipped.at(100, 150)[0], 200);
  // A stencil mask takes its fill colour where it paints and is transparent elsewhere.
  const RgbaImage mask =
      picture(e->call(&PdfiumApi::FPDFImageObj_GetRenderedBitmap, doc->handle(), page->handle(), top(5)));
  ASSERT_EQ(mask.width, 8u);
  const std::uint8_t* painted = mask.at(1, 1);
  const std::uint8_t* clear = mask.at(6, 1);
  EXPECT_GE(painted[3], 250);
  EXPECT_NEAR(painted[1], 128, 2);
  EXPECT_LE(clear[3], 5);
}

TEST_F(PageObjects, AnImagesOwnPixelsAreDecodedAsStored) {
  const RgbaImage grey = picture(e->call(&PdfiumApi::FPDFImageObj_GetBitmap, inside(top(3), 0)));
  ASSERT_EQ(grey.width, 150u);
  ASSERT_EQ(grey.height, 150u);
  for (std::uint32_t x : {0u, 75u, 149u}) EXPECT_EQ(grey.at(x, 20)[0], x);
  EXPECT_EQ(e->call(&PdfiumApi::FPDFImageObj_GetBitmap, top(1)), nullptr);
}

// What a soft mask draws is not among the page's objects, and a form drawn under a soft mask
// takes its matrix from its own box, not the mask's.
TEST(PageObjectsUnderMasks, SoftMaskContentIsNotListed) {
  const PdfiumEngine& e = engine();
  const std::string pdf_bytes = pages_pdf_with([](PdfBuilder& b) {
    const int im2 = b.add_stream(
        "/Type /XObject /Subtype /Image /Width 150 /Height 150 /ColorSpace /DeviceGray "
        "/BitsPerComponent 8",
        grey_image());
    const int group = b.add_stream(
        "/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Group << /S /Transparency "
        "/CS /DeviceGray >> /Resources << /XObject << /Im " +
            std::to_string(im2) + " 0 R >> >>",
        "q 612 0 0 792 0 0 cm /Im Do Q");
    const int form = b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Matrix [2 0 0 2 0 0]",
                                  "0 0 1 rg 0 0 100 100 re f");
    PageSpec page;
    page.content = "/Soft gs q 1 0 0 1 30 40 cm /Fm Do Q";
    page.resources = "<< /ExtGState << /Soft << /SMask << /S /Luminosity /G " + std::to_string(group) +
                     " 0 R >> >> >> /XObject << /Fm " + std::to_string(form) + " 0 R >> >>";
    return std::vector<PageSpec>{page};
  });
  const fs::path pdf = scratch_dir() / "masked.pdf";
  write_file(pdf, pdf_bytes);
  auto doc = open_pdfium_document(pdf);
  ASSERT_TRUE(doc);
  auto page = doc->load_page(0);
  ASSERT_TRUE(page);
  ASSERT_EQ(e.call(&PdfiumApi::FPDFPage_CountObjects, page->handle()), 1);
  FPDF_PAGEOBJECT form = e.call(&PdfiumApi::FPDFPage_GetObject, page->handle(), 0);
  ASSERT_EQ(e.call(&PdfiumApi::FPDFPageObj_GetType, form), FPDF_PAGEOBJ_FORM);
  FS_MATRIX m{};
  ASSERT_TRUE(e.call(&PdfiumApi::FPDFPageObj_GetMatrix, form, &m));
  expect_matrix(m, {2, 0, 0, 2, 30, 40});
  ASSERT_EQ(e.call(&PdfiumApi::FPDFFormObj_CountObjects, form), 1);
  EXPECT_EQ(e.call(&PdfiumApi::FPDFPageObj_GetType, e.call(&PdfiumApi::FPDFFormObj_GetObject, form, 0ul)),
            FPDF_PAGEOBJ_PATH);
}

}  // namespace
}  // namespace quilo::ingest::testing
