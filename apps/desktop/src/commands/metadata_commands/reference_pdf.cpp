// A reference (a paper known only by its details) given its PDF from the scholarly services.
#include "commands/metadata_commands/reference_pdf.hpp"

#include <fmt/format.h>

#include "app/state.hpp"
#include "commands/library/frame.hpp"
#include "commands/metadata_commands/bodies.hpp"
#include "quilo/base/error.hpp"

namespace quilo::desktop::cmd::metadata_commands {

namespace {

// The user's library proxy prefix. The library-access settings are not part of this build
// yet, so no prefix is known.
[[nodiscard]] core::Result<std::optional<std::string>> library_proxy(const core::Db&) {
  return std::optional<std::string>();
}

// The reference's details; NotFound "source {id}", Invalid "{title} already has a file".
[[nodiscard]] core::Result<ReferenceLookupItem> load_reference(const core::Db& db, std::string_view id) {
  auto source = QUILO_TRY(core::find_source_by(db, "s.id", id));
  if (!source) return std::unexpected(core::CoreError::not_found(fmt::format("source {}", id)));
  if (source->kind != "reference")
    return std::unexpected(core::CoreError::invalid(fmt::format("{} already has a file", source->title)));
  ReferenceLookupItem item;
  item.details = QUILO_TRY(core::get_source_metadata(db, id));
  if (!item.details.authors.empty()) item.first_author = item.details.authors.front();
  item.url = source->url;
  return item;
}

[[nodiscard]] core::Result<PdfFindResult> find_pdf(const core::Db& db, ReferencePdfServices& services,
                                                   const std::string& id) {
  ReferenceLookupItem item = QUILO_TRY(load_reference(db, id));
  item.library_proxy = QUILO_TRY(library_proxy(db));
  PaperLookup found = QUILO_TRY(services.enrich_imported_item(item));
  if (!found.pdf) return PdfFindResult{std::move(found.status), std::nullopt, std::move(found.url)};
  const core::Source attached = QUILO_TRY(services.upsert_imported_reference(db, id, *found.pdf));
  services.queue_imported_sources(db, attached);
  return PdfFindResult{"attached", attached.id, std::nullopt};
}

}  // namespace

asio::awaitable<ipc::CmdResult<PdfFindResult>> reference_find_pdf(std::shared_ptr<shell::AppHandle> app,
                                                                  std::shared_ptr<AppState> state,
                                                                  std::string id) {
  auto services = app->try_state<ReferencePdfServices>();
  if (!services)
    co_return std::unexpected(
        ipc::CommandError::internal("Finding a paper's PDF is not part of this build."));
  auto work = [services, id = std::move(id)](core::Db& db) { return find_pdf(db, *services, id); };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

}  // namespace quilo::desktop::cmd::metadata_commands
