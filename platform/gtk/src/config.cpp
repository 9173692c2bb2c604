#include "quilo/gtk/config.hpp"

#include "quilo/shell/app.hpp"

namespace quilo::gtk {

WindowOptions main_window_options() {
  WindowOptions w;
  w.title = std::string(kProductName);
  w.width = 1440;
  w.height = 900;
  w.min_width = 1040;
  w.min_height = 640;
  w.center = true;
  w.visible = false;
  w.drag_drop_enabled = false;
  w.title_bar_style = TitleBarStyle::Overlay;
  w.hidden_title = true;
  return w;
}

Json plugin_settings() {
  Json schemes = Json::array({std::string(shell::kDeepLinkScheme)});
  Json desktop = Json::object({{"schemes", schemes}});
  return Json::object({{"deep-link", Json::object({{"desktop", desktop}})}});
}

}  // namespace quilo::gtk
