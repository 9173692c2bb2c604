// How papers are kept (copies or links to the person's files), moving them between the two,
// and pointing a source at its file again after it moved.

// g++ 12 takes asio's coroutine frame allocator for a mismatched delete when it inlines the
// blocking pool's hand-over into these bodies; the pair is asio's own and matches. The
// setting must come before the runtime's header.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <system_error>

#include "commands/library/frame.hpp"
#include "commands/source_commands/bodies.hpp"
#include "quilo/base/text.hpp"
#include "quilo/core/fingerprint.hpp"
#include "quilo/platform/file.hpp"
#include "quilo/shell/backend.hpp"

namespace quilo::desktop::cmd::source_commands {

namespace fs = std::filesystem;

void from_json(const Json& json, StorageChoice& choice) {
  if (json == "copy") choice.value = core::PaperStorage::Copy;
  else if (json == "link") choice.value = core::PaperStorage::Link;
  else throw std::invalid_argument("unknown variant " + json.dump() + ", expected `copy` or `link`");
}

Reply<core::PaperStorageSummary> paper_storage(AppPtr app, StatePtr state) {
  auto work = [](core::Db& db) { return core::paper_storage_summary(db); };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

Reply<void> set_paper_storage(AppPtr app, StatePtr state, StorageChoice storage) {
  auto work = [storage](core::Db& db) { return core::set_paper_storage(db, storage.value); };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

Reply<core::StorageMoveResult> paper_storage_free_up(AppPtr app, StatePtr state) {
  auto work = [](core::Db& db) { return core::free_up_paper_storage(db); };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

Reply<core::StorageMoveResult> paper_storage_copy_in(AppPtr app, StatePtr state) {
  auto work = [](core::Db& db) { return core::copy_in_linked_papers(db); };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

namespace {

std::string path_text(const fs::path& path) {
  std::string out;
  for (char32_t cp : text::decode_utf8(path.native())) text::append_utf8(out, cp);
  return out;
}

[[nodiscard]] core::Result<std::vector<std::uint8_t>> file_head(const fs::path& path, std::size_t limit) {
  auto file = platform::File::open(path, platform::File::Mode::Read);
  if (!file) return std::unexpected(core::CoreError::from_io(file.error()));
  std::vector<std::uint8_t> head(limit);
  std::size_t filled = 0;
  while (filled < limit) {
    auto n = file->read(std::span(head).subspan(filled));
    if (!n) return std::unexpected(core::CoreError::from_io(n.error()));
    if (*n == 0) break;
    filled += *n;
  }
  head.resize(filled);
  return head;
}

}  // namespace

core::Result<core::SourceItem> relink_source(const core::Db& db, SourceServices& services,
                                             std::string_view id, const fs::path& chosen) {
  auto source = QUILO_TRY(core::find_source_by(db, "s.id", id));
  if (!source) return std::unexpected(core::CoreError::not_found(fmt::format("source {}", id)));
  std::string name = chosen.has_filename() ? path_text(chosen.filename()) : std::string();
  auto head = QUILO_TRY(file_head(chosen, 256 * 1024));
  auto kind = QUILO_TRY(services.source_kind_for_file(name, head));
  if (kind != source->kind)
    return std::unexpected(core::CoreError::invalid(fmt::format(
        "{} isn't the same kind of file as {}", name, core::source_item(*source, db.dir()).file_name)));
  std::error_code ec;
  if (chosen.empty())
    return std::unexpected(core::CoreError::from_io(std::make_error_code(std::errc::invalid_argument)));
  fs::path absolute = fs::absolute(chosen, ec);
  if (ec) return std::unexpected(core::CoreError::from_io(ec));
  auto hashed = QUILO_TRY(core::hash_file(absolute));
  auto stored = QUILO_TRY(db.read([&](core::Conn& conn) {
    return conn.query_value<std::string>("SELECT file_hash FROM sources WHERE id = ?1", id);
  }));
  bool changed = !stored || *stored != hashed.hex;
  if (changed) {
    auto other = QUILO_TRY(core::find_source_by(db, "s.file_hash", hashed.hex));
    if (other && other->id != id)
      return std::unexpected(
          core::CoreError::conflict(fmt::format("{} is already in your library as {}", name, other->title)));
    QUILO_TRY_VOID(core::set_source_file_hash(db, id, hashed.hex));
    QUILO_TRY_VOID(core::set_index_status(db, id, core::IndexStatus::Pending));
  }
  QUILO_TRY_VOID(core::set_storage_mode(db, id, core::FileLink{absolute, hashed.bytes}));
  auto updated = QUILO_TRY(core::find_source_by(db, "s.id", id));
  if (!updated) return std::unexpected(core::CoreError::not_found(fmt::format("source {}", id)));
  if (changed) {
    // The content changed: extraction and indexing start again from the new file.
    services.cancel_source_job(id);
    services.start_source(db, *updated, false, kUserSlotClass);
  }
  return core::source_item(*updated, db.dir());
}

Reply<std::optional<core::SourceItem>> locate_source_file(AppPtr app, StatePtr state, ServicesPtr services,
                                                          std::string id) {
  auto ask = [app] {
    return app->backend().dialog(shell::DialogRequest{shell::DialogRequest::Kind::OpenFile,
                                                      "Locate the paper's file",
                                                      {"Papers", "pdf", "txt", "md", "markdown"}});
  };
  auto answer = co_await app->runtime().spawn_blocking(std::move(ask));
  if (!answer) co_return std::unexpected(ipc::CommandError::internal(answer.error().display()));
  if (!*answer) co_return std::optional<core::SourceItem>{};
  if (!(*answer)->is_string())
    co_return std::unexpected(ipc::CommandError::internal("URL is not a valid path"));
  fs::path chosen((*answer)->get<std::string>());
  auto work = [services = std::move(services), id = std::move(id),
               chosen](core::Db& db) -> core::Result<std::optional<core::SourceItem>> {
    return QUILO_TRY(relink_source(db, *services, id, chosen));
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

}  // namespace quilo::desktop::cmd::source_commands
