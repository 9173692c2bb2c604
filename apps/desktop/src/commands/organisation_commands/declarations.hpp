#pragma once
// The organisation and home commands: tags, the folder tree, tagging, filing and read marks,
// the library search, links and saved web pages, the home screen (overview, graph, profile,
// reading positions), the grouping proposal, the library proxy link, folder grants and the
// folder access check.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/organisation_commands/grouping.hpp"
#include "quilo/base/json.hpp"
#include "quilo/core/store/grants.hpp"
#include "quilo/core/store/organize.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ipc/command_decl.hpp"
#include "quilo/ipc/decode.hpp"
#include "quilo/ipc/typescript.hpp"
#include "quilo/shell/app.hpp"

namespace quilo::ipc {
class CommandTable;
}

namespace quilo::desktop {
struct AppState;
}

namespace quilo::core {
QUILO_JSON_RECORD(Tag, id, name, color, source_count)
QUILO_JSON_RECORD(Folder, id, name, parent_id, position, source_count)
QUILO_JSON_RECORD(GrantedFolder, id, name, path, created_at, missing)
}  // namespace quilo::core

namespace quilo::desktop::cmd::organisation_commands {

struct OrganisationServices;

// Which sources a search looks at, in its wire form {"kind": …} (see core::Scope).
struct SearchScope {
  core::Scope value;
};
// Throws the reader's complaint, which the argument decoder turns into its error.
void from_json(const Json& json, SearchScope& scope);
void to_json(Json& json, const SearchScope& scope);

// Where a reader is in a source; read from an object or an array of at most three.
struct ReadingPosition {
  core::Position value;
};
void from_json(const Json& json, ReadingPosition& position);
void to_json(Json& json, const ReadingPosition& position);

struct Location {
  std::optional<std::int64_t> page_start;
  std::optional<std::int64_t> page_end;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  std::optional<std::string> anchor;
  std::optional<std::string> label;
};
QUILO_JSON_RECORD(Location, page_start, page_end, start_ms, end_ms, anchor, label)

struct SearchHit {
  std::int64_t chunk_id = 0;
  std::string source_id;
  std::string source_title;
  std::string source_kind;
  std::optional<std::string> heading;
  std::string text;
  std::string snippet;
  Location location;
  std::optional<double> score;  // null when not finite
  std::optional<float> similarity;
  bool keyword = false;
};
QUILO_JSON_RECORD(SearchHit, chunk_id, source_id, source_title, source_kind, heading, text, snippet, location,
                  score, similarity, keyword)

struct ContinueItem {
  std::string source_id;
  std::string last_read_at;
  std::optional<ReadingPosition> position;
};
QUILO_JSON_RECORD(ContinueItem, source_id, last_read_at, position)

struct HomeOverview {
  std::vector<ContinueItem> continue_reading;
  std::vector<std::string> recently_added;
};
QUILO_JSON_RECORD(HomeOverview, continue_reading, recently_added)

struct GraphNode {
  std::string id;
  std::string title;
  std::string kind;
  std::vector<std::string> authors;
  std::optional<std::int64_t> year;
  std::string added_at;
  std::vector<std::string> folder_ids;
  std::optional<std::string> section;
  std::string status;
  std::optional<std::uint64_t> topic;
  std::uint64_t degree = 0;
};
QUILO_JSON_RECORD(GraphNode, id, title, kind, authors, year, added_at, folder_ids, section, status, topic,
                  degree)

struct GraphEdge {
  std::string source;
  std::string target;
  std::string kind;  // "cites", "similar" or "writes"
  float weight = 0;
};
QUILO_JSON_RECORD(GraphEdge, source, target, kind, weight)

struct LibraryGraph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::vector<std::string> topics;
};
QUILO_JSON_RECORD(LibraryGraph, nodes, edges, topics)

struct Theme {
  std::string label;
  std::vector<std::string> keywords;
  std::vector<std::string> source_ids;
  std::uint64_t sources = 0;
  std::uint64_t read = 0;
};
QUILO_JSON_RECORD(Theme, label, keywords, source_ids, sources, read)

struct LibraryProfile {
  std::vector<Theme> themes;
  std::uint64_t source_count = 0;
  std::string computed_at;
};
QUILO_JSON_RECORD(LibraryProfile, themes, source_count, computed_at)

