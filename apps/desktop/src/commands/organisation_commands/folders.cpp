// The folder tree and filing sources into it.

#include "commands/library/frame.hpp"
#include "commands/organisation_commands/bodies.hpp"
#include "quilo/core/store/organize.hpp"

namespace quilo::desktop::cmd::organisation_commands {

namespace {
[[nodiscard]] std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}
}  // namespace

Answer<void> file_sources(App app, State state, std::string folder_id, Ids source_ids, bool keep_others) {
  return library::with_library_blocking(
      app->runtime(), std::move(state),
      [folder_id = std::move(folder_id), ids = std::move(source_ids), keep_others](core::Db& db) {
        return core::file_sources_in_folder(db, folder_id, ids, keep_others);
      });
}

Answer<void> unfile_sources(App app, State state, std::string folder_id, Ids source_ids) {
  return library::with_library_blocking(
      app->runtime(), std::move(state),
      [folder_id = std::move(folder_id), ids = std::move(source_ids)](core::Db& db) {
        return core::unfile_sources_from_folder(db, folder_id, ids);
      });
}

Answer<std::vector<core::Folder>> list_folders(App app, State state) {
  return library::with_library_blocking(app->runtime(), std::move(state),
                                        [](core::Db& db) { return core::query_folders(db); });
}

Answer<core::Folder> create_folder(App app, State state, std::string name,
                                   std::optional<std::string> parent_id) {
  return library::with_library_blocking(
      app->runtime(), std::move(state),
      [name = std::move(name), parent = std::move(parent_id)](core::Db& db) {
        return core::insert_folder(db, name, view(parent));
      });
}

Answer<core::Folder> rename_folder(App app, State state, std::string id, std::string name) {
  return library::with_library_blocking(app->runtime(), std::move(state),
                                        [id = std::move(id), name = std::move(name)](core::Db& db) {
                                          return core::update_folder_name(db, id, name);
                                        });
}

Answer<core::Folder> move_folder(App app, State state, std::string id, std::optional<std::string> parent_id,
                                 std::int64_t position) {
  return library::with_library_blocking(
      app->runtime(), std::move(state),
      [id = std::move(id), parent = std::move(parent_id), position](core::Db& db) {
        return core::reparent_folder(db, id, view(parent), position);
      });
}

Answer<std::uint64_t> delete_folder(App app, State state, std::string id) {
  return library::with_library_blocking(app->runtime(), std::move(state), [id = std::move(id)](core::Db& db) {
    return core::soft_delete_folder(db, id);
  });
}

}  // namespace quilo::desktop::cmd::organisation_commands
