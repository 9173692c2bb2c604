#pragma once
// The PDF engine calls that the scanned-page reading makes, as an interface: the page count,
// the two ways of loading a page by index, a page's size in points and its rendering into an
// RGBA image within the engine's pixel budget. The engine layer's documents are read through
// PdfiumScanDocument; tests may give pages that were rendered beforehand.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "quilo/core/error.hpp"
#include "quilo/ingest/pdf/image.hpp"
#include "quilo/ingest/pdf/pdfium.hpp"

namespace quilo::ingest {

class ScanPage {
 public:
  virtual ~ScanPage() = default;
  // The page box in points.
  virtual float width() const = 0;
  virtual float height() const = 0;
  // The page at `scale` pixels per point, reduced to the engine's pixel budget. Invalid "a PDF
  // page could not be rendered: {cause}".
  [[nodiscard]] virtual core::Result<RgbaImage> render(float scale) const = 0;
};

class ScanDocument {
 public:
  virtual ~ScanDocument() = default;
  virtual std::int32_t page_count() const = 0;
  // The intake steps' page loader: Invalid "page {n}" past the largest index, Invalid "page {n}
  // can't be read: {cause}" for a page that does not load (n = index + 1).
  [[nodiscard]] virtual core::Result<std::unique_ptr<ScanPage>> load_pdf_page(std::uint32_t index) const = 0;
  // The engine layer's own loading by index: fails, with the layer's sentence, for an index
  // outside the document or a page the engine refuses.
  [[nodiscard]] virtual std::expected<std::unique_ptr<ScanPage>, std::string> load_page(
      std::int32_t index) const = 0;
};

// An open engine document as the scanned-page reading sees it.
class PdfiumScanDocument final : public ScanDocument {
 public:
  explicit PdfiumScanDocument(const PdfiumDocument& document) : document_(document) {}
  std::int32_t page_count() const override;
  [[nodiscard]] core::Result<std::unique_ptr<ScanPage>> load_pdf_page(std::uint32_t index) const override;
  [[nodiscard]] std::expected<std::unique_ptr<ScanPage>, std::string> load_page(
      std::int32_t index) const override;

 private:
  const PdfiumDocument& document_;
};

}  // namespace quilo::ingest
