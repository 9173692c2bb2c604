// Page images and pictures for models: sizes, page text, the end of the pages, JPEG and data URLs.

#include <gtest/gtest.h>

#include "pdf_builder.hpp"
#include "quilo/ingest/pdf/page_images.hpp"
#include "tools.hpp"

namespace quilo::ingest::testing {
namespace {

ImageSize jpeg_size(const std::vector<std::uint8_t>& jpeg) {
  auto image = decode_image(jpeg);
  EXPECT_TRUE(image) << (image ? "" : image.error());
  return image ? ImageSize{image->width, image->height} : ImageSize{};
}

class PageImages : public ::testing::Test {
 protected:
  void SetUp() override { engine(); }
  fs::path dir = scratch_dir();
};

TEST_F(PageImages, PagesShowTheirLongerSideAtSixteenHundredPixelsAtMostTwiceEnlarged) {
  const fs::path pdf = dir / "sizes.pdf";
  PageSpec letter = text_page("Letter");
  PageSpec poster = colour_page(0, 0, 1, 2448, 3168);
  PageSpec stamp = colour_page(1, 0, 0, 100, 50);
  write_file(pdf, pages_pdf({letter, poster, stamp}));
  auto shots = render_source_pages(pdf, engine_dir());
  ASSERT_TRUE(shots) << shots.error().display();
  ASSERT_EQ(shots->size(), 3u);
  EXPECT_EQ(jpeg_size((*shots)[0].jpeg), (ImageSize{1224, 1584}));  // scale 2 (1600 / 792 is more)
  EXPECT_EQ(jpeg_size((*shots)[1].jpeg), (ImageSize{1236, 1600}));  // scale 0.5051
  EXPECT_EQ(jpeg_size((*shots)[2].jpeg), (ImageSize{200, 100}));

  auto doc = open_pdfium_document(pdf);
  ASSERT_TRUE(doc);
  auto poster_page = load_pdf_page(*doc, 1);
  ASSERT_TRUE(poster_page);
  EXPECT_NEAR(page_view_scale(*poster_page), 1600.0f / 3168.0f, 1e-6);
}

TEST_F(PageImages, PagesCarryTheirTrimmedTextOrNone) {
  const fs::path pdf = dir / "text.pdf";
  write_file(pdf, pages_pdf({text_page("  Hello world  "), colour_page(0, 1, 0), text_page("   ")}));
  auto shots = render_source_pages(pdf, engine_dir());
  ASSERT_TRUE(shots) << shots.error().display();
  ASSERT_EQ(shots->size(), 3u);
  EXPECT_EQ((*shots)[0].text, std::optional<std::string>("Hello world"));
  EXPECT_EQ((*shots)[1].text, std::nullopt);
  EXPECT_EQ((*shots)[2].text, std::nullopt);
  auto count = pdf_page_count(pdf, engine_dir());
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3u);
}

// The pages end at the first one that cannot be loaded, without an error.
TEST_F(PageImages, PagesEndAtTheFirstPageThatCannotBeLoaded) {
  const fs::path pdf = dir / "third.pdf";
  PageSpec unreadable = text_page("");
  unreadable.content = "BT /F1 1 Tf (" + std::string(16u << 20, 'a') + ") Tj ET";
  unreadable.deflated = true;
  write_file(pdf, pages_pdf({text_page("one"), text_page("two"), unreadable, text_page("four")}));
  auto shots = render_source_pages(pdf, engine_dir());
  ASSERT_TRUE(shots) << shots.error().display();
  ASSERT_EQ(shots->size(), 2u);
  EXPECT_EQ((*shots)[1].text, std::optional<std::string>("two"));
}

TEST_F(PageImages, ADocumentWithoutPages) {
  const fs::path pdf = dir / "empty.pdf";
  write_file(pdf, pages_pdf({}));
  auto count = pdf_page_count(pdf, engine_dir());
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, 0u);
  auto shots = render_source_pages(pdf, engine_dir());
  ASSERT_TRUE(shots) << shots.error().display();
  EXPECT_TRUE(shots->empty());
  auto missing = render_source_pages(dir / "missing.pdf", engine_dir());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("invalid input: the PDF could not be read: "));
}

TEST(ModelImages, PicturesAreBoundedAndTransparencyIsNotComposited) {
  RgbaImage photo = RgbaImage::blank(4000, 3000);
  for (std::size_t i = 0; i < photo.pixels.size(); i += 4) photo.pixels[i + 1] = photo.pixels[i + 3] = 255;
  auto big = encode_jpeg(photo);
  ASSERT_TRUE(big);
  EXPECT_EQ(jpeg_size(*big), (ImageSize{1600, 1200}));

  // Fully transparent red stays red.
  RgbaImage clear = RgbaImage::blank(1000, 800);
  for (std::size_t i = 0; i < clear.pixels.size(); i += 4) clear.pixels[i] = 255;
  auto png = encode_png_rgb(clear);
  ASSERT_TRUE(png);
  auto jpeg = image_bytes_to_jpeg(*png);
  ASSERT_TRUE(jpeg) << jpeg.error().display();
  auto decoded = decode_image(*jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 1000u);
  EXPECT_EQ(decoded->height, 800u);
  EXPECT_GT(decoded->at(500, 400)[0], 240);
  EXPECT_LT(decoded->at(500, 400)[1], 20);

  const std::string junk = "not a picture";
  auto bad = image_bytes_to_jpeg(std::vector<std::uint8_t>(junk.begin(), junk.end()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "invalid input: the image can't be read: the format is not one of PNG, JPEG or WebP");
}

TEST(ModelImages, DataUrlsAndPageErrors) {
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
  EXPECT_EQ(jpeg_data_url(jpeg), "data:image/jpeg;base64,/9j/4A==");
  EXPECT_EQ(jpeg_data_url(std::vector<std::uint8_t>{}), "data:image/jpeg;base64,");
  EXPECT_EQ(page_read_error(3, "the engine could not read the page").display(),
            "invalid input: page 3 can't be read: the engine could not read the page");
}

}  // namespace
}  // namespace quilo::ingest::testing
