#include "quilo/ingest/pdf/reading_step.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "quilo/base/uuid.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/pdf/figures.hpp"
#include "quilo/ingest/pdf/layout.hpp"
#include "quilo/ingest/pdf/page_lines.hpp"
#include "quilo/ingest/pdf/scan_document.hpp"
#include "quilo/ingest/pdf/scanned.hpp"
#include "quilo/ingest/pdf/text_layer.hpp"
#include "quilo/ingest/pdf/text_rules.hpp"
#include "quilo/log/log.hpp"

namespace quilo::ingest {

namespace {

constexpr std::string_view kLogTarget = "quilo_ingest::pdf";
constexpr float kTextPassShare = 0.4f;

class Run {
 public:
  Run(const PdfReadingOptions& options, const StepContext& ctx)
      : o_(options), ctx_(ctx), id_(ctx.source.id) {}

  [[nodiscard]] core::Result<void> go() {
    // The row may have changed since the job started: a link that turned out to be a web page
    // is read by the web steps instead.
    if (ctx_.source.url) {
      auto row = core::find_source_by(ctx_.db, "s.id", id_);
      if (!row) return std::unexpected(std::move(row).error());
      if (!*row) return std::unexpected(core::CoreError::not_found(fmt::format("source {}", id_)));
      if ((*row)->kind == "web") return {};
    }
    auto file = core::source_file_path(ctx_.db, id_);
    if (!file) return std::unexpected(std::move(file).error());
    if (!*file) return std::unexpected(core::CoreError::not_found(fmt::format("file for source {}", id_)));
    path_ = std::move(**file);

    auto read = extract();
    if (!read) {
      restore_held();
      return fail(std::move(read).error());
    }
    if (!*read) {  // cancelled: nothing written
      restore_held();
      return {};
    }
    Extracted& e = **read;
    auto written = core::replace_segments(ctx_.db, id_, e.segments);
    if (written) written = core::replace_figures(ctx_.db, id_, e.figures);
    if (!written) {
      restore_held();
      return written;
    }
    drop_held();
    return core::update_source_fields(ctx_.db, id_, e.fields);
  }

 private:
  // The figure files of the stored figure rows are moved aside before the figures folder is
  // emptied for the new ones, and put back when the run ends without storing new rows
  // (cancelled, failed, or its writes refused), so that the rows kept never lose their files.
  void hold_earlier_figures() {
    auto stored = core::query_figures(ctx_.db, id_);
    if (!stored || stored->empty()) return;
    held_.holding = ctx_.db.dir() / "tmp" / fmt::format("figures-held-{}", base::new_uuid_v7());
    std::size_t n = 0;
    for (const core::Figure& f : *stored) {
      const std::filesystem::path rel = std::filesystem::path(f.file_path).lexically_normal();
      if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") continue;
      const std::filesystem::path from = ctx_.db.dir() / rel;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(from, ec)) continue;
      std::filesystem::create_directories(held_.holding, ec);
      const std::filesystem::path to = held_.holding / std::to_string(n++);
      std::filesystem::rename(from, to, ec);
      if (ec) {
        QLOG_WARN("an earlier figure file of source {} could not be set aside: {}", id_, ec.message());
        continue;
      }
      held_.moved.emplace_back(from, to);
    }
  }

  void restore_held() {
    if (held_.holding.empty()) return;
    // The new run's files go first, so that the folder holds what the kept rows name.
    if (o_.figures.prepare_figures_dir) (void)o_.figures.prepare_figures_dir(ctx_.db, id_);
    for (const auto& [original, held] : held_.moved) {
      std::error_code ec;
      std::filesystem::create_directories(original.parent_path(), ec);
      std::filesystem::rename(held, original, ec);
      if (ec) QLOG_WARN("an earlier figure file of source {} could not be put back: {}", id_, ec.message());
    }
    drop_held();
  }

  void drop_held() {
    if (held_.holding.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(held_.holding, ec);
    held_ = {};
  }

  [[nodiscard]] core::Result<void> fail(core::CoreError error) {
    core::SourceFieldUpdate failed;
    failed.text_status = "failed";
    if (auto written = core::update_source_fields(ctx_.db, id_, failed); !written) {
      QLOG_WARN("the failed status of source {} could not be stored: {}", id_, written.error().display());
    }
    return std::unexpected(std::move(error));
  }

  [[nodiscard]] core::Result<PdfiumDocument> open() const { return open_pdfium_document(path_); }

  // The page at `index`, the document opened afresh first when the index is a multiple of the
  // reopening interval.
  [[nodiscard]] core::Result<PdfiumPage> page_at(std::optional<PdfiumDocument>& doc,
                                                 std::uint32_t index) const {
    if (index > 0 && index % kPdfReopenPages == 0) {
      auto fresh = open();
      if (!fresh) return std::unexpected(std::move(fresh).error());
      doc.reset();
      doc.emplace(std::move(*fresh));
    }
    return load_pdf_page(*doc, index);
  }

  // The extraction record, none when cancelled.
  [[nodiscard]] core::Result<std::optional<Extracted>> extract() {
    QUILO_TRY_VOID(ensure_pdfium(o_.pdfium_dir));
    std::optional<PdfiumDocument> doc;
    {
      auto opened = open();
      if (!opened) return std::unexpected(std::move(opened).error());
      doc.emplace(std::move(*opened));
    }
    const int count = std::max(0, doc->page_count());
    const auto n = static_cast<std::uint32_t>(count);

    std::vector<PageText> pages;
    pages.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (ctx_.cancelled()) return std::optional<Extracted>();
      auto page = page_at(doc, i);
      if (!page) return std::unexpected(std::move(page).error());
      auto text = read_page_text(*page);
      if (!text) return std::unexpected(std::move(text).error());
      pages.push_back(std::move(*text));
      ctx_.report(std::min(1.0f, static_cast<float>(i + 1) / static_cast<float>(n)) * kTextPassShare);
    }

    std::uint64_t first_chars = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(3, pages.size()); ++i)
      first_chars += pages[i].visible_chars;
    if (pages.empty() || first_chars < kUsableTextLayerChars) return scanned(*doc, std::move(pages), n);

