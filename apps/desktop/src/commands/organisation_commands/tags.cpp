// Tags, putting them on sources and taking them off, and read marks. Every body runs its
// store work in the library frame, where names, colours and ids are checked after the
// signed-in profile's library is open.

#include "commands/library/frame.hpp"
#include "commands/organisation_commands/bodies.hpp"
#include "quilo/core/store/organize.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::desktop::cmd::organisation_commands {

Answer<std::vector<core::Tag>> list_tags(App app, State state) {
  return library::with_library_blocking(app->runtime(), std::move(state),
                                        [](core::Db& db) { return core::query_tags(db); });
}

Answer<core::Tag> create_tag(App app, State state, std::string name, std::optional<std::string> color) {
  return library::with_library_blocking(app->runtime(), std::move(state),
                                        [name = std::move(name), color = std::move(color)](core::Db& db) {
                                          return core::insert_tag(db, name, color);
                                        });
}

Answer<core::Tag> rename_tag(App app, State state, std::string id, std::string name) {
  return library::with_library_blocking(
      app->runtime(), std::move(state),
      [id = std::move(id), name = std::move(name)](core::Db& db) { return core::rename_tag(db, id, name); });
}

Answer<core::Tag> set_tag_color(App app, State state, std::string id, std::optional<std::string> color) {
  return library::with_library_blocking(app->runtime(), std::move(state),
                                        [id = std::move(id), color = std::move(color)](core::Db& db) {
                                          return core::set_tag_color(db, id, color);
                                        });
}

Answer<void> delete_tag(App app, State state, std::string id) {
  return library::with_library_blocking(app->runtime(), std::move(state), [id = std::move(id)](core::Db& db) {
    return core::delete_tag_row(db, id);
  });
}

Answer<void> tag_sources(App app, State state, std::string tag_id, Ids source_ids) {
  return library::with_library_blocking(
      app->runtime(), std::move(state),
      [tag_id = std::move(tag_id), ids = std::move(source_ids)](core::Db& db) {
        return core::add_tag_to_sources(db, tag_id, ids);
      });
}

Answer<void> untag_sources(App app, State state, std::string tag_id, Ids source_ids) {
  return library::with_library_blocking(
      app->runtime(), std::move(state),
      [tag_id = std::move(tag_id), ids = std::move(source_ids)](core::Db& db) {
        return core::remove_tag_from_sources(db, tag_id, ids);
      });
}

Answer<void> set_read_override(App app, State state, Ids source_ids, std::optional<bool> read) {
  std::optional<core::ReadOverride> mark;
  if (read) mark = *read ? core::ReadOverride::Read : core::ReadOverride::Unread;
  return library::with_library_blocking(app->runtime(), std::move(state),
                                        [ids = std::move(source_ids), mark](core::Db& db) {
                                          return core::update_read_override(db, ids, mark);
                                        });
}

}  // namespace quilo::desktop::cmd::organisation_commands
