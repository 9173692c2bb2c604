#include "quilo/ingest/pdf/scanned.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "quilo/log/log.hpp"

namespace quilo::ingest {

namespace {

constexpr std::string_view kLogTarget = "quilo_ingest::pdf";

// Progress of the step: the vision pass from 0.4 to 0.9, the OCR models' download from 0.4 to
// 0.5, the full OCR pass from 0.5 to 1.
constexpr float kVisionStart = 0.4f, kVisionEnd = 0.9f;
constexpr float kDownloadStart = 0.4f, kDownloadEnd = 0.5f;

struct Reader {
  ScanInput& in;
  const ScanServices& services;

  void report(float x) const {
    if (in.progress) in.progress(x);
  }
  bool cancelled() const { return in.cancelled && in.cancelled(); }

  std::optional<Extracted> finish(std::string status, std::vector<core::Segment> segments,
                                  std::vector<core::Figure> figures) {
    in.extracted.fields.text_status = std::move(status);
    in.extracted.segments = std::move(segments);
    in.extracted.figures = std::move(figures);
    return std::move(in.extracted);
  }

  [[nodiscard]] core::Result<std::optional<Extracted>> text_layer() {
    auto lines = services.build_page_lines(std::move(in.page_texts));
    return finish("needs_ocr", services.layout_pdf_text(std::move(lines)), {});
  }

