#pragma once
// RouteStore, desktop preferences, deep links, the tray and a second start of the program.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include "app/setup.hpp"

#include "quilo/base/mutex.hpp"
#include "quilo/shell/app.hpp"

namespace quilo::desktop {

struct RouteStore {
  base::Mutex<std::optional<std::string>> pending;  // what navigate_to_route stored last
  base::Mutex<std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>>> fallback;
};

struct Prefs {
  std::filesystem::path path;  // app.json in the data folder
  std::atomic<bool> keep_running{true};
};

// How the application shows itself: registers the routes and the desktop preferences,
// opens the route of a start link and listens for later links, builds the tray, and shows
// the main window unless the start option "--hidden" asks it not to. Fails only when the
// tray cannot be built.
[[nodiscard]] std::expected<void, std::string> setup_window(StartContext& context);

// `keep_running` of app.json: the stored boolean, else true for every other case.
bool read_keep_running(const std::filesystem::path& app_json);

// "quilolink://<text>[?...|#...]" gives the raw text after the scheme, not yet cleaned;
// exact, case-sensitive prefix.
[[nodiscard]] std::optional<std::string> url_to_route(std::string_view text);

// A route that came from outside the interface, made safe to hand it: white space and
// outer slashes dropped ("home" when nothing is left), then only ASCII letters, digits,
// "-", ".", "/" and "_", a known screen first, at most 200 characters and no "..";
// anything else is refused.
[[nodiscard]] std::optional<std::string> clean_route(std::string_view text);

// The cleaned route of a deep link, when the link is one and its route is accepted.
[[nodiscard]] std::optional<std::string> deep_link_route(std::string_view url);

// Keeps the cleaned route as pending (a refused text leaves the slot alone), shows the
// main window and emits "navigate" with a null payload.
void navigate_to_route(shell::AppHandle& app, std::string_view text);

// The route a notification shown without its link leaves for the next focus of the main
// window.
void remember_route_for_focus(shell::AppHandle& app, std::string route);

// How long a route remembered for the next focus stays good.
inline constexpr std::chrono::seconds kFocusRouteLife{120};

// The window-event handler: the main window's focus gain opens a route remembered within
// kFocusRouteLife; its close request follows keep_running. True when the close is kept
// from happening.
bool on_main_window_event(shell::AppHandle& app, std::string_view label, shell::WindowEvent event);

// Hides a window once it has left full-screen mode: asks up to 40 times, 50 ms apart,
// then waits 250 ms more.
asio::awaitable<void> hide_after_fullscreen(std::shared_ptr<shell::AppHandle> app, std::string label);

// The first link that yields a route is opened; with none, the main window is shown.
void handle_deep_link_urls(shell::AppHandle& app, const std::vector<std::string>& urls);

// Tray with "Open Quilo", a separator and "Quit Quilo".
[[nodiscard]] std::expected<void, std::string> build_tray(shell::AppHandle& app);
void on_tray_menu_event(shell::AppHandle& app, std::string_view id);
void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event);

// A later start of the program handed over its arguments: announce a lone deep link to
// the listeners, then open the first route among the arguments, else show the window.
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args);

}  // namespace quilo::desktop