struct WebPage {
  std::string html;
  std::optional<std::string> title;
  std::optional<std::string> site_name;
  std::optional<std::string> byline;
  std::optional<std::string> published;
  std::optional<std::string> url;
};
QUILO_JSON_RECORD(WebPage, html, title, site_name, byline, published, url)

// One stretch of a source's extracted text, in reading order.
struct SourceSegment {
  std::int64_t seq = 0;
  std::string kind;  // "page", "section", "transcript", "caption" or "table"
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  std::optional<std::string> anchor;
  std::optional<std::string> heading;
  std::string text;
};
QUILO_JSON_RECORD(SourceSegment, seq, kind, page, start_ms, end_ms, anchor, heading, text)

namespace commands {
using ipc::Arg, ipc::OptArg, ipc::StateArg, shell::AppArg;
constexpr ipc::Owner kOwner = ipc::Owner::organisation_commands;
using Ids = std::vector<std::string>;
inline constexpr StateArg<AppState> kState{"state"};
inline constexpr StateArg<OrganisationServices> kServices{"services"};

// ---- tags ----
inline constexpr auto list_tags =
    ipc::async_command<std::vector<core::Tag>>("list_tags", kOwner, AppArg{}, kState);
inline constexpr auto create_tag = ipc::async_command<core::Tag>(
    "create_tag", kOwner, AppArg{}, kState, Arg<std::string>{"name"}, OptArg<std::string>{"color"});
inline constexpr auto rename_tag = ipc::async_command<core::Tag>(
    "rename_tag", kOwner, AppArg{}, kState, Arg<std::string>{"id"}, Arg<std::string>{"name"});
inline constexpr auto set_tag_color = ipc::async_command<core::Tag>(
    "set_tag_color", kOwner, AppArg{}, kState, Arg<std::string>{"id"}, OptArg<std::string>{"color"});
inline constexpr auto delete_tag =
    ipc::async_command<void>("delete_tag", kOwner, AppArg{}, kState, Arg<std::string>{"id"});

// ---- tagging, filing, read marks ----
inline constexpr auto tag_sources = ipc::async_command<void>(
    "tag_sources", kOwner, AppArg{}, kState, Arg<std::string>{"tagId"}, Arg<Ids>{"sourceIds"});
inline constexpr auto untag_sources = ipc::async_command<void>(
    "untag_sources", kOwner, AppArg{}, kState, Arg<std::string>{"tagId"}, Arg<Ids>{"sourceIds"});
inline constexpr auto set_read_override = ipc::async_command<void>(
    "set_read_override", kOwner, AppArg{}, kState, Arg<Ids>{"sourceIds"}, OptArg<bool>{"read"});
inline constexpr auto file_sources =
    ipc::async_command<void>("file_sources", kOwner, AppArg{}, kState, Arg<std::string>{"folderId"},
                             Arg<Ids>{"sourceIds"}, Arg<bool>{"keepOthers"});
inline constexpr auto unfile_sources = ipc::async_command<void>(
    "unfile_sources", kOwner, AppArg{}, kState, Arg<std::string>{"folderId"}, Arg<Ids>{"sourceIds"});

// ---- folders ----
inline constexpr auto list_folders =
    ipc::async_command<std::vector<core::Folder>>("list_folders", kOwner, AppArg{}, kState);
inline constexpr auto create_folder = ipc::async_command<core::Folder>(
    "create_folder", kOwner, AppArg{}, kState, Arg<std::string>{"name"}, OptArg<std::string>{"parentId"});
inline constexpr auto rename_folder = ipc::async_command<core::Folder>(
    "rename_folder", kOwner, AppArg{}, kState, Arg<std::string>{"id"}, Arg<std::string>{"name"});
inline constexpr auto move_folder =
    ipc::async_command<core::Folder>("move_folder", kOwner, AppArg{}, kState, Arg<std::string>{"id"},
                                     OptArg<std::string>{"parentId"}, Arg<std::int64_t>{"position"});
inline constexpr auto delete_folder =
    ipc::async_command<std::uint64_t>("delete_folder", kOwner, AppArg{}, kState, Arg<std::string>{"id"});

// ---- search ----
inline constexpr auto search = ipc::async_command<std::vector<SearchHit>>(
    "search", kOwner, AppArg{}, kState, kServices, Arg<std::string>{"query"}, OptArg<SearchScope>{"scope"},
    OptArg<std::uint64_t>{"limit"});

// ---- home ----
inline constexpr auto save_reading_position =
    ipc::async_command<void>("save_reading_position", kOwner, AppArg{}, kState, Arg<std::string>{"sourceId"},
                             Arg<ReadingPosition>{"position"});
inline constexpr auto home_overview =
    ipc::async_command<HomeOverview>("home_overview", kOwner, AppArg{}, kState);
inline constexpr auto library_graph =
    ipc::async_command<LibraryGraph>("library_graph", kOwner, AppArg{}, kState, kServices);
inline constexpr auto library_profile =
    ipc::async_command<std::optional<LibraryProfile>>("library_profile", kOwner, AppArg{}, kState, kServices);

// ---- links and saved pages ----
inline constexpr auto read_web_page =
    ipc::async_command<WebPage>("read_web_page", kOwner, AppArg{}, kState, Arg<std::string>{"id"});
inline constexpr auto list_segments = ipc::async_command<std::vector<SourceSegment>>(
    "list_segments", kOwner, AppArg{}, kState, Arg<std::string>{"id"});

// ---- folder grants and access ----
inline constexpr auto grants_list =
    ipc::async_command<std::vector<core::GrantedFolder>>("grants_list", kOwner, AppArg{}, kState);
inline constexpr auto grant_pick =
    ipc::async_command<std::optional<core::GrantedFolder>>("grant_pick", kOwner, AppArg{}, kState, kServices);
inline constexpr auto grant_remove =
    ipc::async_command<void>("grant_remove", kOwner, AppArg{}, kState, Arg<std::string>{"id"});
inline constexpr auto folder_access_denied =
    ipc::async_command<std::vector<std::string>>("folder_access_denied", kOwner, AppArg{}, Arg<Ids>{"paths"});

// ---- grouping ----
inline constexpr auto group_papers_propose = ipc::async_command<std::vector<ProposedGroup>>(
    "group_papers_propose", kOwner, AppArg{}, kState, kServices, OptArg<std::string>{"wish"});

// ---- library proxy ----
inline constexpr auto library_proxy =
    ipc::async_command<std::optional<std::string>>("library_proxy", kOwner, AppArg{}, kState);
inline constexpr auto set_library_proxy = ipc::async_command<std::optional<std::string>>(
    "set_library_proxy", kOwner, AppArg{}, kState, OptArg<std::string>{"prefix"});
inline constexpr auto library_proxy_test =
    ipc::async_command<bool>("library_proxy_test", kOwner, AppArg{}, kServices, Arg<std::string>{"prefix"});
}  // namespace commands

