#pragma once
// The desktop shell's facilities as the application uses them. The application never
// sees a toolkit: a backend implements these (headless for tests and the command line,
// a windowed one later).

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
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
  // A filter the user picks by name, over file extensions without the dot.
  struct NamedFilter {
    std::string name;
    std::vector<std::string> extensions;
  };
  std::vector<NamedFilter> named_filters;
  std::string default_name;  // a save dialog's proposed file name
};
using DialogAnswer = std::optional<Json>;

// What a window reports to the application's window-event handler.
enum class WindowEvent : std::uint8_t { FocusGained, FocusLost, CloseRequested };
// Answers true to keep the window from closing (only a CloseRequested answer counts).
using WindowEventHandler = std::function<bool(std::string_view label, WindowEvent event)>;

// A notification the user can click to open a deep link. Title and body are plain text:
// a backend whose medium reads markup escapes them itself (escape_xml).
struct LinkedNotification {
  std::string launch;  // the deep link opened by a click
  std::string title;
  std::string body;
};

// A rectangle in a window's logical (device-independent) pixels.
struct LogicalBounds {
  double x = 0, y = 0, width = 1, height = 1;
  bool operator==(const LogicalBounds&) const = default;
};

// A web view laid inside a window over part of its page. Every handler runs on the shell's
// thread and may be empty.
struct ChildWebViewSpec {
  std::string parent;  // the window's label
  std::string label;
  std::string url;
  LogicalBounds bounds;
  // "started" or "finished", with the page's address.
  std::function<void(std::string_view event, std::string_view url)> on_page_load;
  std::function<void(std::string_view title)> on_title;
  // The page asked for a new window; the backend never opens one itself.
  std::function<void(std::string_view url)> on_new_window;
  // Every navigation is asked first; a refused one is dropped silently. Downloads are
  // always refused.
  std::function<bool(std::string_view url)> allow_navigation;
};

// A request of a custom URI scheme, as far as its handlers look at it.
struct SchemeRequest {
  std::string webview;  // the label of the web view that sent it
  std::string path;     // without the query; "/" when empty
  std::optional<std::string> query;
};
struct SchemeResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// Takes exactly one response; any thread may call it.
using SchemeResponder = std::function<void(SchemeResponse)>;
// Called on the shell's thread; must return at once and answer later through the responder.
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// Text for an XML or markup document: & < > " and ' as entities, the ampersand first so
// no entity is escaped twice.
std::string escape_xml(std::string_view text);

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

  // Whether a window has the input focus, is in full-screen mode; errors when the window
  // cannot be asked. The base answers that this shell cannot tell.
  [[nodiscard]] virtual std::expected<bool, std::string> window_focused(std::string_view label) const;
  [[nodiscard]] virtual std::expected<bool, std::string> window_fullscreen(std::string_view label) const;
  [[nodiscard]] virtual std::expected<void, std::string> set_window_fullscreen(std::string_view label,
                                                                               bool on);
  // Device pixels per logical pixel of a window.
  [[nodiscard]] virtual std::expected<double, std::string> window_scale_factor(std::string_view label) const;

  // A notification whose click opens `launch`; fails when this shell has no such facility,
  // and the caller falls back to notify().
  [[nodiscard]] virtual std::expected<void, std::string> notify_linked(const LinkedNotification& note);

  // Child web views, by label.
  virtual bool has_webview(std::string_view label) const;
  [[nodiscard]] virtual std::expected<void, std::string> create_child_webview(ChildWebViewSpec spec);
  [[nodiscard]] virtual std::expected<void, std::string> webview_navigate(std::string_view label,
                                                                          std::string_view url);
  [[nodiscard]] virtual std::expected<void, std::string> webview_set_bounds(std::string_view label,
                                                                            LogicalBounds bounds);
  [[nodiscard]] virtual std::expected<void, std::string> webview_show(std::string_view label);
  [[nodiscard]] virtual std::expected<void, std::string> webview_hide(std::string_view label);
  [[nodiscard]] virtual std::expected<void, std::string> webview_close(std::string_view label);
  [[nodiscard]] virtual std::expected<void, std::string> webview_reload(std::string_view label);
  [[nodiscard]] virtual std::expected<void, std::string> webview_run_script(std::string_view label,
                                                                            std::string_view script);
  [[nodiscard]] virtual std::expected<std::string, std::string> webview_url(std::string_view label) const;

  // Serves `scheme` to every web view of the application; registered before any window.
  virtual void register_scheme(std::string scheme, SchemeHandler handler);

  // The application's window-event handler; backends call window_event() for what their
  // windows report.
  void set_window_event_handler(WindowEventHandler handler);
  bool window_event(std::string_view label, WindowEvent event);

  // The event loop: returns the exit code once exit was requested.
  virtual int run() = 0;
  // Asks the loop to end with `code`; false when it cannot take the request.
  virtual bool request_exit(int code) = 0;

 private:
  std::mutex window_events_mutex_;
  WindowEventHandler window_events_;
};

}  // namespace quilo::shell
