// Picture sizes, area averaging, the triangle filter and the codecs.

#include <gtest/gtest.h>
#include <webp/encode.h>

#include <cstdlib>

#include "quilo/ingest/pdf/image.hpp"

namespace quilo::ingest {
namespace {

RgbaImage row_of(std::initializer_list<std::uint8_t> values) {
  RgbaImage image = RgbaImage::blank(static_cast<std::uint32_t>(values.size()), 1);
  std::size_t i = 0;
  for (std::uint8_t v : values) {
    image.pixels[i * 4] = image.pixels[i * 4 + 1] = image.pixels[i * 4 + 2] = v;
    image.pixels[i * 4 + 3] = 255;
    ++i;
  }
  return image;
}

RgbaImage gradient(std::uint32_t w, std::uint32_t h) {
  RgbaImage image = RgbaImage::blank(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1u));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(h - 1, 1u));
      p[2] = 128;
      p[3] = 255;
    }
  return image;
}

TEST(Image, FitWithinKeepsTheAspectRatio) {
  struct Case {
    std::uint32_t w, h, side;
    ImageSize want;
  };
  for (const Case& c : {Case{4000, 3000, 1600, {1600, 1200}}, Case{1000, 800, 1600, {1000, 800}},
                        Case{1224, 1584, 1600, {1224, 1584}}, Case{3201, 1, 1600, {1600, 1}},
                        Case{1, 5000, 1600, {1, 1600}}, Case{2048, 2049, 2048, {2047, 2048}}}) {
    EXPECT_EQ(fit_within(c.w, c.h, c.side), c.want) << c.w << " × " << c.h;
  }
}

TEST(Image, AreaAveragingWeighsWhatEachPixelCovers) {
  struct Case {
    RgbaImage in;
    std::uint32_t width;
    std::vector<int> want;
  };
  for (const Case& c : {Case{row_of({0, 100, 200, 255}), 2, {50, 228}},
                        Case{row_of({0, 90, 180}), 2, {30, 150}},  // a pixel shared between two
                        Case{row_of({40}), 3, {40, 40, 40}}}) {
    const RgbaImage out = resize_area(c.in, c.width, 1);
    ASSERT_EQ(out.width, c.width);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(out.pixels[i * 4], c.want[i]) << i;
      EXPECT_EQ(out.pixels[i * 4 + 3], 255);
    }
  }
}

TEST(Image, TriangleFilterWeighsInputsByTheirDistance) {
  struct Case {
    RgbaImage in;
    std::uint32_t width;
    std::vector<int> want;
  };
  // Halving: each output reaches two inputs either side, weights 3/4, 3/4, 1/4 (cut at the
  // edge) over their sum. Doubling: plain linear interpolation between neighbours.
  for (const Case& c :
       {Case{row_of({0, 100, 200, 255}), 2, {71, 209}}, Case{row_of({0, 200}), 4, {0, 50, 150, 200}},
        Case{row_of({0, 30, 60, 90, 120, 150}), 3, {21, 75, 129}},
        Case{row_of({40, 40, 40, 40, 40}), 2, {40, 40}}}) {
    const RgbaImage out = resize_triangle(c.in, c.width, 1);
    ASSERT_EQ(out.width, c.width);
    ASSERT_EQ(out.height, 1u);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(out.pixels[i * 4], c.want[i]) << c.in.width << " to " << c.width << " at " << i;
      EXPECT_EQ(out.pixels[i * 4 + 3], 255);
    }
  }
  // Both ways at once: a ramp across stays a ramp across, and rows stay alike.
  const RgbaImage out = resize_triangle(gradient(1000, 600), 800, 480);
  ASSERT_EQ(out.width, 800u);
  ASSERT_EQ(out.height, 480u);
  for (std::uint32_t x = 1; x < 799; ++x) EXPECT_LE(out.at(x - 1, 240)[0], out.at(x, 240)[0]) << x;
  EXPECT_LE(out.at(0, 240)[0], 1);
  EXPECT_GE(out.at(799, 240)[0], 254);
  EXPECT_EQ(out.at(400, 10)[0], out.at(400, 470)[0]);
}

TEST(Image, PngIsRgbWithoutAlphaAndRoundTrips) {
  RgbaImage image = gradient(31, 17);
  image.pixels[3] = 0;  // a transparent pixel keeps its colour
  auto png = encode_png_rgb(image);
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ((*png)[25], 2);  // colour type RGB
  EXPECT_EQ((*png)[28], 0);  // not interlaced
  auto back = decode_image(*png);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->width, 31u);
  ASSERT_EQ(back->height, 17u);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(back->pixels[i + c], image.pixels[i + c]);
    EXPECT_EQ(back->pixels[i + 3], 255);
  }
}

TEST(Image, JpegRoundTripsCloseToTheOriginal) {
  const RgbaImage image = gradient(64, 48);
  auto jpeg = encode_jpeg_rgb(image, 95);
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto back = decode_image(*jpeg);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->width, 64u);
  ASSERT_EQ(back->height, 48u);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(back->pixels[i + c], image.pixels[i + c], 12);
}

TEST(Image, LargeJpegsDecodeAtAReducedScaleThatStillCoversTheWantedSide) {
  auto jpeg = encode_jpeg_rgb(gradient(4000, 3000), 80);
  ASSERT_TRUE(jpeg);
  auto reduced = decode_image(*jpeg, {.wanted_side = 1600});
  ASSERT_TRUE(reduced) << reduced.error();
  EXPECT_EQ(reduced->width, 2000u);
  EXPECT_EQ(reduced->height, 1500u);
  auto whole = decode_image(*jpeg);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->width, 4000u);
}

TEST(Image, WebPDecodes) {
  const RgbaImage image = gradient(20, 10);
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(image.pixels.data(), 20, 10, 80, &out);
  ASSERT_GT(size, 0u);
  std::vector<std::uint8_t> webp(out, out + size);
  WebPFree(out);
  auto back = decode_image(webp);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 20u);
  EXPECT_EQ(back->pixels, image.pixels);
}

TEST(Image, DecodingRefusesWhatItCannotOrMustNotRead) {
  auto png = encode_png_rgb(gradient(300, 200));
  ASSERT_TRUE(png);
  auto too_large = decode_image(*png, {.max_pixels = 50'000});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "the image is too large (300 × 200 pixels)");
  std::vector<std::uint8_t> cut(png->begin(), png->begin() + static_cast<std::ptrdiff_t>(png->size() / 2));
  EXPECT_FALSE(decode_image(cut));
  const std::string text = "GIF89a, or anything else";
  auto unknown = decode_image(std::vector<std::uint8_t>(text.begin(), text.end()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "the format is not one of PNG, JPEG or WebP");
  std::vector<std::uint8_t> broken_jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'};
  EXPECT_FALSE(decode_image(broken_jpeg));
}

}  // namespace
}  // namespace quilo::ingest
