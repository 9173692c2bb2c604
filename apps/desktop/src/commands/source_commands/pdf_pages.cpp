// Pages of a PDF inside a draft's project folder, drawn by the PDF page thread under a token.

// g++ 12 takes asio's coroutine frame allocator for a mismatched delete when it inlines the
// blocking pool's hand-over into these bodies; the pair is asio's own and matches. The
// setting must come before the runtime's header.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "commands/library/frame.hpp"
#include "commands/source_commands/bodies.hpp"
#include "quilo/core/store/project_files.hpp"
#include "quilo/ingest/pdf/page_thread.hpp"

namespace quilo::desktop::cmd::source_commands {

namespace {

// Runs `f` on the blocking pool; a panic there is an internal error.
template <class T, class F>
Reply<T> on_blocking_pool(rt::Runtime& runtime, F f) {
  auto joined = co_await runtime.spawn_blocking(std::move(f));
  if (!joined) co_return std::unexpected(ipc::CommandError::internal(joined.error().display()));
  co_return library::detail::to_command_result(std::move(*joined));
}

}  // namespace

Reply<std::string> pdf_open_project(AppPtr app, StatePtr state, std::string draft_id, std::string path) {
  auto engine_dir = state->pdfium_dir;
  auto work = [engine_dir, draft_id = std::move(draft_id),
               path = std::move(path)](core::Db& db) -> core::Result<std::string> {
    auto draft = QUILO_TRY(core::get_draft(db, draft_id));
    auto bytes = QUILO_TRY(core::read_project_file(draft.path, path));
    return ingest::open_pdf_bytes(std::move(bytes), engine_dir);
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

Reply<ipc::Bytes> pdf_bytes_page(AppPtr app, std::string token, std::uint32_t page, std::uint32_t width) {
  // Built before the co_await: g++ 12 destroys some temporaries of a co_await expression twice.
  auto draw = [token = std::move(token), page, width] {
    return ingest::request_bytes_page_image(token, page, width);
  };
  co_return co_await on_blocking_pool<ipc::Bytes>(app->runtime(), std::move(draw));
}

Reply<void> pdf_close(AppPtr app, std::string token) {
  auto close = [token = std::move(token)] { return ingest::close_pdf_bytes(token); };
  co_return co_await on_blocking_pool<void>(app->runtime(), std::move(close));
}

}  // namespace quilo::desktop::cmd::source_commands
