#pragma once
// The commands behind a source's bibliographic details, its duplicates and its annotations.

#include <string>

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

namespace commands {
using ipc::Arg, ipc::StateArg, shell::AppArg;
constexpr ipc::Owner kOwner = ipc::Owner::metadata_commands;

inline constexpr auto get_annotations = ipc::async_command<Json>(
    "get_annotations", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"sourceId"});
inline constexpr auto save_annotations =
    ipc::async_command<void>("save_annotations", kOwner, AppArg{}, StateArg<AppState>{"state"},
                             Arg<std::string>{"sourceId"}, Arg<Json>{"annotations"});
}  // namespace commands

inline constexpr auto kCommands = ipc::command_list(commands::get_annotations, commands::save_annotations);

void register_commands(ipc::CommandTable& table);

}  // namespace quilo::desktop::cmd::metadata_commands
