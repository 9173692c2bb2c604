// Without a signed-in profile every library command of the group fails with the profile's
// not-found error, whatever its well-formed arguments say, and writes nothing.
#include <string>
#include <vector>

#include "organisation/fixture.hpp"

namespace quilo::desktop::testing {
namespace {

class NoProfileTest : public OrganisationTest {};

TEST_F(NoProfileTest, EveryLibraryCommandNeedsTheSignedInProfile) {
  const std::vector<std::pair<std::string, Json>> calls = {
      {"list_tags", Json::object()},
      {"create_tag", {{"name", " "}, {"color", "red"}}},
      {"rename_tag", {{"id", "t"}, {"name", ""}}},
      {"set_tag_color", {{"id", "t"}, {"color", "blue"}}},
      {"delete_tag", {{"id", "t"}}},
      {"tag_sources", {{"tagId", "t"}, {"sourceIds", {"s"}}}},
      {"untag_sources", {{"tagId", "t"}, {"sourceIds", {"s"}}}},
      {"set_read_override", {{"sourceIds", {"s"}}, {"read", true}}},
      {"file_sources", {{"folderId", "f"}, {"sourceIds", {"s"}}, {"keepOthers", false}}},
      {"unfile_sources", {{"folderId", "f"}, {"sourceIds", {"s"}}}},
      {"list_folders", Json::object()},
      {"create_folder", {{"name", ""}, {"parentId", "p"}}},
      {"rename_folder", {{"id", "f"}, {"name", "x"}}},
      {"move_folder", {{"id", "f"}, {"parentId", "f"}, {"position", 0}}},
      {"delete_folder", {{"id", "f"}}},
      {"search", {{"query", "anything"}, {"scope", {{"kind", "tag"}, {"id", "t"}}}, {"limit", 5}}},
      {"save_reading_position", {{"sourceId", "s"}, {"position", {{"page", -1}}}}},
      {"home_overview", Json::object()},
      {"library_graph", Json::object()},
      {"library_profile", Json::object()},
      {"read_web_page", {{"id", "s"}}},
      {"list_segments", {{"id", "s"}}},
      {"grants_list", Json::object()},
      {"grant_remove", {{"id", "g"}}},
      {"group_papers_propose", {{"wish", "by year"}}},
      {"library_proxy", Json::object()},
      {"set_library_proxy", {{"prefix", "not a link"}}},
  };
  for (const auto& [command, args] : calls)
    EXPECT_EQ(call(command, args).value, command_error("not_found", "not found: signed-in profile"))
        << command;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
    EXPECT_NE(entry.path().filename(), "quilo.db") << "no library was made: " << entry.path();
}

}  // namespace
}  // namespace quilo::desktop::testing
