#pragma once
// Pages drawn by us against the same page drawn by `mutool draw` at the same size.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quilo/ingest/pdf/image.hpp"
#include "quilo/platform/file.hpp"
#include "quilo/platform/process.hpp"

namespace quilo::desktop::testing {

// `mutool draw` of one page at `width` pixels (the height follows the page).
inline ingest::RgbaImage mutool_page(const std::filesystem::path& pdf, int page, int width,
                                     const std::filesystem::path& scratch) {
  std::filesystem::path out =
      scratch / ("mutool-" + std::to_string(page) + "-" + std::to_string(width) + ".png");
  platform::SpawnOptions options;
  options.argv = {"mutool", "draw", "-q",         "-w",         std::to_string(width), "-F",
                  "png",    "-o",   out.string(), pdf.string(), std::to_string(page)};
  options.stderr_file = std::filesystem::path("/dev/null");
  auto child = platform::spawn(options);
  EXPECT_TRUE(child) << "mutool could not start";
  if (!child) return {};
  auto status = child->wait();
  EXPECT_EQ(status.code.value_or(-1), 0) << "mutool draw failed on " << pdf;
  auto bytes = platform::read_regular_file(out, 1u << 30);
  if (!bytes) return {};
  auto image = ingest::decode_image(*bytes);
  EXPECT_TRUE(image) << (image ? "" : image.error());
  return image ? *image : ingest::RgbaImage{};
}

// The mean absolute difference of the colour channels over the common area, in 0..255; a
// size that differs by more than a pixel counts as a total mismatch.
inline double mean_difference(const ingest::RgbaImage& a, const ingest::RgbaImage& b) {
  if (a.width == 0 || b.width == 0) return 255;
  if (std::abs(static_cast<int>(a.width) - static_cast<int>(b.width)) > 1 ||
      std::abs(static_cast<int>(a.height) - static_cast<int>(b.height)) > 1)
    return 255;
  std::uint32_t w = std::min(a.width, b.width), h = std::min(a.height, b.height);
  double sum = 0;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) sum += std::abs(int(a.at(x, y)[c]) - int(b.at(x, y)[c]));
  return sum / (double(w) * h * 3);
}

// How much of the page carries ink: a blank render would pass a loose difference test.
inline double ink_share(const ingest::RgbaImage& image) {
  std::size_t dark = 0;
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4)
    if (image.pixels[i] < 128) ++dark;
  return image.pixels.empty() ? 0 : double(dark) / (image.pixels.size() / 4);
}

}  // namespace quilo::desktop::testing
