#pragma once
// The desktop services' commands: the route the interface fetches after "navigate", the
// background settings, and the live web page laid over the main window.

#include <optional>
#include <string>

#include "quilo/base/json.hpp"
#include "quilo/ipc/command_decl.hpp"
#include "quilo/ipc/decode.hpp"
#include "quilo/shell/app.hpp"

namespace quilo::ipc {
class CommandTable;
}

namespace quilo::desktop {
struct Routes;
struct DesktopPrefs;
}  // namespace quilo::desktop

namespace quilo::desktop::cmd::desktop_services {

struct BackgroundSettings {
  bool keep_running = true;
  bool open_at_login = false;
};
QUILO_JSON_RECORD(BackgroundSettings, keep_running, open_at_login)

namespace commands {
using ipc::Arg, ipc::OptArg, ipc::StateArg, shell::AppArg;
constexpr ipc::Owner kOwner = ipc::Owner::desktop_services;

inline constexpr auto take_pending_route =
    ipc::sync_command<std::optional<std::string>>("take_pending_route", kOwner, StateArg<Routes>{"routes"});
inline constexpr auto background_settings =
    ipc::sync_command<BackgroundSettings>("background_settings", kOwner, StateArg<DesktopPrefs>{"prefs"});
inline constexpr auto set_keep_running =
    ipc::sync_command<void>("set_keep_running", kOwner, StateArg<DesktopPrefs>{"prefs"}, Arg<bool>{"on"});
inline constexpr auto set_open_at_login =
    ipc::sync_command<void>("set_open_at_login", kOwner, Arg<bool>{"on"});
}  // namespace commands

inline constexpr auto kCommands =
    ipc::command_list(commands::take_pending_route, commands::background_settings, commands::set_keep_running,
                      commands::set_open_at_login);

void register_commands(ipc::CommandTable& table);

}  // namespace quilo::desktop::cmd::desktop_services
