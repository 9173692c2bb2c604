// Turning a stored figure picture into a format Word and LaTeX can embed.

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <expected>
#include <mutex>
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

// libwebp's decoder, loaded from the system library when first needed.
struct WebpApi {
  int (*get_info)(const std::uint8_t*, std::size_t, int*, int*) = nullptr;
  std::uint8_t* (*decode_rgba_into)(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t, int) = nullptr;
  bool ok() const { return get_info && decode_rgba_into; }
};

const WebpApi& webp_api() {
  static WebpApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("libwebp.so.7", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    api.get_info = reinterpret_cast<decltype(api.get_info)>(dlsym(lib, "WebPGetInfo"));
    api.decode_rgba_into = reinterpret_cast<decltype(api.decode_rgba_into)>(dlsym(lib, "WebPDecodeRGBAInto"));
  });
  return api;
}

// The stored pictures are WebP; the format is told from the content, not a name.
std::expected<Rgba, std::string> decode_picture(const std::vector<std::uint8_t>& bytes) {
  bool riff_webp = bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
                   std::memcmp(bytes.data() + 8, "WEBP", 4) == 0;
  if (!riff_webp) return std::unexpected(std::string("unrecognised image format"));
  const WebpApi& api = webp_api();
  if (!api.ok()) return std::unexpected(std::string("no WebP decoder is available"));
  Rgba out;
  if (!api.get_info(bytes.data(), bytes.size(), &out.width, &out.height) || out.width <= 0 ||
      out.height <= 0)
    return std::unexpected(std::string("corrupt WebP header"));
  out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
  if (!api.decode_rgba_into(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(), out.width * 4))
    return std::unexpected(std::string("corrupt WebP data"));
  return out;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_u32(out, crc32(out.data() + start, out.size() - start));
}

// An RGBA PNG whose image data is a zlib stream of stored (uncompressed) blocks: larger
// than a compressed one, but always readable and needing no compressor.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Rgba& picture) {
  const std::size_t row = static_cast<std::size_t>(picture.width) * 4;
  if (row + 1 > 0x7FFFFFFF / static_cast<std::size_t>(picture.height))
    return std::unexpected(std::string("picture too large"));
  std::vector<std::uint8_t> raw;
  raw.reserve((row + 1) * static_cast<std::size_t>(picture.height));
  for (int y = 0; y < picture.height; ++y) {
    raw.push_back(0);  // filter type None
    auto begin = picture.pixels.begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(y));
    raw.insert(raw.end(), begin, begin + static_cast<std::ptrdiff_t>(row));
  }
  std::vector<std::uint8_t> z = {0x78, 0x01};
  std::size_t pos = 0;
  do {
    std::size_t len = std::min<std::size_t>(raw.size() - pos, 65535);
    bool last = pos + len == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(len));
    z.push_back(static_cast<std::uint8_t>(len >> 8));
    z.push_back(static_cast<std::uint8_t>(~len));
    z.push_back(static_cast<std::uint8_t>(~len >> 8));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
             raw.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
  } while (pos < raw.size());
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put_u32(z, (b << 16) | a);

  std::vector<std::uint8_t> out(std::begin(kPngSignature), std::end(kPngSignature));
  std::vector<std::uint8_t> ihdr;
  put_u32(ihdr, static_cast<std::uint32_t>(picture.width));
  put_u32(ihdr, static_cast<std::uint32_t>(picture.height));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter set, no interlace
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IDAT", z);
  put_chunk(out, "IEND", {});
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
