// The small commands that run on the delivering thread, and the group's registration.
#include <fstream>

#include "app/state.hpp"
#include "commands/dispatch/bodies.hpp"
#include "quilo/ipc/bind.hpp"
#include "quilo/log/log.hpp"

namespace quilo::desktop::cmd::dispatch {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kLogTarget = "quilo_desktop_lib::commands";

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool only_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0 && i + 3 < s.size())
      len = 4,
      cp = ((c & 7) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    else if (c >= 0xE0 && i + 2 < s.size())
      len = 3, cp = ((c & 0xF) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    else if (c >= 0xC0 && i + 1 < s.size()) len = 2, cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    if (!is_white_space(cp)) return false;
    i += len;
  }
  return true;
}

ipc::CmdResult<void> notification_settings_open(std::shared_ptr<shell::AppHandle> app) {
  if (auto opened = app->backend().open_uri("ms-settings:notifications"); !opened)
    return std::unexpected(ipc::CommandError::io(opened.error()));
  return {};
}

bool web_view_supported() { return true; }

void folder_access_settings() {}

std::optional<std::string> update_pending(std::shared_ptr<PendingUpdate> pending) {
  auto locked = pending->slot.lock();
  if (!locked || !**locked) return std::nullopt;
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

ipc::CmdResult<PingReply> ping(std::string message) {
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
  ipc::bind<&web_view_supported, commands::web_view_supported>(t);
  ipc::bind<&folder_access_settings, commands::folder_access_settings>(t);
  ipc::bind<&update_pending, commands::update_pending>(t);
  ipc::bind<&update_restart, commands::update_restart>(t);
  ipc::bind<&ai_try_cancel, commands::ai_try_cancel>(t);
  ipc::bind<&word_stop_offering, commands::word_stop_offering>(t);
  ipc::bind<&troubleshoot_record, commands::troubleshoot_record>(t);
  ipc::bind<&troubleshoot_take_pending, commands::troubleshoot_take_pending>(t);
}

}  // namespace quilo::desktop::cmd::dispatch
