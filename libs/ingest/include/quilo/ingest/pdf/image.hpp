#pragma once
// Decoded pictures and the codecs that page and figure images travel in: PNG and JPEG out;
// PNG, JPEG and WebP in, recognised by their first bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quilo::ingest {

// 8 bits per channel RGBA, rows from top to bottom, each row exactly 4 × width bytes.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  static RgbaImage blank(std::uint32_t width, std::uint32_t height);
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
};

// The size that fits (width, height) inside `side` × `side`, keeping the aspect ratio: each
// side rounded to the nearest pixel and at least 1; unchanged when it fits already.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};
ImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t side);

// Scales by area averaging: each output pixel is the mean of the input area it covers.
RgbaImage resize_area(const RgbaImage& image, std::uint32_t width, std::uint32_t height);
// Scales by a linear (triangle) filter of support 1, widened by the reduction factor when
// shrinking: each output pixel is a mean of the inputs around its centre, nearer ones counting
// more, its weights adding up to 1.
RgbaImage resize_triangle(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

// PNG of the image's colour without its alpha: 8-bit RGB, no interlacing, fast compression
// with adaptive row filters. The failure is a sentence.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgb(const RgbaImage& image);

// How a JPEG samples its two colour components: at half resolution both ways (libjpeg's
// default), or at full resolution like the brightness.
enum class JpegChroma : std::uint8_t { half, full };

// JPEG of the image's colour (8-bit RGB; alpha is dropped, not composited) at `quality`.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_rgb(
    const RgbaImage& image, int quality, JpegChroma chroma = JpegChroma::half);

// Decoding bounds: images above `max_pixels` are refused; a JPEG is decoded at a reduced
// scale when that still leaves its longer side at least `wanted_side` (0: full size).
struct DecodeOptions {
  std::uint64_t max_pixels = 100'000'000;
  std::uint32_t wanted_side = 0;
};
[[nodiscard]] std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                                 DecodeOptions options = {});

}  // namespace quilo::ingest
