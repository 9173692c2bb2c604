#pragma once
// Documents for the scanned-page reading made of pages rendered beforehand: each page has a
// size in points and the image its rendering gives, whatever the scale asked for (recorded).

#include <fmt/format.h>

#include <vector>

#include "quilo/ingest/pdf/scan_document.hpp"

namespace quilo::ingest::scan_fakes {

struct FakePageData {
  float width = 612;
  float height = 792;
  RgbaImage image;
  bool render_fails = false;
};

// A white image whose width tells the pages apart (the reader sees only the PNG's header).
inline RgbaImage marked_image(std::uint32_t width, std::uint32_t height = 8) {
  return {width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, 255)};
}

class FakePage final : public ScanPage {
 public:
  FakePage(const FakePageData& data, std::vector<float>* scales) : data_(data), scales_(scales) {}
  float width() const override { return data_.width; }
  float height() const override { return data_.height; }
  [[nodiscard]] core::Result<RgbaImage> render(float scale) const override {
    if (scales_) scales_->push_back(scale);
    if (data_.render_fails) {
      return std::unexpected(
          core::CoreError::invalid("a PDF page could not be rendered: the engine said no"));
    }
    return data_.image;
  }

 private:
  const FakePageData& data_;
  std::vector<float>* scales_;
};

class FakeDocument final : public ScanDocument {
 public:
  std::vector<FakePageData> pages;
  // Pages from this index on refuse to load.
  std::int32_t unloadable_from = INT32_MAX;
  mutable std::vector<float> scales;

  std::int32_t page_count() const override { return static_cast<std::int32_t>(pages.size()); }
  [[nodiscard]] core::Result<std::unique_ptr<ScanPage>> load_pdf_page(std::uint32_t index) const override {
    if (index >= pages.size())
      return std::unexpected(core::CoreError::invalid(fmt::format("page {}", index + 1)));
    if (static_cast<std::int64_t>(index) >= unloadable_from) {
      return std::unexpected(
          core::CoreError::invalid(fmt::format("page {} can't be read: broken", index + 1)));
    }
    return std::make_unique<FakePage>(pages[index], &scales);
  }
  [[nodiscard]] std::expected<std::unique_ptr<ScanPage>, std::string> load_page(
      std::int32_t index) const override {
    if (index < 0 || index >= page_count() || index >= unloadable_from) {
      return std::unexpected(std::string("no such page"));
    }
    return std::make_unique<FakePage>(pages[static_cast<std::size_t>(index)], &scales);
  }
};

}  // namespace quilo::ingest::scan_fakes
