// The small commands that run on the delivering thread.
#include <fstream>

#include "app/state.hpp"
#include "commands/commands.hpp"
#include "quilo/base/text.hpp"
#include "quilo/log/log.hpp"
#include "quilo/platform/desktop.hpp"
#include "quilo/platform/dirs.hpp"

namespace quilo::desktop::cmd {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kLogTarget = "quilo_desktop_lib::commands";

bool only_white_space(std::string_view s) { return text::is_blank(s); }

// Opens the notification settings of the user's desktop, where Quilo knows them.
ipc::CmdResult<void> notification_settings_open(std::shared_ptr<shell::AppHandle> app) {
  auto command = platform::notification_settings_command(platform::current_desktops(),
                                                         platform::env_var("KDE_SESSION_VERSION"));
  if (!command)
    return std::unexpected(ipc::CommandError::io(
        "Quilo doesn't know where this desktop keeps its notification settings: open them from the "
        "desktop's own settings."));
  if (auto launched = app->backend().launch(*command); !launched)
    return std::unexpected(ipc::CommandError::io(launched.error()));
  return {};
}

// The base address of the maker's service, as the telemetry service holds it.
Json server_base_url(std::shared_ptr<AppState> state) {
  if (!state->telemetry || !state->telemetry->base_address) return nullptr;
  return *state->telemetry->base_address;
}

bool web_view_supported() { return true; }

void folder_access_settings() {}

Json update_pending(std::shared_ptr<PendingUpdate> pending) {
  auto locked = pending->slot.lock();
  if (!locked || !**locked) return nullptr;
  return (**locked)->version;
}

ipc::CmdResult<void> update_restart(std::shared_ptr<PendingUpdate> pending) {
  auto locked = pending->slot.lock();
  if (!locked) return std::unexpected(ipc::CommandError{"update", "lock poisoned"});
  auto& slot = **locked;
  if (!slot) return std::unexpected(ipc::CommandError{"update", "No update is waiting."});
  QLOG_INFO("updater: installing {} and restarting", slot->version);
  // No installer runs on this platform: the update stays waiting.
  return std::unexpected(ipc::CommandError{
      "update", "The update didn't install: self-update is not available on this platform"});
}

void ai_try_cancel() {
  std::optional<rt::CancellationToken> token;
  {
    auto slot = lock_anyway(provider_test_cancel_slot());
    token = std::exchange(*slot, std::nullopt);
  }
  if (token) token->cancel();
}

void word_stop_offering(std::shared_ptr<shell::AppHandle> app) {
  set_marker_file(*app, fs::path("word") / "dont-ask", true);
}
}  // namespace

ipc::CmdResult<PingReply> ping(std::string message) {
  if (only_white_space(message)) message = "pong";
  return PingReply{std::move(message), std::string(kCoreVersion)};
}

base::Mutex<std::optional<rt::CancellationToken>>& provider_test_cancel_slot() {
  static base::Mutex<std::optional<rt::CancellationToken>> slot;
  return slot;
}

void set_marker_file(shell::AppHandle& app, const fs::path& relative, bool on) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return;
  fs::path path = *data_dir / relative;
  std::error_code ec;
  if (on) {
    fs::create_directories(path.parent_path(), ec);
    std::ofstream(path, std::ios::trunc);
  } else {
    fs::remove(path, ec);
  }
}

void register_system(ipc::CommandTable& t) {
  t.sync<&ping>("ping", ipc::Arg<std::string>{"message"});
  t.sync<&notification_settings_open>("notification_settings_open", shell::AppArg{});
  t.sync<&server_base_url>("server_base_url", ipc::StateArg<AppState>{"state"});
  t.sync<&web_view_supported>("web_view_supported");
  t.sync<&folder_access_settings>("folder_access_settings");
  t.sync<&update_pending>("update_pending", ipc::StateArg<PendingUpdate>{"pending"});
  t.sync<&update_restart>("update_restart", ipc::StateArg<PendingUpdate>{"pending"});
  t.sync<&ai_try_cancel>("ai_try_cancel");
  t.sync<&word_stop_offering>("word_stop_offering", shell::AppArg{});
}

std::shared_ptr<const ipc::CommandTable> build_command_table() {
  auto table = std::make_shared<ipc::CommandTable>();
  register_system(*table);
  register_troubleshoot(*table);
  return table;
}

}  // namespace quilo::desktop::cmd
