#pragma once
// Reading a PDF whose text layer is missing or too thin from its page images: a vision model
// reads the pages when a page reader is at hand (cutting out the figures it reports), OCR reads
// the pages it did not, and when neither could read a page the caller's text layer is kept and
// the source marked as needing OCR.
//
//   ScanInput in{.document = doc, .page_texts = std::move(texts), .extracted = std::move(ext),
//                .ocr_folder = models, .ocr_source = source, .reader = reader,
//                .progress = [&](float x) { ctx.report(x); },
//                .cancelled = [&] { return ctx.cancelled(); }, .db = &ctx.db, .source_id = id};
//   auto read = read_pdf_pages(std::move(in), services);  // none: cancelled

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/ingest/ocr/models.hpp"
#include "quilo/ingest/pdf/page_text.hpp"
#include "quilo/ingest/pdf/scan_document.hpp"
#include "quilo/ingest/pdf/vision.hpp"
#include "quilo/ingest/step.hpp"

namespace quilo::ingest {

// What the reading uses of the rest of the PDF extraction and of the OCR engine's cache.
struct ScanServices {
  // The text-layer pages without their furniture, lines in reading order.
  std::function<std::vector<PageLines>(std::vector<PageText>)> build_page_lines;
  // Pages laid out into the source's segments (a single page is numbered 1).
  std::function<std::vector<core::Segment>(std::vector<PageLines>)> layout_pdf_text;
  // The source's figures folder, emptied.
  std::function<core::Result<FiguresDir>(const core::Db&, std::string_view source_id)> prepare_figures_dir;
  SaveFigure save_figure;
  // The shared OCR engine (the process's cache unless a test gives another).
  std::function<core::Result<std::shared_ptr<OcrEngine>>(const std::filesystem::path&,
                                                         const std::optional<OcrModelSource>&,
                                                         const OcrProgress&, const net::CancelCheck&)>
      load_engine = load_ocr_engine;
};

struct ScanInput {
  const ScanDocument& document;
  // The text layer as the caller read it, one page each in page order.
  std::vector<PageText> page_texts;
  // The extraction record so far; its status is set here.
  Extracted extracted;
  // Absent: OCR is not available to this reading.
  std::optional<std::filesystem::path> ocr_folder;
  std::optional<OcrModelSource> ocr_source;
  std::shared_ptr<const PageReader> reader;
  std::function<void(float)> progress;
  std::function<bool()> cancelled;
  const core::Db* db = nullptr;  // for the figures folder
  std::string source_id;
};

// At most this many pages go to the vision model, this many at a time.
inline constexpr std::uint32_t kVisionPages = 300;
inline constexpr std::uint32_t kVisionBatch = 4;

// The record with its status ("ocr" when the model or OCR read any page, "needs_ocr" when the
// text layer was kept), the segments in page order and the figures cut from page images; none
// when the job was cancelled; or the error that failed the whole reading.
[[nodiscard]] core::Result<std::optional<Extracted>> read_pdf_pages(ScanInput input,
                                                                    const ScanServices& services);

// The OCR of one page: rendered with its longer side at most 2500 pixels (at most 144 dots per
// inch), its recognised lines turned into text lines in points.
[[nodiscard]] core::Result<PageLines> ocr_page(const OcrEngine& engine, const ScanPage& page);

}  // namespace quilo::ingest
