#pragma once
// The commands behind a source's bibliographic details, its duplicates and its annotations.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/ipc/command_decl.hpp"
#include "quilo/ipc/decode.hpp"
#include "quilo/shell/app.hpp"

namespace quilo::ipc {
class CommandTable;
}

namespace quilo::desktop {
struct AppState;
}  // namespace quilo::desktop

namespace quilo::desktop::cmd::metadata_commands {

// How long and how often the user has read a source.
struct ReadingStats {
  std::int64_t total_active_seconds = 0;
  std::int64_t session_count = 0;
  std::optional<std::string> last_read_at;
};
QUILO_JSON_RECORD(ReadingStats, total_active_seconds, session_count, last_read_at)

// A figure's box on its page, in fractions of the page from its top left corner.
struct FigureBox {
  double x = 0, y = 0, w = 0, h = 0;
};
QUILO_JSON_RECORD(FigureBox, x, y, w, h)

// One figure that the intake extracted from a source.
struct SourceFigure {
  std::string id;
  std::optional<std::int64_t> page;
  std::optional<FigureBox> bbox;
  std::string file_path;  // relative to the library folder, as stored
  std::optional<std::string> caption;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
};
QUILO_JSON_RECORD(SourceFigure, id, page, bbox, file_path, caption, width, height)

namespace commands {
using ipc::Arg, ipc::OptArg, ipc::StateArg, shell::AppArg;
constexpr ipc::Owner kOwner = ipc::Owner::metadata_commands;

inline constexpr auto get_annotations = ipc::async_command<Json>(
    "get_annotations", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"sourceId"});
inline constexpr auto save_annotations =
    ipc::async_command<void>("save_annotations", kOwner, AppArg{}, StateArg<AppState>{"state"},
                             Arg<std::string>{"sourceId"}, Arg<Json>{"annotations"});

inline constexpr auto reveal_source = ipc::async_command<void>(
    "reveal_source", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"id"});
inline constexpr auto source_location = ipc::async_command<std::optional<std::string>>(
    "source_location", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"id"});
inline constexpr auto reading_stats = ipc::async_command<ReadingStats>(
    "reading_stats", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"id"});

inline constexpr auto read_source_text = ipc::async_command<Json>(
    "read_source_text", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"id"});
inline constexpr auto make_text_anchor =
    ipc::async_command<Json>("make_text_anchor", kOwner, AppArg{}, StateArg<AppState>{"state"},
                             Arg<std::string>{"id"}, Arg<std::uint64_t>{"start"}, Arg<std::uint64_t>{"end"});

inline constexpr auto read_source_range = ipc::async_command<ipc::Bytes>(
    "read_source_range", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"id"},
    Arg<std::uint64_t>{"start"}, Arg<std::uint64_t>{"len"});
inline constexpr auto read_page_image = ipc::async_command<ipc::Bytes>(
    "read_page_image", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"id"},
    Arg<std::uint32_t>{"page"}, Arg<std::uint32_t>{"width"});
inline constexpr auto read_page_previews =
    ipc::async_command<ipc::Bytes>("read_page_previews", kOwner, AppArg{}, StateArg<AppState>{"state"},
                                   Arg<std::string>{"id"}, Arg<std::vector<std::uint32_t>>{"pages"});

inline constexpr auto read_source_cover = ipc::async_command<ipc::Bytes>(
    "read_source_cover", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"id"});
inline constexpr auto list_figures = ipc::async_command<std::vector<SourceFigure>>(
    "list_figures", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"sourceId"});
inline constexpr auto read_figure =
    ipc::async_command<ipc::Bytes>("read_figure", kOwner, AppArg{}, StateArg<AppState>{"state"},
                                   Arg<std::string>{"id"}, OptArg<bool>{"portable"});
inline constexpr auto export_references = ipc::async_command<std::optional<std::string>>(
    "export_references", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::vector<std::string>>{"ids"},
    Arg<std::string>{"format"});
inline constexpr auto reference_add_file = ipc::async_command<std::optional<std::string>>(
    "reference_add_file", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"id"});
}  // namespace commands

inline constexpr auto kCommands =
    ipc::command_list(commands::get_annotations, commands::save_annotations, commands::reveal_source,
                      commands::source_location, commands::reading_stats, commands::read_source_text,
                      commands::make_text_anchor, commands::read_source_range, commands::read_page_image,
                      commands::read_page_previews, commands::read_source_cover, commands::list_figures,
                      commands::read_figure, commands::export_references, commands::reference_add_file);

void register_commands(ipc::CommandTable& table);

}  // namespace quilo::desktop::cmd::metadata_commands
