#include "quilo/ingest/pdf/scan_document.hpp"

namespace quilo::ingest {

namespace {

class PdfiumScanPage final : public ScanPage {
 public:
  explicit PdfiumScanPage(PdfiumPage page) : page_(std::move(page)) {}
  float width() const override { return page_.width(); }
  float height() const override { return page_.height(); }
  core::Result<RgbaImage> render(float scale) const override { return render_page_bitmap(page_, scale); }

 private:
  PdfiumPage page_;
};

}  // namespace

std::int32_t PdfiumScanDocument::page_count() const { return document_.page_count(); }

core::Result<std::unique_ptr<ScanPage>> PdfiumScanDocument::load_pdf_page(std::uint32_t index) const {
  auto page = ingest::load_pdf_page(document_, index);
  if (!page) return std::unexpected(std::move(page).error());
  return std::make_unique<PdfiumScanPage>(std::move(*page));
}

std::expected<std::unique_ptr<ScanPage>, std::string> PdfiumScanDocument::load_page(
    std::int32_t index) const {
  auto page = document_.load_page(index);
  if (!page) return std::unexpected(std::move(page).error());
  return std::make_unique<PdfiumScanPage>(std::move(*page));
}

}  // namespace quilo::ingest
