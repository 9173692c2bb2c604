#pragma once
// The desktop shell's facilities as the application uses them. The application never
// sees a toolkit: a backend implements these (headless for tests and the command line,
// a windowed one later).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/ipc/wire.hpp"

namespace quilo::shell {

struct TrayMenuItem {
  std::string id;    // empty for a separator
  std::string text;  // empty for a separator
  bool enabled = true;
  bool separator() const { return id.empty(); }
};

struct TrayIconEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  enum class Button : std::uint8_t { Left, Right, Middle } button = Button::Left;
  bool released = true;  // button state of a click: up (released) or down
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

// A native dialog request; answered with the chosen paths, or nothing when cancelled.
struct DialogRequest {
  enum class Kind : std::uint8_t { OpenFile, OpenFiles, Folder, Save, Message, Confirm } kind;
  std::string title;
  // The filter's name first, then its extensions without the full stop.
  std::vector<std::string> filters;
  std::string default_name;  // a save dialog's proposed file name
};
using DialogAnswer = std::optional<Json>;

class ShellBackend {
 public:
  virtual ~ShellBackend() = default;

  // Windows, by label.
  virtual bool has_window(std::string_view label) const = 0;
  virtual void show_window(std::string_view label) = 0;  // show, un-minimise, focus
  virtual void hide_window(std::string_view label) = 0;
  virtual bool window_visible(std::string_view label) const = 0;

  // An event to every window; errors are dropped.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // One message on a per-call channel of the window `label`; false when the page is gone.
  virtual bool deliver(std::string_view label, std::uint64_t channel, const ipc::Response& message) = 0;

  [[nodiscard]] virtual std::expected<void, std::string> build_tray(TraySpec spec) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> notify(std::string_view title,
                                                                std::string_view body) = 0;
  // Hands a URI or path to the system's default handler.
  [[nodiscard]] virtual std::expected<void, std::string> open_uri(std::string_view uri) = 0;
  // Starts a program of the desktop that runs on its own (a settings panel): the program
  // first, then its arguments. Not waited for.
  [[nodiscard]] virtual std::expected<void, std::string> launch(const std::vector<std::string>& argv) = 0;
  virtual DialogAnswer dialog(const DialogRequest& request) = 0;
  // Opens the print panel for the page the window `label` shows; returns once the request
  // is handed over, without waiting for the person to print or cancel.
  [[nodiscard]] virtual std::expected<void, std::string> print(std::string_view label) {
    return std::unexpected("the window `" + std::string(label) + "` cannot print");
  }

  // The event loop: returns the exit code once exit was requested.
  virtual int run() = 0;
  // Asks the loop to end with `code`; false when it cannot take the request.
  virtual bool request_exit(int code) = 0;
};

}  // namespace quilo::shell
