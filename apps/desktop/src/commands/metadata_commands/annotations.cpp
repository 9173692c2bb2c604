// A source's annotation document, written and read whole by the viewer.
#include "quilo/core/store/annotations.hpp"
#include "app/state.hpp"
#include "commands/library/frame.hpp"
#include "commands/metadata_commands/bodies.hpp"
#include "quilo/base/time.hpp"

namespace quilo::desktop::cmd::metadata_commands {

// The stored document, or null when the source has none (whether or not the source exists).
asio::awaitable<ipc::CmdResult<Json>> get_annotations(std::shared_ptr<shell::AppHandle> app,
                                                      std::shared_ptr<AppState> state,
                                                      std::string source_id) {
  auto work = [id = std::move(source_id)](core::Db& db) -> core::Result<Json> {
    auto document = QUILO_TRY(core::load_annotations(db, id));
    if (!document) return Json(nullptr);
    return Json(*document);
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

asio::awaitable<ipc::CmdResult<void>> save_annotations(std::shared_ptr<shell::AppHandle> app,
                                                       std::shared_ptr<AppState> state, std::string source_id,
                                                       Json annotations) {
  auto work = [id = std::move(source_id), document = std::move(annotations)](core::Db& db) {
    // Stored with its members in key order, whatever order the viewer sent them in.
    return core::save_annotations(db, id, JsonValue(document), base::now_utc());
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

}  // namespace quilo::desktop::cmd::metadata_commands
