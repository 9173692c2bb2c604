#pragma once
// The commands of the desktop start-up and dispatch group: the dispatcher's own small
// commands, the quick synchronous lookups and the troubleshooter's two commands.

#include <optional>
#include <string>

#include "diagnostics/failures.hpp"
#include "quilo/base/json.hpp"
#include "quilo/ipc/command_decl.hpp"
#include "quilo/ipc/decode.hpp"
#include "quilo/shell/app.hpp"

namespace quilo::ipc {
class CommandTable;
}

namespace quilo::desktop {
struct AppState;
struct PendingUpdate;
}  // namespace quilo::desktop

namespace quilo::desktop::cmd::dispatch {

struct PingReply {
  std::string message;
  std::string coreVersion;
};
QUILO_JSON_RECORD(PingReply, message, coreVersion)

namespace commands {
using ipc::Arg, ipc::OptArg, ipc::StateArg, shell::AppArg;
constexpr ipc::Owner kOwner = ipc::Owner::dispatch;

inline constexpr auto ping = ipc::sync_command<PingReply>("ping", kOwner, Arg<std::string>{"message"});
inline constexpr auto notification_settings_open =
    ipc::sync_command<void>("notification_settings_open", kOwner, AppArg{});
inline constexpr auto server_base_url =
    ipc::sync_command<std::optional<std::string>>("server_base_url", kOwner, StateArg<AppState>{"state"});
inline constexpr auto web_view_supported = ipc::sync_command<bool>("web_view_supported", kOwner);
inline constexpr auto app_activity =
    ipc::sync_command<void>("app_activity", kOwner, StateArg<AppState>{"state"});
inline constexpr auto folder_access_settings = ipc::sync_command<void>("folder_access_settings", kOwner);
inline constexpr auto update_pending = ipc::sync_command<std::optional<std::string>>(
    "update_pending", kOwner, StateArg<PendingUpdate>{"pending"});
inline constexpr auto update_restart =
    ipc::sync_command<void>("update_restart", kOwner, StateArg<PendingUpdate>{"pending"});
inline constexpr auto ai_try_cancel = ipc::sync_command<void>("ai_try_cancel", kOwner);
inline constexpr auto word_stop_offering = ipc::sync_command<void>("word_stop_offering", kOwner, AppArg{});
inline constexpr auto troubleshoot_record = ipc::sync_command<void>(
    "troubleshoot_record", kOwner, AppArg{}, Arg<std::string>{"area"}, Arg<std::string>{"message"},
    OptArg<std::string>{"detail"}, OptArg<std::string>{"provider"}, Arg<bool>{"fix"});
inline constexpr auto troubleshoot_take_pending =
    ipc::sync_command<std::optional<diag::Failure>>("troubleshoot_take_pending", kOwner, AppArg{});
}  // namespace commands

inline constexpr auto kCommands = ipc::command_list(
    commands::ping, commands::notification_settings_open, commands::server_base_url,
    commands::web_view_supported, commands::app_activity, commands::folder_access_settings,
    commands::update_pending, commands::update_restart, commands::ai_try_cancel, commands::word_stop_offering,
    commands::troubleshoot_record, commands::troubleshoot_take_pending);

void register_commands(ipc::CommandTable& table);

}  // namespace quilo::desktop::cmd::dispatch