  [[nodiscard]] core::Result<std::shared_ptr<OcrEngine>> start_ocr(const OcrProgress& progress) const {
    return services.load_engine(*in.ocr_folder, in.ocr_source, progress, [this] { return cancelled(); });
  }
};

// The vision pass's work on one batch of pages: their images, and what the reader made of each.
struct VisionPage {
  PageImage image;
  std::expected<PageReading, std::string> reading = std::unexpected(std::string("the reader stopped"));
};

}  // namespace

core::Result<PageLines> ocr_page(const OcrEngine& engine, const ScanPage& page) {
  const float w = page.width(), h = page.height();
  const float scale = std::min(2.0f, 2500.0f / std::max(1.0f, std::max(w, h)));
  auto image = page.render(scale);
  if (!image) return std::unexpected(std::move(image).error());
  auto lines = ocr_page_lines(engine, {image->pixels, image->width, image->height});
  if (!lines) return std::unexpected(std::move(lines).error());
  const float k = std::max(static_cast<float>(image->width) / std::max(w, 1.0f), 1.1920929e-7f);
  PageLines out;
  out.width = w;
  out.height = h;
  out.from_text_layer = false;
  out.lines.reserve(lines->size());
  for (auto& l : *lines) {
    out.lines.push_back(
        {std::move(l.text), l.left / k, l.right / k, l.top / k, l.bottom / k, (l.bottom - l.top) / k, false});
  }
  return out;
}

core::Result<std::optional<Extracted>> read_pdf_pages(ScanInput input, const ScanServices& services) {
  Reader r{input, services};
  const std::int32_t count = std::max(0, input.document.page_count());
  const auto n = static_cast<std::uint32_t>(count);
  std::vector<std::optional<PageReading>> slots(n);
  std::vector<core::Figure> figures;
  bool any_read = false;

  // Vision pass.
  if (input.reader) {
    if (!input.db) return std::unexpected(core::CoreError::invalid("no library to keep the figures in"));
    auto dir = services.prepare_figures_dir(*input.db, input.source_id);
    if (!dir) return std::unexpected(std::move(dir).error());
    const std::uint32_t m = std::min(n, kVisionPages);
    for (std::uint32_t start = 0; start < m; start += kVisionBatch) {
      if (r.cancelled()) return std::optional<Extracted>();
      const std::uint32_t end = std::min(m, start + kVisionBatch);
      std::vector<VisionPage> batch;
      batch.reserve(end - start);
      for (std::uint32_t i = start; i < end; ++i) {
        auto page = input.document.load_pdf_page(i);
        if (!page) return std::unexpected(std::move(page).error());
        auto image = make_page_image(**page);
        if (!image) return std::unexpected(std::move(image).error());
        batch.push_back({std::move(*image)});
      }
      {
        // One thread per page; all are joined before the batch's readings are used.
        std::vector<std::jthread> threads;
        threads.reserve(batch.size());
        for (VisionPage& v : batch) {
          threads.emplace_back([&reader = *input.reader, &v] {
            try {
              v.reading = reader.read(v.image.png);
            } catch (...) { v.reading = std::unexpected(std::string("the reader stopped")); }
          });
        }
      }
      for (std::uint32_t i = start; i < end; ++i) {
        VisionPage& v = batch[i - start];
        if (!v.reading) {
          QLOG_INFO("the AI didn't read a scanned page: {}", v.reading.error());
          continue;
        }
        auto cut = cut_read_figures(static_cast<std::int64_t>(i) + 1, v.reading->figures, v.image.bitmap,
                                    *dir, input.source_id, services.save_figure);
        figures.insert(figures.end(), std::make_move_iterator(cut.begin()),
                       std::make_move_iterator(cut.end()));
        slots[i] = std::move(*v.reading);
        any_read = true;
      }
      r.report(kVisionStart +
               (kVisionEnd - kVisionStart) * std::min(1.0f, static_cast<float>(end) / static_cast<float>(n)));
    }
  }

  // Mixed pass: pages the model read give their reading, the others OCR when it starts.
  if (any_read) {
    std::vector<core::Segment> segments;
    std::optional<std::string> heading;
    bool tried_engine = false;
    std::shared_ptr<OcrEngine> engine;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (r.cancelled()) return std::optional<Extracted>();
      const auto p = static_cast<std::int64_t>(i) + 1;
      if (slots[i]) {
        if (auto segment = reading_to_segment(p, slots[i]->text, heading))
          segments.push_back(std::move(*segment));
        continue;
      }
      if (!tried_engine) {
        tried_engine = true;
        if (input.ocr_folder) {
          auto started = r.start_ocr(nullptr);
          if (started) engine = std::move(*started);
        }
      }
      if (!engine) continue;
      auto page = input.document.load_pdf_page(i);
      if (!page) return std::unexpected(std::move(page).error());
      auto lines = ocr_page(*engine, **page);
      if (!lines) return std::unexpected(std::move(lines).error());
      page->reset();
      std::vector<PageLines> one;
      one.push_back(std::move(*lines));
      for (core::Segment& s : services.layout_pdf_text(std::move(one))) {
        s.page = p;
        if (!s.heading) s.heading = heading;
        segments.push_back(std::move(s));
      }
    }
    return r.finish("ocr", std::move(segments), std::move(figures));
  }

  if (!input.ocr_folder) return r.text_layer();
  auto engine = r.start_ocr([&](float x) {
    r.report(kDownloadStart + (kDownloadEnd - kDownloadStart) * std::clamp(x, 0.0f, 1.0f));
  });
  if (!engine) {
    QLOG_WARN("OCR unavailable: {}", engine.error().display());
    return r.text_layer();
  }

  // Full OCR pass.
  const std::int32_t total = std::max(0, input.document.page_count());
  std::vector<PageLines> pages;
  for (std::int32_t i = 0; i < std::numeric_limits<std::int32_t>::max(); ++i) {
    auto page = input.document.load_page(i);
    if (!page) break;
    if (r.cancelled()) return std::optional<Extracted>();
    auto lines = ocr_page(**engine, **page);
    if (!lines) return std::unexpected(std::move(lines).error());
    pages.push_back(std::move(*lines));
    r.report(0.5f +
             0.5f * std::min(1.0f, static_cast<float>(i + 1) / static_cast<float>(std::max(total, 1))));
  }
  return r.finish("ocr", services.layout_pdf_text(std::move(pages)), {});
}

}  // namespace quilo::ingest
