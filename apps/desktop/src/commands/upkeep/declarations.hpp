#pragma once
// The upkeep group's commands: the interface's language.

#include <string>

#include "quilo/ipc/command_decl.hpp"
#include "quilo/ipc/decode.hpp"
#include "quilo/shell/app.hpp"

namespace quilo::ipc {
class CommandTable;
}

namespace quilo::desktop {
struct AppState;
}

namespace quilo::desktop::cmd::upkeep {

namespace commands {
using ipc::Arg, ipc::StateArg, shell::AppArg;
constexpr ipc::Owner kOwner = ipc::Owner::upkeep;

inline constexpr auto app_set_language = ipc::async_command<void>(
    "app_set_language", kOwner, AppArg{}, StateArg<AppState>{"state"}, Arg<std::string>{"code"});
}  // namespace commands

inline constexpr auto kCommands = ipc::command_list(commands::app_set_language);

void register_commands(ipc::CommandTable& table);

}  // namespace quilo::desktop::cmd::upkeep
