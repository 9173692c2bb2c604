#pragma once
// Routes, desktop preferences, deep links, the tray and a second start of the program.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "quilo/base/mutex.hpp"
#include "quilo/shell/app.hpp"

namespace quilo::desktop {

struct Routes {
  base::Mutex<std::optional<std::string>> pending;  // what navigate_to_route stored last
  base::Mutex<std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>>> on_focus;
};

struct DesktopPrefs {
  std::filesystem::path app_json;
  std::atomic<bool> keep_running{true};
};

// How the application shows itself: registers the routes and the desktop preferences,
// opens the route of a start link and listens for later links, builds the tray, and shows
// the main window unless the start option "--hidden" asks it not to. Fails only when the
// tray cannot be built.
[[nodiscard]] std::expected<void, std::string> setup_window(StartContext& context);

// `keep_running` of app.json: the stored boolean, else true for every other case.
bool read_keep_running(const std::filesystem::path& app_json);

// "quilolink://<route>[?...|#...]" gives the route; exact, case-sensitive prefix.
[[nodiscard]] std::optional<std::string> url_to_route(std::string_view text);

// Keeps the route as pending, shows the main window and emits "navigate" with it.
void navigate_to_route(shell::AppHandle& app, const std::string& route);

// The first link that names a route is opened; with none, the main window is shown.
void handle_deep_link_urls(shell::AppHandle& app, const std::vector<std::string>& urls);

// Tray with "Open Quilo", a separator and "Quit Quilo".
[[nodiscard]] std::expected<void, std::string> build_tray(shell::AppHandle& app);
void on_tray_menu_event(shell::AppHandle& app, std::string_view id);
void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event);

// A later start of the program handed over its arguments: announce a lone deep link to
// the listeners, then open the first route among the arguments, else show the window.
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args);

}  // namespace quilo::desktop
