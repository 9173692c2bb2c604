// Adding a link to the library and sending a link's source through intake again.

#include "commands/library/frame.hpp"
#include "commands/organisation_commands/bodies.hpp"
#include "commands/organisation_commands/services.hpp"
#include "quilo/core/store/library_list.hpp"
#include "quilo/ingest/intake/store.hpp"

namespace quilo::desktop::cmd::organisation_commands {

namespace {

ipc::CommandError no_intake() { return ipc::CommandError::internal("the intake jobs are not part of this run"); }

}  // namespace

Answer<source_commands::AddedSource> add_link(App app, State state, Services services, std::string url) {
  auto jobs = services->jobs;
  return library::with_library_blocking(
      app->runtime(), std::move(state),
      [jobs, url = std::move(url)](core::Db& db) -> ipc::CmdResult<source_commands::AddedSource> {
        if (!jobs) return std::unexpected(no_intake());
        auto added = ingest::add_link_source(db, url, "link");
        if (!added) return std::unexpected(core::command_error_from_core(std::move(added).error()));
        // A link the library holds already starts nothing; a new one, or one brought back from
        // the trash, is fetched and indexed in the background.
        if (!added->already_present) jobs->start_source(db, added->source);
        return source_commands::AddedSource{core::source_item(added->source, db.dir()), added->already_present};
      });
}

Answer<core::SourceItem> refresh_source(App app, State state, Services services, std::string id) {
  auto jobs = services->jobs;
  return library::with_library_blocking(
      app->runtime(), std::move(state), [jobs, id = std::move(id)](core::Db& db) -> ipc::CmdResult<core::SourceItem> {
        auto source = core::find_source_by(db, "s.id", id);
        if (!source) return std::unexpected(core::command_error_from_core(std::move(source).error()));
        if (!*source) return std::unexpected(core::command_error_from_core(core::CoreError::not_found("source " + id)));
        if (!(*source)->url)
          return std::unexpected(core::command_error_from_core(
              core::CoreError::invalid("Only sources added from a link can be refreshed.")));
        if (!jobs) return std::unexpected(no_intake());
        auto requeued = jobs->requeue_source(db, id);
        if (!requeued) return std::unexpected(core::command_error_from_core(std::move(requeued).error()));
        return core::source_item(*requeued, db.dir());
      });
}

}  // namespace quilo::desktop::cmd::organisation_commands
