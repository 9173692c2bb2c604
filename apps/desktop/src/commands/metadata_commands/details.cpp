// A source's details panel: where its file lies, showing it in the file manager, how much it
// was read; and the text of web pages and transcripts with the places of their highlights.
#include <filesystem>
#include <system_error>

#include "app/state.hpp"
#include "commands/library/frame.hpp"
#include "commands/metadata_commands/bodies.hpp"
#include "quilo/base/text.hpp"
#include "quilo/core/anchors/place.hpp"
#include "quilo/core/anchors/text_anchors.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/platform/desktop.hpp"

namespace quilo::desktop::cmd::metadata_commands {
namespace fs = std::filesystem;

namespace {

// The path as text; bytes that are not UTF-8 read as U+FFFD.
std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.string()); }

}  // namespace

asio::awaitable<ipc::CmdResult<void>> reveal_source(std::shared_ptr<shell::AppHandle> app,
                                                    std::shared_ptr<AppState> state, std::string id) {
  auto find = [id](core::Db& db) -> core::Result<fs::path> {
    auto path = QUILO_TRY(core::source_file_path(db, id));
    if (!path) return std::unexpected(core::CoreError::not_found(fmt::format("file for source {}", id)));
    return std::move(*path);
  };
  auto path = co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(find));
  if (!path) co_return std::unexpected(std::move(path).error());

  // The file manager is asked on a blocking thread of its own: the check touches the disk.
  auto show = [app, path = std::move(*path)]() -> std::expected<void, std::string> {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", path_text(path), ec.message()));
    if (!fs::exists(absolute, ec))
      return std::unexpected(fmt::format("{}: the file is no longer there", path_text(absolute)));
    return app->backend().launch(platform::reveal_command(absolute));
  };
  auto shown = co_await app->runtime().spawn_blocking(std::move(show));
  if (!shown) co_return std::unexpected(ipc::CommandError::io(shown.error().display()));
  if (!*shown) co_return std::unexpected(ipc::CommandError::io(std::move(*shown).error()));
  co_return ipc::CmdResult<void>();
}

asio::awaitable<ipc::CmdResult<std::optional<std::string>>> source_location(
    std::shared_ptr<shell::AppHandle> app, std::shared_ptr<AppState> state, std::string id) {
  auto work = [id = std::move(id)](core::Db& db) -> core::Result<std::optional<std::string>> {
    auto path = QUILO_TRY(core::source_file_path(db, id));
    if (!path) return std::optional<std::string>{};
    return std::optional<std::string>{path_text(*path)};
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

asio::awaitable<ipc::CmdResult<ReadingStats>> reading_stats(std::shared_ptr<shell::AppHandle> app,
                                                            std::shared_ptr<AppState> state, std::string id) {
  auto work = [id = std::move(id)](core::Db& db) -> core::Result<ReadingStats> {
    return db.read([&](core::Conn& conn) -> core::Result<ReadingStats> {
      auto stmt = QUILO_TRY(conn.prepare(
          "SELECT total_active_seconds, session_count, last_read_at FROM source_reading WHERE source_id = ?1"));
      QUILO_TRY_VOID(stmt.bind_all(id));
      if (!QUILO_TRY(stmt.step()))
        return std::unexpected(core::CoreError::not_found(fmt::format("source {}", id)));
      ReadingStats stats;
      stats.total_active_seconds = QUILO_TRY(stmt.get<std::int64_t>(0));
      stats.session_count = QUILO_TRY(stmt.get<std::int64_t>(1));
      stats.last_read_at = QUILO_TRY(stmt.get<std::optional<std::string>>(2));
      return stats;
    });
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

asio::awaitable<ipc::CmdResult<Json>> read_source_text(std::shared_ptr<shell::AppHandle> app,
                                                       std::shared_ptr<AppState> state, std::string id) {
  auto work = [id = std::move(id)](core::Db& db) -> core::Result<Json> {
    return core::source_text_reply_to_json(QUILO_TRY(core::read_source_text(db, id)));
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

asio::awaitable<ipc::CmdResult<Json>> make_text_anchor(std::shared_ptr<shell::AppHandle> app,
                                                       std::shared_ptr<AppState> state, std::string id,
                                                       std::uint64_t start, std::uint64_t end) {
  auto work = [id = std::move(id), start, end](core::Db& db) -> core::Result<Json> {
    return core::text_anchor_to_json(QUILO_TRY(core::make_text_anchor(db, id, start, end)));
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

}  // namespace quilo::desktop::cmd::metadata_commands
