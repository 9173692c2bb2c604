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
struct RouteStore;
struct Prefs;
struct WebEmbed;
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

inline constexpr auto take_pending_route = ipc::sync_command<std::optional<std::string>>(
    "take_pending_route", kOwner, StateArg<RouteStore>{"routes"});
inline constexpr auto background_settings =
    ipc::sync_command<BackgroundSettings>("background_settings", kOwner, StateArg<Prefs>{"prefs"});
inline constexpr auto set_keep_running =
    ipc::sync_command<void>("set_keep_running", kOwner, StateArg<Prefs>{"prefs"}, Arg<bool>{"on"});
inline constexpr auto set_open_at_login =
    ipc::sync_command<void>("set_open_at_login", kOwner, Arg<bool>{"on"});

inline constexpr auto web_view_show = ipc::async_command<void>(
    "web_view_show", kOwner, AppArg{}, StateArg<WebEmbed>{"embed"}, Arg<std::string>{"url"}, Arg<double>{"x"},
    Arg<double>{"y"}, Arg<double>{"width"}, Arg<double>{"height"}, OptArg<double>{"dpr"});
inline constexpr auto web_view_set_bounds =
    ipc::async_command<void>("web_view_set_bounds", kOwner, AppArg{}, Arg<double>{"x"}, Arg<double>{"y"},
                             Arg<double>{"width"}, Arg<double>{"height"}, OptArg<double>{"dpr"});
inline constexpr auto web_view_hide = ipc::async_command<void>("web_view_hide", kOwner, AppArg{});
inline constexpr auto web_view_close =
    ipc::async_command<void>("web_view_close", kOwner, AppArg{}, StateArg<WebEmbed>{"embed"});
inline constexpr auto web_view_reload = ipc::async_command<void>("web_view_reload", kOwner, AppArg{});
inline constexpr auto web_view_back = ipc::async_command<void>("web_view_back", kOwner, AppArg{});
}  // namespace commands

inline constexpr auto kCommands = ipc::command_list(
    commands::take_pending_route, commands::background_settings, commands::set_keep_running,
    commands::set_open_at_login, commands::web_view_show, commands::web_view_set_bounds,
    commands::web_view_hide, commands::web_view_close, commands::web_view_reload, commands::web_view_back);

void register_commands(ipc::CommandTable& table);

}  // namespace quilo::desktop::cmd::desktop_services
