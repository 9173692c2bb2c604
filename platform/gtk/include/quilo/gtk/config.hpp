#pragma once
// Who the application is and the window it opens, fixed when the program is built.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "quilo/base/json.hpp"

namespace quilo::gtk {

inline constexpr std::string_view kProductName = "Quilo";
inline constexpr std::string_view kIdentifier = "com.quilolabs.quilo";
inline constexpr std::string_view kDescription = "Quilo: a local-first research library.";
inline constexpr std::string_view kPackageName = "quilo-desktop";
inline constexpr std::string_view kDevelopmentServer = "http://localhost:1430/";

// The scheme and origin the interface's own files are served from.
inline constexpr std::string_view kAppScheme = "quilo";
inline constexpr std::string_view kAppOrigin = "quilo://app";

enum class TitleBarStyle : std::uint8_t { Visible, Transparent, Overlay };

// The options of a window, by the keys the shell reads; unset ones keep the defaults.
struct WindowOptions {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool center = false;
  bool visible = true;
  bool drag_drop_enabled = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  bool resizable = true;
  bool decorations = true;
};

// The one window of the configuration: "main", 1440 by 900 (at least 1040 by 640),
// centred, created hidden, drops left to the page.
[[nodiscard]] WindowOptions main_window_options();

// The plug-in settings: the deep-link plug-in's scheme. The updater has no entry on this
// platform: the system's package manager updates the program.
[[nodiscard]] Json plugin_settings();

}  // namespace quilo::gtk
