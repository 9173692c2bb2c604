#include "app/routes.hpp"

#include "app/state.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/log/log.hpp"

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
  app.manage(std::make_shared<Routes>());
  auto prefs = std::make_shared<DesktopPrefs>();
  prefs->app_json = context.data_dir / "app.json";
  prefs->keep_running = read_keep_running(prefs->app_json);
  app.manage(prefs);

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

void navigate_to_route(shell::AppHandle& app, const std::string& route) {
  auto routes = app.try_state<Routes>();
  if (!routes) return;
  *lock_anyway(routes->pending) = route;
  shell::show_main_window(app);
  app.emit(ipc::EventName("navigate"), Json(route));
}

void handle_deep_link_urls(shell::AppHandle& app, const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    if (auto route = url_to_route(url)) {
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
    if (auto route = url_to_route(arg)) {
      navigate_to_route(app, *route);
      return;
    }
  }
  shell::show_main_window(app);
}

}  // namespace quilo::desktop
