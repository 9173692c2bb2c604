#include "quilo/ingest/pdf/page_images.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quilo/base/encoding.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/text.hpp"

namespace quilo::ingest {
namespace fs = std::filesystem;
using core::CoreError;

core::Result<std::uint32_t> pdf_page_count(const fs::path& path, const std::optional<fs::path>& folder) {
  QUILO_TRY_VOID(ensure_pdfium(folder));
  PdfiumDocument doc = QUILO_TRY(open_pdfium_document(path));
  return static_cast<std::uint32_t>(std::max(doc.page_count(), 0));
}

float page_view_scale(const PdfiumPage& page) {
  const float longer = std::fmax(page.width(), page.height());  // a NaN side is passed over
  return std::fmin(static_cast<float>(kModelImageSide) / std::fmax(longer, 1.0f), 2.0f);
}

namespace {

// The text the engine gives for the page's whole area, trimmed; none without a text layer or
// with only white space.
[[nodiscard]] std::optional<std::string> page_text(const PdfiumPage& page) {
  const PdfiumEngine& engine = page.engine();
  FPDF_TEXTPAGE text = engine.call(&PdfiumApi::FPDFText_LoadPage, page.handle());
  if (text == nullptr) return std::nullopt;
  const double w = page.width();
  const double h = page.height();
  std::vector<unsigned short> units;
  const int n = engine.call(&PdfiumApi::FPDFText_GetBoundedText, text, 0.0, h, w, 0.0, nullptr, 0);
  if (n > 0) {
    units.resize(static_cast<std::size_t>(n) + 1);
    const int got = engine.call(&PdfiumApi::FPDFText_GetBoundedText, text, 0.0, h, w, 0.0, units.data(),
                                static_cast<int>(units.size()));
    units.resize(static_cast<std::size_t>(std::clamp(got, 0, n)));
  }
  engine.call(&PdfiumApi::FPDFText_ClosePage, text);
  const std::string utf8 = engine_text_to_utf8(units.data(), units.size());
  std::string_view trimmed = text::trim_white_space(utf8);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

core::Result<std::vector<PageShot>> render_source_pages(const fs::path& path,
                                                        const std::optional<fs::path>& folder) {
  QUILO_TRY_VOID(ensure_pdfium(folder));
  PdfiumDocument doc = QUILO_TRY(open_pdfium_document(path));
  std::vector<PageShot> shots;
  for (std::int32_t index = 0;; ++index) {
    auto page = doc.load_page(index);
    if (!page) break;  // normally the end of the document
    PageShot shot;
    shot.text = page_text(*page);
    RgbaImage image = QUILO_TRY(render_page_bitmap(*page, page_view_scale(*page)));
    shot.jpeg = QUILO_TRY(encode_jpeg(image));
    shots.push_back(std::move(shot));
    if (index == std::numeric_limits<std::int32_t>::max()) break;
  }
  return shots;
}

core::Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image) {
  const ImageSize size = fit_within(image.width, image.height, kModelImageSide);
  auto encoded = size.width == image.width && size.height == image.height
                     ? encode_jpeg_rgb(image, kModelJpegQuality)
                     : encode_jpeg_rgb(resize_area(image, size.width, size.height), kModelJpegQuality);
  if (!encoded)
    return std::unexpected(CoreError::invalid("the image couldn't be encoded: " + encoded.error()));
  return std::move(*encoded);
}

core::Result<std::vector<std::uint8_t>> image_bytes_to_jpeg(std::span<const std::uint8_t> bytes) {
  auto image = decode_image(bytes, DecodeOptions{.wanted_side = kModelImageSide});
  if (!image) return std::unexpected(CoreError::invalid("the image can't be read: " + image.error()));
  return encode_jpeg(*image);
}

std::string jpeg_data_url(std::span<const std::uint8_t> jpeg) {
  return "data:image/jpeg;base64," + base::base64_encode(jpeg, base::Base64Alphabet::Standard);
}

CoreError page_read_error(std::uint32_t page, std::string_view cause) {
  return CoreError::invalid("page " + std::to_string(page) + " can't be read: " + std::string(cause));
}

}  // namespace quilo::ingest
