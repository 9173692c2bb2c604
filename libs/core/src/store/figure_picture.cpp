// Turning a stored figure picture into a format Word and LaTeX can embed.

#include <png.h>
#include <webp/decode.h>

#include <cstring>
#include <expected>
#include <memory>
#include <string>

#include "quilo/core/store/extracted.hpp"

namespace quilo::core {

namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// The stored pictures are WebP; the format is told from the content, not a name.
[[nodiscard]] std::expected<Rgba, std::string> decode_picture(const std::vector<std::uint8_t>& bytes) {
  bool riff_webp = bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
                   std::memcmp(bytes.data() + 8, "WEBP", 4) == 0;
  if (!riff_webp) return std::unexpected(std::string("unrecognised image format"));
  Rgba out;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &out.width, &out.height) || out.width <= 0 || out.height <= 0)
    return std::unexpected(std::string("corrupt WebP header"));
  out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(), out.width * 4))
    return std::unexpected(std::string("corrupt WebP data"));
  return out;
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Rgba& picture) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, picture.pixels.data(), 0, nullptr))
    return std::unexpected(std::string(image.message));
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, picture.pixels.data(), 0, nullptr))
    return std::unexpected(std::string(image.message));
  out.resize(size);
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> portable_figure_picture(std::vector<std::uint8_t> bytes) {
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0) return bytes;
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return bytes;
  auto decoded = decode_picture(bytes);
  if (!decoded)
    return std::unexpected(CoreError::invalid("the figure's picture can't be read: " + decoded.error()));
  auto png = encode_png(*decoded);
  if (!png)
    return std::unexpected(CoreError::invalid("the figure's picture can't be converted: " + png.error()));
  return std::move(*png);
}

}  // namespace quilo::core
