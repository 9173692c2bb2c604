// The small commands that run on the delivering thread, and the group's registration.
#include <fstream>

#include "app/state.hpp"
#include "commands/dispatch/bodies.hpp"
#include "quilo/base/text.hpp"
#include "quilo/embed/embeddings.hpp"
#include "quilo/ipc/bind.hpp"
#include "quilo/log/log.hpp"
#include "quilo/platform/desktop.hpp"
#include "quilo/platform/dirs.hpp"

namespace quilo::desktop::cmd::dispatch {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kLogTarget = "quilo_desktop_lib::commands";

bool only_white_space(std::string_view s) { return text::is_blank(s); }

// Opens the notification settings of the user's desktop, where Quilo knows them.
[[nodiscard]] ipc::CmdResult<void> notification_settings_open(std::shared_ptr<shell::AppHandle> app) {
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
[[nodiscard]] std::optional<std::string> server_base_url(std::shared_ptr<AppState> state) {
  if (!state->telemetry) return std::nullopt;
  return state->telemetry->base_address;
}

bool web_view_supported() { return true; }

// The paced background embedding holds back while the user is active.
void app_activity(std::shared_ptr<AppState> state) {
  if (state->embeddings) state->embeddings->record_activity();
}

void folder_access_settings() {}

[[nodiscard]] std::optional<std::string> update_pending(std::shared_ptr<PendingUpdate> pending) {
  auto locked = pending->slot.lock();
  if (!locked || !**locked) return std::nullopt;
  return (**locked)->version;
}

[[nodiscard]] ipc::CmdResult<void> update_restart(std::shared_ptr<PendingUpdate> pending) {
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

[[nodiscard]] ipc::CmdResult<PingReply> ping(std::string message) {
  if (only_white_space(message)) message = "pong";
  return PingReply{std::move(message), std::string(kCoreVersion)};
}
}  // namespace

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

void register_commands(ipc::CommandTable& t) {
  ipc::bind<&ping, commands::ping>(t);
  ipc::bind<&notification_settings_open, commands::notification_settings_open>(t);
  ipc::bind<&server_base_url, commands::server_base_url>(t);
  ipc::bind<&web_view_supported, commands::web_view_supported>(t);
  ipc::bind<&app_activity, commands::app_activity>(t);
  ipc::bind<&folder_access_settings, commands::folder_access_settings>(t);
  ipc::bind<&update_pending, commands::update_pending>(t);
  ipc::bind<&update_restart, commands::update_restart>(t);
  ipc::bind<&ai_try_cancel, commands::ai_try_cancel>(t);
  ipc::bind<&word_stop_offering, commands::word_stop_offering>(t);
  ipc::bind<&troubleshoot_record, commands::troubleshoot_record>(t);
  ipc::bind<&troubleshoot_take_pending, commands::troubleshoot_take_pending>(t);
}

}  // namespace quilo::desktop::cmd::dispatch
