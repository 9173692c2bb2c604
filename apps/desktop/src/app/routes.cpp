#include "app/routes.hpp"

#include <algorithm>
#include "app/state.hpp"
#include "services/page_pictures.hpp"
#include "services/web_embed.hpp"

#include "quilo/base/fs.hpp"
#include "quilo/base/text.hpp"
#include "quilo/log/log.hpp"
#include "quilo/rt/runtime.hpp"

namespace quilo::desktop {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kLogTarget = "quilo_desktop_lib::routes";
constexpr std::string_view kScheme = "quilolink://";

int count_top_level_key(std::string_view text, std::string_view key) {
  int count = 0;
  auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    if (ev == nlohmann::json::parse_event_t::key && depth == 1 && parsed.get<std::string>() == key) ++count;
    return true;
  };
  try {
    auto parsed = nlohmann::json::parse(text, cb);
    (void)parsed;
  } catch (...) {}
  return count;
}
}  // namespace

bool read_keep_running(const fs::path& app_json) {
  auto text = base::read_file(app_json);
  if (!text) return true;
  Json j;
  try {
    j = Json::parse(*text);
  } catch (...) { return true; }
  if (j.is_array()) return j.size() == 1 && j[0].is_boolean() ? j[0].get<bool>() : true;
  if (!j.is_object()) return true;
  if (count_top_level_key(*text, "keep_running") > 1) return true;
  auto it = j.find("keep_running");
  if (it == j.end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

std::expected<void, std::string> setup_window(StartContext& context) {
  shell::AppHandle& app = context.app;
  app.manage(std::make_shared<RouteStore>());
  app.manage(std::make_shared<WebEmbed>());
  // Page pictures for the PDF viewer, from whichever raster documents are open.
  app.backend().register_scheme(std::string(kPageScheme),
                                page_picture_handler([weak = app.weak_from_this()](std::uint32_t id) {
                                  auto a = weak.lock();
                                  auto registry = a ? a->try_state<RasterDocumentRegistry>() : nullptr;
                                  return registry && registry->find ? registry->find(id) : nullptr;
                                }));
  auto prefs = std::make_shared<Prefs>();
  prefs->path = context.data_dir / "app.json";
  prefs->keep_running = read_keep_running(prefs->path);
  app.manage(prefs);
  app.backend().set_window_event_handler(
      [weak = app.weak_from_this()](std::string_view label, shell::WindowEvent event) {
        auto a = weak.lock();
        return a && on_main_window_event(*a, label, event);
      });

  // Deep links at start, and later ones.
  if (auto urls = app.start_urls(); !urls.empty()) handle_deep_link_urls(app, urls);
  std::weak_ptr<shell::AppHandle> weak = app.weak_from_this();
  app.listen(std::string(shell::kDeepLinkEvent), [weak](const Json& payload) {
    auto a = weak.lock();
    if (!a || !payload.is_array()) return;
    std::vector<std::string> urls;
    for (const auto& u : payload) {
      if (!u.is_string()) return;
      urls.push_back(u.get<std::string>());
    }
    handle_deep_link_urls(*a, urls);
  });

  if (auto tray = build_tray(app); !tray) return std::unexpected(tray.error());

  // The window stays hidden only for an exact "--hidden"; a start link has shown it already.
  bool hidden = false;
  for (const auto& arg : app.args()) hidden = hidden || arg == shell::kHiddenOption;
  if (!hidden) shell::show_main_window(app);
  return {};
}

std::optional<std::string> url_to_route(std::string_view text) {
  if (!text.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = text.substr(kScheme.size());
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

std::optional<std::string> clean_route(std::string_view text) {
  static constexpr std::string_view kScreens[] = {
      "ask",     "home",    "code",     "write",         "found",         "slides",
      "library", "courses", "settings", "new-this-week", "notifications", "citation-file"};
  constexpr std::size_t kLongest = 200;
  std::string_view route = text::trim_white_space(text);
  while (route.starts_with('/')) route.remove_prefix(1);
  while (route.ends_with('/')) route.remove_suffix(1);
  if (route.empty()) return std::string("home");
  for (char c : route) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '/' || c == '_';
    if (!ok) return std::nullopt;
  }
  std::string_view first = route.substr(0, route.find('/'));
  if (std::find(std::begin(kScreens), std::end(kScreens), first) == std::end(kScreens)) return std::nullopt;
  if (route.size() > kLongest) return std::nullopt;
  if (route.find("..") != std::string_view::npos) return std::nullopt;
  return std::string(route);
}

std::optional<std::string> deep_link_route(std::string_view url) {
  auto raw = url_to_route(url);
  if (!raw) return std::nullopt;
  return clean_route(*raw);
}

void navigate_to_route(shell::AppHandle& app, std::string_view text) {
  if (auto route = clean_route(text)) {
    if (auto routes = app.try_state<RouteStore>()) *lock_anyway(routes->pending) = std::move(*route);
  }
  shell::show_main_window(app);
  app.emit(ipc::EventName("navigate"), Json(nullptr));
}

void remember_route_for_focus(shell::AppHandle& app, std::string route) {
  auto routes = app.try_state<RouteStore>();
  if (!routes) return;
  *lock_anyway(routes->fallback) = std::pair{std::move(route), std::chrono::steady_clock::now()};
}

bool on_main_window_event(shell::AppHandle& app, std::string_view label, shell::WindowEvent event) {
  if (label != shell::kMainWindow) return false;
  if (event == shell::WindowEvent::FocusGained) {
    auto routes = app.try_state<RouteStore>();
    if (!routes) return false;
    auto remembered = std::exchange(*lock_anyway(routes->fallback), std::nullopt);
    if (remembered && std::chrono::steady_clock::now() - remembered->second <= kFocusRouteLife)
      navigate_to_route(app, remembered->first);
    return false;
  }
  if (event != shell::WindowEvent::CloseRequested) return false;
  auto prefs = app.try_state<Prefs>();
  if (!prefs || !prefs->keep_running.load(std::memory_order_relaxed)) return false;
  auto fullscreen = app.backend().window_fullscreen(label);
  if (fullscreen && *fullscreen && app.has_runtime()) {
    (void)app.backend().set_window_fullscreen(label, false);
    app.runtime().spawn(hide_after_fullscreen(app.shared_from_this(), std::string(label)));
  } else {
    app.backend().hide_window(label);
  }
  return true;
}

asio::awaitable<void> hide_after_fullscreen(std::shared_ptr<shell::AppHandle> app, std::string label) {
  using namespace std::chrono_literals;
  for (int asked = 0; asked < 40; ++asked) {
    auto still = app->backend().window_fullscreen(label);
    if (!still || !*still) break;
    co_await rt::sleep(50ms);
  }
  co_await rt::sleep(250ms);
  app->backend().hide_window(label);
}

void handle_deep_link_urls(shell::AppHandle& app, const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    if (auto route = deep_link_route(url)) {
      navigate_to_route(app, *route);
      return;
    }
  }
  shell::show_main_window(app);
}

std::expected<void, std::string> build_tray(shell::AppHandle& app) {
  shell::TraySpec spec;
  spec.id = "quilo";
  spec.tooltip = "Quilo";
  spec.menu = {{"open", "Open Quilo", true}, {"", "", true}, {"quit", "Quit Quilo", true}};
  spec.menu_on_left_click = false;
  std::weak_ptr<shell::AppHandle> weak = app.weak_from_this();
  spec.on_menu = [weak](std::string_view id) {
    if (auto a = weak.lock()) on_tray_menu_event(*a, id);
  };
  spec.on_icon = [weak](const shell::TrayIconEvent& e) {
    if (auto a = weak.lock()) on_tray_icon_event(*a, e);
  };
  return app.backend().build_tray(std::move(spec));
}

void on_tray_menu_event(shell::AppHandle& app, std::string_view id) {
  if (id == "open") {
    shell::show_main_window(app);
  } else if (id == "quit") {
    if (!app.exit(0)) std::exit(0);
  }
}

void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& e) {
  if (e.kind == shell::TrayIconEvent::Kind::Click && e.button == shell::TrayIconEvent::Button::Left &&
      e.released)
    shell::show_main_window(app);
}

void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args) {
  QLOG_INFO("a later start handed over {} arguments", args.size());
  // The deep-link facility announces a list that is exactly the program and one link.
  if (args.size() == 2 && shell::is_deep_link(args[1]))
    app.emit_named(shell::kDeepLinkEvent, Json::array({shell::deep_link_text(args[1])}));
  // Reference files among the arguments are imported by the import subsystem, which is
  // not part of this build: no argument is taken here.
  for (const auto& arg : args) {
    if (auto route = deep_link_route(arg)) {
      navigate_to_route(app, *route);
      return;
    }
  }
  shell::show_main_window(app);
}

}  // namespace quilo::desktop