inline constexpr auto kCommands = ipc::command_list(
    commands::list_tags, commands::create_tag, commands::rename_tag, commands::set_tag_color,
    commands::delete_tag, commands::tag_sources, commands::untag_sources, commands::set_read_override,
    commands::file_sources, commands::unfile_sources, commands::list_folders, commands::create_folder,
    commands::rename_folder, commands::move_folder, commands::delete_folder, commands::search,
    commands::save_reading_position, commands::home_overview, commands::library_graph,
    commands::library_profile, commands::read_web_page, commands::list_segments, commands::grants_list,
    commands::grant_pick, commands::grant_remove, commands::folder_access_denied,
    commands::group_papers_propose, commands::library_proxy, commands::set_library_proxy,
    commands::library_proxy_test);

void register_commands(ipc::CommandTable& table);

}  // namespace quilo::desktop::cmd::organisation_commands

template <>
struct quilo::ipc::TsType<quilo::desktop::cmd::organisation_commands::SearchScope> {
  static std::string name(TsBindings&) {
    return "({ kind: \"library\" } | { kind: \"my_writing\" } | { kind: \"my_code\" } | "
           "{ kind: \"sources\"; ids: string[] } | { kind: \"source\"; id: string } | "
           "{ kind: \"folder\"; id: string } | { kind: \"tag\"; id: string } | { kind: \"anything\" })";
  }
};
template <>
struct quilo::ipc::TsType<quilo::desktop::cmd::organisation_commands::ReadingPosition> {
  static std::string name(TsBindings&) {
    return "{ page: number | null; ms: number | null; anchor: string | null }";
  }
};
