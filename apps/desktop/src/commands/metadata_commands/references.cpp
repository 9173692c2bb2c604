// A reference list exported to a citation file, and a file given to a reference.
#include "app/state.hpp"
#include "commands/library/frame.hpp"
#include "commands/metadata_commands/bodies.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/text.hpp"
#include "services/pick.hpp"
#include "services/reference_export.hpp"
#include "services/reference_file.hpp"

namespace quilo::desktop::cmd::metadata_commands {

asio::awaitable<ipc::CmdResult<std::optional<std::string>>> export_references(
    std::shared_ptr<shell::AppHandle> app, std::shared_ptr<AppState> state, std::vector<std::string> ids,
    std::string format) {
  auto chosen = reference_format(format);
  if (!chosen)
    co_return std::unexpected(ipc::CommandError::invalid("invalid input: export format " + format));
  auto citations = app->try_state<Citations>();
  if (!citations || !citations->services)
    co_return std::unexpected(ipc::CommandError::internal("Citations are not part of this build."));
  // Built before the co_await: g++ 12 destroys some temporaries of a co_await expression twice.
  auto build = [ids = std::move(ids), f = chosen->format, services = citations->services](core::Db& db) {
    return build_reference_file(db, ids, f, *services);
  };
  auto file_text = co_await library::with_library_blocking(app->runtime(), state, std::move(build));
  if (!file_text) co_return std::unexpected(std::move(file_text).error());

  shell::DialogRequest request{shell::DialogRequest::Kind::Save, "Export references", {}, {}, {}};
  request.named_filters.push_back({std::string(chosen->filter_name), {std::string(chosen->extension)}});
  request.default_name = std::string(chosen->file_name);
  auto place = co_await pick_file(app, std::move(request));
  if (!place) co_return std::unexpected(std::move(place).error());
  if (!*place) co_return std::optional<std::string>();
  if (auto written = base::write_atomic(**place, *file_text); !written)
    co_return std::unexpected(ipc::CommandError::io("io error: " + written.error().message()));
  co_return std::optional<std::string>(text::to_valid_utf8((*place)->string()));
}

asio::awaitable<ipc::CmdResult<std::optional<std::string>>> reference_add_file(
    std::shared_ptr<shell::AppHandle> app, std::shared_ptr<AppState> state, std::string id) {
  shell::DialogRequest request{shell::DialogRequest::Kind::OpenFile, "Add the paper's file", {}, {}, {}};
  request.named_filters.push_back({"Documents", {"pdf", "docx", "doc", "odt", "rtf", "pptx", "ppt", "odp"}});
  auto picked = co_await pick_file(app, std::move(request));
  if (!picked) co_return std::unexpected(std::move(picked).error());
  if (!*picked) co_return std::optional<std::string>();
  auto intake = app->try_state<SourceIntakeState>();
  if (!intake || !intake->intake)
    co_return std::unexpected(ipc::CommandError::internal("Adding files is not part of this build."));
  auto attach = [services = intake->intake, id = std::move(id), file = std::move(**picked)](core::Db& db) {
    return attach_reference_file(db, *services, id, file);
  };
  auto attached = co_await library::with_library_blocking(app->runtime(), state, std::move(attach));
  if (!attached) co_return std::unexpected(std::move(attached).error());
  co_return std::optional<std::string>(std::move(*attached));
}

}  // namespace quilo::desktop::cmd::metadata_commands
