// Whether citation files found among a person's files are imported: one switch of the
// library, on until turned off.
#include "app/state.hpp"
#include "commands/library/frame.hpp"
#include "commands/metadata_commands/bodies.hpp"
#include "quilo/core/settings.hpp"

namespace quilo::desktop::cmd::metadata_commands {

asio::awaitable<ipc::CmdResult<void>> set_import_citation_files(std::shared_ptr<shell::AppHandle> app,
                                                                std::shared_ptr<AppState> state, bool on) {
  auto work = [on](core::Db& db) {
    return db.with_writer([on](core::sql::Connection& conn) {
      return core::put_setting(conn, "import_citation_files", on ? "true" : "false");
    });
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

asio::awaitable<ipc::CmdResult<bool>> import_citation_files(std::shared_ptr<shell::AppHandle> app,
                                                            std::shared_ptr<AppState> state) {
  auto work = [](core::Db& db) {
    return db.with_writer([](core::sql::Connection& conn) { return core::get_import_citation_files(conn); });
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

}  // namespace quilo::desktop::cmd::metadata_commands
