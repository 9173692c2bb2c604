// Covers and figures for the library views: a PDF source's first page as a small JPEG, the
// figures extracted from a source, and a figure's image as stored or in a form other programs
// read.
#include "app/state.hpp"
#include "commands/library/frame.hpp"
#include "commands/metadata_commands/bodies.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/ingest/pdf/previews.hpp"

namespace quilo::desktop::cmd::metadata_commands {

asio::awaitable<ipc::CmdResult<ipc::Bytes>> read_source_cover(std::shared_ptr<shell::AppHandle> app,
                                                              std::shared_ptr<AppState> state,
                                                              std::string id) {
  auto work = [id = std::move(id), engine = state->pdfium_dir](core::Db& db) {
    return ingest::source_cover(db, id, engine);
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

asio::awaitable<ipc::CmdResult<std::vector<SourceFigure>>> list_figures(std::shared_ptr<shell::AppHandle> app,
                                                                        std::shared_ptr<AppState> state,
                                                                        std::string source_id) {
  auto work = [id = std::move(source_id)](core::Db& db) -> core::Result<std::vector<SourceFigure>> {
    std::vector<SourceFigure> out;
    for (auto& figure : QUILO_TRY(core::query_figures(db, id))) {
      std::optional<FigureBox> box;
      if (figure.bbox) box = FigureBox{figure.bbox->x, figure.bbox->y, figure.bbox->w, figure.bbox->h};
      out.push_back(SourceFigure{std::move(figure.id), figure.page, box, std::move(figure.file_path),
                                 std::move(figure.caption), figure.width, figure.height});
    }
    return out;
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

asio::awaitable<ipc::CmdResult<ipc::Bytes>> read_figure(std::shared_ptr<shell::AppHandle> app,
                                                        std::shared_ptr<AppState> state, std::string id,
                                                        std::optional<bool> portable) {
  auto work = [id = std::move(id),
               portable = portable.value_or(false)](core::Db& db) -> core::Result<ipc::Bytes> {
    const auto path = QUILO_TRY(ingest::figure_file_path(db, id));
    auto read = base::read_file(path);
    if (!read) return std::unexpected(core::CoreError::from_io(read.error()));
    ipc::Bytes bytes(read->begin(), read->end());
    if (!portable) return bytes;
    return core::portable_figure_picture(std::move(bytes));
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

asio::awaitable<ipc::CmdResult<ipc::Bytes>> read_figure_cover(std::shared_ptr<shell::AppHandle> app,
                                                              std::shared_ptr<AppState> state,
                                                              std::string id) {
  auto work = [id = std::move(id)](core::Db& db) { return ingest::figure_cover(db, id); };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

}  // namespace quilo::desktop::cmd::metadata_commands
