#include "quilo/ingest/meta/step.hpp"

#include <fmt/format.h>

#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/time.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/references.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/meta/neighbours.hpp"
#include "quilo/ingest/pdf/page_lines.hpp"
#include "quilo/ingest/pdf/pdfium.hpp"
#include "quilo/ingest/pdf/text_layer.hpp"
#include "quilo/log/log.hpp"

namespace quilo::ingest::meta {

namespace {

constexpr std::string_view kLogTarget = "quilo_ingest::meta";

[[nodiscard]] core::Result<std::optional<std::string>> metadata_status(core::Conn& conn,
                                                                       std::string_view id) {
  return conn.query_value<std::string>("SELECT metadata_status FROM sources WHERE id = ?1", id);
}

}  // namespace

core::Result<void> apply_metadata_result(const core::Db& db, std::string_view source_id,
                                         const MetadataMatch& match) {
  return db.write([&](core::Tx& tx) -> core::Result<void> {
    // Details typed by a person win over anything looked up, also when they were typed while
    // the lookup ran.
    if (QUILO_TRY(metadata_status(tx, source_id)) == std::optional<std::string>("manual")) return {};
    if (const auto* none = std::get_if<MetadataNotFound>(&match)) {
      core::SourceFieldUpdate update;
      update.title = none->title_candidate;
      update.metadata_status = "failed";
      return core::update_source_fields(tx, source_id, update);
    }
    const WorkMetadata& work = std::get<MetadataFound>(match).work;
    core::SourceFieldUpdate update;
    update.title = work.title;
    update.year = work.year;
    update.venue = work.venue;
    update.doi = work.doi;
    update.arxiv_id = work.arxiv_id;
    update.abstract = work.abstract;
    if (!work.authors.empty()) update.authors_json = core::authors_to_json(work.authors);
    update.metadata_status = "matched";
    if (work.arxiv_id) {
      if (auto other = QUILO_TRY(core::find_duplicate_source(tx, source_id, "arxiv_id", *work.arxiv_id)))
        QUILO_TRY_VOID(core::record_duplicate(tx, source_id, *other, "arxiv_id", *work.arxiv_id));
    }
    auto written = core::update_source_fields(tx, source_id, update);
    if (written || !work.doi || written.error().kind != core::CoreErrorKind::Conflict) return written;
    // Another source holds the DOI: note it, and keep the rest of the details.
    if (auto other = QUILO_TRY(core::find_duplicate_source(tx, source_id, "doi", *work.doi)))
      QUILO_TRY_VOID(core::record_duplicate(tx, source_id, *other, "doi", *work.doi));
    update.doi.reset();
    return core::update_source_fields(tx, source_id, update);
  });
}

MetadataStep::MetadataStep(MetadataServices services, std::shared_ptr<const MetadataHttp> client,
                           PdfInfoReader read_pdf_info)
    : services_(std::move(services)), client_(std::move(client)), read_pdf_info_(std::move(read_pdf_info)) {}

core::Result<void> MetadataStep::run(const StepContext& ctx) const {
  if (ctx.cancelled()) return {};
  const std::string& id = ctx.source.id;
  if (ctx.source.url) {
    auto row = QUILO_TRY(core::find_source_by(ctx.db, "s.id", id));
    if (!row) return std::unexpected(core::CoreError::not_found(fmt::format("source {}", id)));
    // The link turned out to be a web page: nothing to look up.
    if (row->kind == "web") return {};
  }
  auto status = QUILO_TRY(ctx.db.read([&](core::Conn& c) { return metadata_status(c, id); }));
  if (status == std::optional<std::string>("manual")) return {};

  MetadataInput input;
  for (const core::Segment& s : QUILO_TRY(core::load_segments(ctx.db, id))) {
    if (!s.page || *s.page > 2) continue;
    if (!input.page_text.empty()) input.page_text += '\n';
    input.page_text += s.text;
  }
  // Without a readable file the lookup runs on the segment text alone.
  auto path = core::source_file_path(ctx.db, id);
  if (path && *path && read_pdf_info_) {
    if (auto info = read_pdf_info_(**path)) input.pdf_info = std::move(*info);
  }
  ctx.report(0.2f);
  MetadataMatch match = client_ ? match_metadata(*client_, services_, input)
                                : MetadataMatch(MetadataNotFound{document_title_candidate(input.pdf_info)});
  if (ctx.cancelled()) return {};
  return apply_metadata_result(ctx.db, id, match);
}

core::Result<void> store_fetched_pdf(const FetchedPdfSteps& steps, const StepContext& ctx,
                                     std::string_view url, std::string_view file_name,
                                     std::string_view bytes) {
  const std::size_t window = std::min<std::size_t>(bytes.size(), 1024);
  if (window < 5 || bytes.substr(0, window).find("%PDF-") == std::string_view::npos)
    return std::unexpected(core::CoreError::invalid("The link didn't return a PDF."));
  const std::string& id = ctx.source.id;
  const std::string name = safe_file_name(file_name, "pdf");
  const std::filesystem::path folder = ctx.db.dir() / "sources" / id;
  QUILO_TRY_VOID(write_source_file(folder, name, bytes));
  const std::string relative = fmt::format("sources/{}/{}", id, name);

  // An earlier PDF of this source under another name goes.
  if (auto old = core::source_file_path(ctx.db, id); old && *old) {
    const std::filesystem::path& previous = **old;
    if (previous.parent_path().lexically_normal() == folder.lexically_normal() &&
        previous.filename() != std::filesystem::path(name)) {
      std::error_code ignored;
      std::filesystem::remove(previous, ignored);
    }
  }

  const std::string hash = base::to_hex(base::sha256(bytes));
  if (auto hashed = core::set_source_file_hash(ctx.db, id, hash);
      !hashed && hashed.error().kind != core::CoreErrorKind::Conflict)
    return std::unexpected(hashed.error());

  core::SourceFieldUpdate update;
  update.file_path = relative;
  update.fetched_at = base::now_rfc3339();
  auto row = QUILO_TRY(core::find_source_by(ctx.db, "s.id", id));
  if (!row) return std::unexpected(core::CoreError::not_found(fmt::format("source {}", id)));
  if (row->title == url) {
    auto meta = QUILO_TRY(core::get_source_metadata(ctx.db, id));
    if (meta.metadata_status != "manual") {
      std::string title = guess_title(file_name);
      if (!text::is_blank(title)) update.title = std::move(title);
    }
  }
  QUILO_TRY_VOID(core::update_source_fields(ctx.db, id, update));

  if (ctx.source.kind == "web") {
    QUILO_TRY_VOID(core::set_source_kind(ctx.db, id, "pdf"));
    if (steps.pdf_reading) QUILO_TRY_VOID(steps.pdf_reading->run(ctx));
    if (steps.metadata) QUILO_TRY_VOID(steps.metadata->run(ctx));
  }
  return {};
}

core::Result<PdfInfo> read_pdf_info(const std::optional<std::filesystem::path>& engine_dir,
                                    const std::filesystem::path& pdf) {
  QUILO_TRY_VOID(ensure_pdfium(engine_dir));
  auto document = QUILO_TRY(open_pdfium_document(pdf));
  PdfInfo info;
  if (auto title = document.meta_text("Title"); !title.empty()) info.title = std::move(title);
  for (const char* tag : {"Subject", "Keywords"})
    if (auto text = document.meta_text(tag); !text.empty()) info.info_texts.push_back(std::move(text));
  if (document.page_count() < 1) return info;
  std::vector<PageText> first;
  {
    auto page = QUILO_TRY(load_pdf_page(document, 0));
    first.push_back(QUILO_TRY(read_page_text(page)));
  }
  for (auto& page : build_page_lines(std::move(first)))
    for (auto& line : page.lines) info.lines.push_back({std::move(line.text), line.size});
  return info;
}

}  // namespace quilo::ingest::meta
