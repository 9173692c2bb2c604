// The argument forms of scopes and reading positions, and the registration of the group.

#include <stdexcept>

#include "app/state.hpp"
#include "commands/organisation_commands/bodies.hpp"
#include "commands/organisation_commands/services.hpp"
#include "quilo/core/store/home.hpp"
#include "quilo/ipc/bind.hpp"

namespace quilo::desktop::cmd::organisation_commands {

void from_json(const Json& json, SearchScope& scope) {
  // The argument decoder reports the reader's complaint after the key and the command.
  auto parsed = core::scope_from_json(json.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!parsed) throw std::invalid_argument(parsed.error().text);
  scope.value = std::move(*parsed);
}

void to_json(Json& json, const SearchScope& scope) { json = Json::parse(core::scope_to_json(scope.value)); }

void from_json(const Json& json, ReadingPosition& position) {
  auto parsed = core::position_from_json(json);
  if (!parsed) throw std::invalid_argument(parsed.error());
  position.value = std::move(*parsed);
}

void to_json(Json& json, const ReadingPosition& position) { json = core::position_json(position.value); }

void register_commands(ipc::CommandTable& t) {
  ipc::bind<&list_tags, commands::list_tags>(t);
  ipc::bind<&create_tag, commands::create_tag>(t);
  ipc::bind<&rename_tag, commands::rename_tag>(t);
  ipc::bind<&set_tag_color, commands::set_tag_color>(t);
  ipc::bind<&delete_tag, commands::delete_tag>(t);
  ipc::bind<&tag_sources, commands::tag_sources>(t);
  ipc::bind<&untag_sources, commands::untag_sources>(t);
  ipc::bind<&set_read_override, commands::set_read_override>(t);
  ipc::bind<&file_sources, commands::file_sources>(t);
  ipc::bind<&unfile_sources, commands::unfile_sources>(t);
  ipc::bind<&list_folders, commands::list_folders>(t);
  ipc::bind<&create_folder, commands::create_folder>(t);
  ipc::bind<&rename_folder, commands::rename_folder>(t);
  ipc::bind<&move_folder, commands::move_folder>(t);
  ipc::bind<&delete_folder, commands::delete_folder>(t);
  ipc::bind<&search, commands::search>(t);
  ipc::bind<&save_reading_position, commands::save_reading_position>(t);
  ipc::bind<&home_overview, commands::home_overview>(t);
  ipc::bind<&library_graph, commands::library_graph>(t);
  ipc::bind<&library_profile, commands::library_profile>(t);
  ipc::bind<&read_web_page, commands::read_web_page>(t);
  ipc::bind<&list_segments, commands::list_segments>(t);
  ipc::bind<&grants_list, commands::grants_list>(t);
  ipc::bind<&grant_pick, commands::grant_pick>(t);
  ipc::bind<&grant_remove, commands::grant_remove>(t);
  ipc::bind<&folder_access_denied, commands::folder_access_denied>(t);
  ipc::bind<&group_papers_propose, commands::group_papers_propose>(t);
  ipc::bind<&library_proxy, commands::library_proxy>(t);
  ipc::bind<&set_library_proxy, commands::set_library_proxy>(t);
  ipc::bind<&library_proxy_test, commands::library_proxy_test>(t);
}

}  // namespace quilo::desktop::cmd::organisation_commands
