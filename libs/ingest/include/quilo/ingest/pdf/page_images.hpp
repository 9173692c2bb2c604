#pragma once
// Pages and pictures for models that read images: JPEG images of at most 1600 pixels on their
// longer side (8-bit RGB, quality 85), a page's text beside its image, and the data URLs they
// travel in. Runs on the caller's thread through the engine layer; nothing is cached.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quilo/core/error.hpp"
#include "quilo/ingest/pdf/image.hpp"
#include "quilo/ingest/pdf/pdfium.hpp"

namespace quilo::ingest {

inline constexpr std::uint32_t kModelImageSide = 1600;
inline constexpr int kModelJpegQuality = 85;

struct PageShot {
  std::vector<std::uint8_t> jpeg;
  std::optional<std::string> text;  // the page's text, trimmed; none when it has none
};

// The number of pages of a PDF file (a negative count from the engine is 0).
[[nodiscard]] core::Result<std::uint32_t> pdf_page_count(const std::filesystem::path& path,
                                                         const std::optional<std::filesystem::path>& folder);
// Every page of a PDF file in order, until the first page that cannot be loaded.
[[nodiscard]] core::Result<std::vector<PageShot>> render_source_pages(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& folder);
// The scale that shows the page's longer side at 1600 pixels, enlarging at most twofold.
float page_view_scale(const PdfiumPage& page);
// JPEG of the image within 1600 × 1600 (area averaging). Invalid "the image couldn't be
// encoded: {cause}".
[[nodiscard]] core::Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image);
// Decodes PNG, JPEG or WebP bytes, then encode_jpeg. Invalid "the image can't be read: {cause}".
[[nodiscard]] core::Result<std::vector<std::uint8_t>> image_bytes_to_jpeg(
    std::span<const std::uint8_t> bytes);
// "data:image/jpeg;base64," and the bytes in standard Base64.
std::string jpeg_data_url(std::span<const std::uint8_t> jpeg);
// Invalid "page {page} can't be read: {cause}" (page 1-based).
core::CoreError page_read_error(std::uint32_t page, std::string_view cause);

}  // namespace quilo::ingest
