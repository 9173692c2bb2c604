// The library list with its start-of-run housekeeping, retrying a source, a source's
// file, reading time, and removing a source.

// g++ 12 takes asio's coroutine frame allocator for a mismatched delete when it inlines the
// blocking pool's hand-over into these bodies; the pair is asio's own and matches. The
// setting must come before the runtime's header.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "commands/library/frame.hpp"
#include "commands/source_commands/bodies.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/time.hpp"

namespace quilo::desktop::cmd::source_commands {

namespace {
constexpr std::string_view kLiveSources = "s.deleted_at IS NULL AND s.kind NOT IN ('draft', 'code')";
}

core::Result<AddedSource> add_stored_file(const core::Db& db, SourceServices& services,
                                          const std::filesystem::path& path) {
  auto added = QUILO_TRY(services.add_file_source(db, path));
  if (added.source.index_status == "pending") services.start_source(db, added.source, false, kUserSlotClass);
  return AddedSource{core::source_item(added.source, db.dir()), added.duplicate};
}

Reply<std::vector<core::SourceItem>> list_sources(AppPtr app, StatePtr state, ServicesPtr services) {
  auto work = [services = std::move(services)](core::Db& db) -> core::Result<std::vector<core::SourceItem>> {
    // The first listing on an opened library does the start-of-run housekeeping; whatever
    // of it fails is dropped, the listing still answers.
    if (!db.library_open_flag().exchange(true)) {
      if (auto purged = core::purge_trash(db, base::now_utc()))
        for (const auto& source : *purged) core::remove_purged_files(db.dir(), source);
      (void)services->collect_pending_sources(db);
      services->start_embedding_catch_up(db);
    } else if (!services->embedding_model_downloaded()) {
      services->start_embedding_catch_up(db);
    }
    auto rows = QUILO_TRY(core::list_sources_where(db, kLiveSources));
    return core::source_items(rows, db.dir());
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

Reply<core::SourceItem> retry_source(AppPtr app, StatePtr state, ServicesPtr services, std::string id) {
  auto work = [services = std::move(services),
               id = std::move(id)](core::Db& db) -> core::Result<core::SourceItem> {
    QUILO_TRY_VOID(core::set_index_status(db, id, core::IndexStatus::Pending));
    auto source = QUILO_TRY(core::find_source_by(db, "s.id", id));
    if (!source) return std::unexpected(core::CoreError::not_found(fmt::format("source {}", id)));
    if (source->index_status == "pending") services->start_source(db, *source, false, kUserSlotClass);
    return core::source_item(*source, db.dir());
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

Reply<ipc::Bytes> read_source_file(AppPtr app, StatePtr state, ServicesPtr services, std::string id) {
  // The person is looking at the source: its intake goes ahead of the others.
  services->prioritize_source_job(id);
  auto work = [id = std::move(id)](core::Db& db) -> core::Result<ipc::Bytes> {
    auto path = QUILO_TRY(core::source_file_path(db, id));
    if (!path) return std::unexpected(core::CoreError::not_found(fmt::format("file for source {}", id)));
    auto bytes = base::read_file(*path);
    if (!bytes) return std::unexpected(core::CoreError::from_io(bytes.error()));
    return ipc::Bytes(bytes->begin(), bytes->end());
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

Reply<void> record_reading(AppPtr app, StatePtr state, std::string source_id, std::string session_id,
                           std::int64_t seconds) {
  auto work = [source_id = std::move(source_id), session_id = std::move(session_id), seconds](core::Db& db) {
    return core::record_reading_credit(db, session_id, source_id, seconds);
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

Reply<void> remove_source(AppPtr app, StatePtr state, ServicesPtr services, std::string id) {
  auto work = [services, id = std::move(id)](core::Db& db) -> core::Result<void> {
    // The job stops first, so that it is stopped even when the removal then fails.
    services->cancel_source_job(id);
    QUILO_TRY_VOID(core::soft_delete_source(db, id));
    return core::purge_source(db, id);
  };
  auto removed = co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
  if (removed) services->refresh_library_profile_later();
  co_return removed;
}

}  // namespace quilo::desktop::cmd::source_commands
