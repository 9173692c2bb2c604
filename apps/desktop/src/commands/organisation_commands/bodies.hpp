#pragma once
// The bodies of the organisation and home commands, shared by the group's sources and bound
// in records.cpp. Each takes exactly its declaration's values in order. Bodies that only run
// library work hand back the frame's awaitable instead of awaiting it themselves: g++ 12
// destroys some temporaries of a co_await expression twice, and a closure that owns strings is
// such a temporary.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/organisation_commands/declarations.hpp"
#include "quilo/ipc/command_error.hpp"

namespace quilo::desktop::cmd::organisation_commands {

using App = std::shared_ptr<shell::AppHandle>;
using State = std::shared_ptr<AppState>;
using Services = std::shared_ptr<OrganisationServices>;
using Ids = std::vector<std::string>;
template <class T>
using Answer = asio::awaitable<ipc::CmdResult<T>>;

// tags.cpp
Answer<std::vector<core::Tag>> list_tags(App app, State state);
Answer<core::Tag> create_tag(App app, State state, std::string name, std::optional<std::string> color);
Answer<core::Tag> rename_tag(App app, State state, std::string id, std::string name);
Answer<core::Tag> set_tag_color(App app, State state, std::string id, std::optional<std::string> color);
Answer<void> delete_tag(App app, State state, std::string id);
Answer<void> tag_sources(App app, State state, std::string tag_id, Ids source_ids);
Answer<void> untag_sources(App app, State state, std::string tag_id, Ids source_ids);
Answer<void> set_read_override(App app, State state, Ids source_ids, std::optional<bool> read);

// folders.cpp
Answer<void> file_sources(App app, State state, std::string folder_id, Ids source_ids, bool keep_others);
Answer<void> unfile_sources(App app, State state, std::string folder_id, Ids source_ids);
Answer<std::vector<core::Folder>> list_folders(App app, State state);
Answer<core::Folder> create_folder(App app, State state, std::string name,
                                   std::optional<std::string> parent_id);
Answer<core::Folder> rename_folder(App app, State state, std::string id, std::string name);
Answer<core::Folder> move_folder(App app, State state, std::string id, std::optional<std::string> parent_id,
                                 std::int64_t position);
Answer<std::uint64_t> delete_folder(App app, State state, std::string id);

// search.cpp
Answer<std::vector<SearchHit>> search(App app, State state, Services services, std::string query,
                                      std::optional<SearchScope> scope, std::optional<std::uint64_t> limit);

// home.cpp
Answer<void> save_reading_position(App app, State state, std::string source_id, ReadingPosition position);
Answer<HomeOverview> home_overview(App app, State state);
Answer<LibraryGraph> library_graph(App app, State state, Services services);
Answer<std::optional<LibraryProfile>> library_profile(App app, State state, Services services);

// links.cpp
Answer<WebPage> read_web_page(App app, State state, std::string id);
Answer<std::vector<SourceSegment>> list_segments(App app, State state, std::string id);

// access.cpp
Answer<std::vector<core::GrantedFolder>> grants_list(App app, State state);
Answer<std::optional<core::GrantedFolder>> grant_pick(App app, State state, Services services);
Answer<void> grant_remove(App app, State state, std::string id);
Answer<std::vector<std::string>> folder_access_denied(App app, Ids paths);

// grouping.cpp
Answer<std::vector<ProposedGroup>> group_papers_propose(App app, State state, Services services,
                                                        std::optional<std::string> wish);

// proxy.cpp
Answer<std::optional<std::string>> library_proxy(App app, State state);
Answer<std::optional<std::string>> set_library_proxy(App app, State state, std::optional<std::string> prefix);
Answer<bool> library_proxy_test(App app, Services services, std::string prefix);

}  // namespace quilo::desktop::cmd::organisation_commands
