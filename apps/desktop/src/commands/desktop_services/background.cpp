// The pending route and the background settings, and the group's registration.
#include "app/routes.hpp"
#include "app/state.hpp"
#include "commands/desktop_services/bodies.hpp"
#include "quilo/ipc/bind.hpp"
#include "quilo/platform/dirs.hpp"
#include "quilo/platform/file.hpp"
#include "quilo/shell/autostart.hpp"

namespace quilo::desktop::cmd::desktop_services {
namespace {

[[nodiscard]] std::optional<std::string> take_pending_route(std::shared_ptr<RouteStore> routes) {
  return std::exchange(*lock_anyway(routes->pending), std::nullopt);
}

[[nodiscard]] BackgroundSettings background_settings(std::shared_ptr<Prefs> prefs) {
  return {prefs->keep_running.load(std::memory_order_relaxed), shell::autostart_enabled()};
}

// The file keeps this one member; it is written in place, as the reader expects it.
[[nodiscard]] ipc::CmdResult<void> set_keep_running(std::shared_ptr<Prefs> prefs, bool on) {
  prefs->keep_running.store(on, std::memory_order_relaxed);
  std::string text = on ? "{\n  \"keep_running\": true\n}" : "{\n  \"keep_running\": false\n}";
  auto file = platform::File::open(prefs->path, platform::File::Mode::CreateOrTruncate);
  if (!file) return std::unexpected(ipc::CommandError::io("io error: " + file.error().message()));
  if (auto written = file->write_all(text); !written)
    return std::unexpected(ipc::CommandError::io("io error: " + written.error().message()));
  if (auto closed = file->close(); !closed)
    return std::unexpected(ipc::CommandError::io("io error: " + closed.error().message()));
  return {};
}

[[nodiscard]] ipc::CmdResult<void> set_open_at_login(bool on) {
  std::expected<void, std::string> done;
  if (on) {
    auto program = platform::executable_path();
    if (!program) done = std::unexpected(std::string("the program's own path cannot be told"));
    else done = shell::enable_autostart(*program);
  } else {
    done = shell::disable_autostart();
  }
  if (!done) return std::unexpected(ipc::CommandError::io("Couldn't change Open at login: " + done.error()));
  return {};
}
}  // namespace

void register_commands(ipc::CommandTable& t) {
  ipc::bind<&take_pending_route, commands::take_pending_route>(t);
  ipc::bind<&background_settings, commands::background_settings>(t);
  ipc::bind<&set_keep_running, commands::set_keep_running>(t);
  ipc::bind<&set_open_at_login, commands::set_open_at_login>(t);
  register_web_view_commands(t);
}

}  // namespace quilo::desktop::cmd::desktop_services