    Extracted e;
    e.fields.page_count = n;
    e.fields.text_status = "ok";
    std::vector<PageLines> lines = build_page_lines(std::move(pages));
    e.segments = layout_pdf_text(lines);

    if (!o_.figures.prepare_figures_dir) {
      // No figure extraction: the pages need not be loaded a second time.
      ctx_.report(1.0f);
    } else {
      hold_earlier_figures();
      auto dir = o_.figures.prepare_figures_dir(ctx_.db, id_);
      if (!dir) return std::unexpected(std::move(dir).error());
      doc.reset();
      auto opened = open();
      if (!opened) return std::unexpected(std::move(opened).error());
      doc.emplace(std::move(*opened));
      for (std::uint32_t k = 1; k <= lines.size(); ++k) {
        if (ctx_.cancelled()) return std::optional<Extracted>();
        auto page = page_at(doc, k - 1);
        if (!page) return std::unexpected(std::move(page).error());
        if (o_.figures.page_figures) {
          auto found = o_.figures.page_figures(*doc, *page, lines[k - 1], k, id_, *dir);
          e.figures.insert(e.figures.end(), std::make_move_iterator(found.begin()),
                           std::make_move_iterator(found.end()));
        }
        ctx_.report(kTextPassShare +
                    (1 - kTextPassShare) *
                        std::min(1.0f, static_cast<float>(k) / static_cast<float>(std::max(n, 1u))));
      }
    }
    return std::optional<Extracted>(std::move(e));
  }

  // A PDF without a usable text layer, read from its page images.
  [[nodiscard]] core::Result<std::optional<Extracted>> scanned(const PdfiumDocument& doc,
                                                               std::vector<PageText> pages, std::uint32_t n) {
    Extracted e;
    e.fields.page_count = n;
    PdfiumScanDocument document(doc);
    ScanServices services;
    services.build_page_lines = [](std::vector<PageText> p) { return build_page_lines(std::move(p)); };
    services.layout_pdf_text = [](std::vector<PageLines> p) { return layout_pdf_text(p); };
    services.prepare_figures_dir = [this](const core::Db& db,
                                          std::string_view id) -> core::Result<FiguresDir> {
      if (!o_.figures.prepare_figures_dir)
        return std::unexpected(core::CoreError::invalid("figure extraction is not available"));
      return o_.figures.prepare_figures_dir(db, id);
    };
    services.save_figure = [this](const RgbaImage& picture, const std::filesystem::path& folder,
                                  std::string_view stem) -> core::Result<SavedFigure> {
      if (!o_.figures.save_figure)
        return std::unexpected(core::CoreError::invalid("figure extraction is not available"));
      return o_.figures.save_figure(picture, folder, stem);
    };
    if (o_.load_ocr) services.load_engine = o_.load_ocr;
    ScanInput in{.document = document,
                 .page_texts = std::move(pages),
                 .extracted = std::move(e),
                 .ocr_folder = o_.ocr_folder,
                 .ocr_source = o_.ocr_source,
                 .reader = o_.page_reader,
                 .progress = [this](float x) { ctx_.report(x); },
                 .cancelled = [this] { return ctx_.cancelled(); },
                 .db = &ctx_.db,
                 .source_id = id_};
    return read_pdf_pages(std::move(in), services);
  }

  struct HeldFigures {
    std::filesystem::path holding;                                               // empty: nothing held
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;  // original, held
  };

  const PdfReadingOptions& o_;
  const StepContext& ctx_;
  std::string id_;
  std::filesystem::path path_;
  HeldFigures held_;
};

}  // namespace

PdfFigureHooks pdf_figure_hooks() {
  PdfFigureHooks hooks;
  hooks.prepare_figures_dir = [](const core::Db& db, std::string_view source_id) {
    return prepare_figures_dir(db, source_id);
  };
  hooks.page_figures = [](const PdfiumDocument& document, const PdfiumPage& page, const PageLines& lines,
                          std::int64_t page_number, std::string_view source_id, const FiguresDir& dir) {
    return page_figures({.document = document,
                         .page = page,
                         .lines = lines,
                         .page_number = page_number,
                         .source_id = source_id,
                         .dir = dir,
                         .text = {caption_label, push_text_line}});
  };
  hooks.save_figure = [](const RgbaImage& picture, const std::filesystem::path& folder,
                         std::string_view stem) { return save_figure(picture, folder, stem); };
  return hooks;
}

core::Result<void> FiguresStep::run(const StepContext& ctx) const { return Run(options_, ctx).go(); }

}  // namespace quilo::ingest
