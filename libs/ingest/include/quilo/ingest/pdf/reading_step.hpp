#pragma once
// The intake step that reads a stored PDF: it decides from the first pages whether the PDF has
// a usable text layer; if so the text layer is laid out into page segments and the figures are
// taken from the pages' pictures, otherwise the pages are read from their images (a vision
// model or OCR). It then replaces the source's segments and figures and sets its page count
// and text status. A cancelled run writes nothing; a failed one writes only the status
// "failed".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/ingest/ocr/models.hpp"
#include "quilo/ingest/pdf/page_text.hpp"
#include "quilo/ingest/pdf/pdfium.hpp"
#include "quilo/ingest/pdf/vision.hpp"
#include "quilo/ingest/step.hpp"

namespace quilo::ingest {

// Figure extraction as the reading step uses it. Each part may be empty: without
// `prepare_figures_dir` the text-layer pages give no figures, and the page images of a
// scanned PDF read by a vision model cannot keep theirs.
struct PdfFigureHooks {
  // Empties the source's figures folder and names it (absolute, and relative to the library).
  std::function<core::Result<FiguresDir>(const core::Db& db, std::string_view source_id)> prepare_figures_dir;
  // The figures of one text-layer page (numbered from 1) of the open document, whose lines
  // give their captions. Never fails: a page whose figures cannot be kept gives none.
  std::function<std::vector<core::Figure>(const PdfiumDocument& document, const PdfiumPage& page,
                                          const PageLines& lines, std::int64_t page_number,
                                          std::string_view source_id, const FiguresDir& dir)>
      page_figures;
  // Writes one figure picture (used for the figures a vision model finds on page images).
  SaveFigure save_figure;
};

// The figure extraction the program uses (the figures folder, page figures and figure files of
// `pdf/figures.hpp`).
[[nodiscard]] PdfFigureHooks pdf_figure_hooks();

struct PdfReadingOptions {
  // The engine folder (else QUILO_PDFIUM_DIR, else the system's library search).
  std::optional<std::filesystem::path> pdfium_dir;
  // The OCR model folder; absent: no OCR.
  std::optional<std::filesystem::path> ocr_folder;
  // Where missing OCR models are fetched from; absent: only models already there are used.
  std::optional<OcrModelSource> ocr_source;
  // The vision model's page reader; absent: scanned pages go to OCR.
  std::shared_ptr<const PageReader> page_reader;
  PdfFigureHooks figures = pdf_figure_hooks();
  // The OCR engine's cache (the process's own unless a test gives another).
  std::function<core::Result<std::shared_ptr<OcrEngine>>(const std::filesystem::path&,
                                                         const std::optional<OcrModelSource>&,
                                                         const OcrProgress&, const net::CancelCheck&)>
      load_ocr = load_ocr_engine;
};

// The first three pages together need this many visible characters for the text layer to be
// used.
inline constexpr std::uint64_t kUsableTextLayerChars = 200;
// The document is opened again after this many pages, so that the engine's caches of one
// document do not grow without end.
inline constexpr std::uint32_t kPdfReopenPages = 200;

class FiguresStep final : public IngestStep {
 public:
  explicit FiguresStep(PdfReadingOptions options) : options_(std::move(options)) {}
  std::uint8_t stage() const override { return kStageExtracting; }
  bool reads_text() const override { return true; }
  // Blocking; polls the context's cancellation once per page and reports progress: up to 0.4
  // while the text layer is read, the rest while figures (or scanned pages) are read.
  [[nodiscard]] core::Result<void> run(const StepContext& ctx) const override;

 private:
  PdfReadingOptions options_;
};

}  // namespace quilo::ingest
