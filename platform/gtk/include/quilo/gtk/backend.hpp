#pragma once
// The windowed shell: GTK 3 windows holding WebKitGTK web views. The GLib main loop owns
// the thread that runs `run()`; every other thread reaches the windows only by posting
// work to that loop. Pages load the interface's files from the program's own scheme; their
// calls reach the application through the invoke handler, answers and events go back as
// scripts evaluated in the page. The toolkit's headers stay inside this layer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quilo/gtk/access.hpp"
#include "quilo/gtk/config.hpp"
#include "quilo/gtk/embedded.hpp"
#include "quilo/ipc/wire.hpp"
#include "quilo/shell/backend.hpp"

namespace quilo::gtk {

// One call of a program's own command from a page, checked against the access table.
struct PageCall {
  std::string window;  // the calling window's label
  std::string command;
  ipc::Payload payload;
  std::unique_ptr<ipc::Responder> responder;  // may answer from any thread
};

enum class CloseAction : std::uint8_t { Close, Hide };

// A window that reads a web page for the application ("web-import"): its own web context
// whose cookies persist in GtkOptions::web_data_dir, so that a sign-in lasts. Its pages get
// the bridge too, and the access table lets them do nothing but emit events.
struct PageWindowSpec {
  std::string label;
  std::string title;
  std::string url;          // http or https
  std::string init_script;  // runs at the start of every document, in the main frame only
  int width = 1000, height = 780;
  bool visible = false;
  // Asked for every navigation of the main frame; a refused one does not happen. Without
  // it, only http and https addresses are loaded. Downloads are always refused.
  std::function<bool(std::string_view url)> allow_navigation;
  // Runs on the main loop once the window is gone, closed by the person or by the program.
  std::function<void()> on_destroyed;
};

// A request of a scheme served by the application (page pictures, say): which web view
// asked, the path ("/" when empty) and the query. `respond` takes exactly one answer, from
// any thread; later ones are dropped.
struct SchemeAnswer {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
struct SchemeCall {
  std::string webview;
  std::string path;
  std::optional<std::string> query;
  std::function<void(SchemeAnswer)> respond;
};

// A web view laid over part of a window's page (the embedded web viewer). It shows web
// pages in the page windows' context and gets no bridge. Handlers run on the main loop.
struct ChildViewSpec {
  std::string parent;
  std::string label;
  std::string url;
  double x = 0, y = 0, width = 1, height = 1;  // logical pixels of the parent's page
  std::function<void(std::string_view event, std::string_view url)> on_page_load;  // "started", "finished"
  std::function<void(std::string_view title)> on_title;
  std::function<void(std::string_view url)> on_new_window;     // never opened by the view itself
  std::function<bool(std::string_view url)> allow_navigation;  // asked for every navigation
};

enum class WindowSignal : std::uint8_t { FocusGained, FocusLost, CloseRequested };

struct GtkOptions {
  const EmbeddedFileTable* files = nullptr;  // the interface; required
  WindowOptions main_window = main_window_options();
  std::string version;
  // The window check of the tests: when set, once the main page has loaded the backend
  // writes "loaded" there, runs "probe.js" from there in the page (a function body that may
  // await), and writes its JSON result to "result.json" and the window to "window.png".
  std::optional<std::filesystem::path> probe_dir;
  // Where the page windows keep cookies and site data; none keeps them in memory only.
  std::optional<std::filesystem::path> web_data_dir;
};

class GtkBackend : public shell::ShellBackend {
 public:
  // Starts GTK on the calling thread, which must be the one that calls run(), and creates
  // the main window hidden. Fails with a sentence when there is no display.
  [[nodiscard]] static std::expected<std::unique_ptr<GtkBackend>, std::string> create(GtkOptions options);
  ~GtkBackend() override;

  bool has_window(std::string_view label) const override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  bool window_visible(std::string_view label) const override;
  void emit(std::string_view event, const Json& payload) override;
  bool deliver(std::string_view label, std::uint64_t channel, const ipc::Response& message) override;
  [[nodiscard]] std::expected<void, std::string> build_tray(shell::TraySpec spec) override;
  [[nodiscard]] std::expected<void, std::string> notify(std::string_view title,
                                                        std::string_view body) override;
  [[nodiscard]] std::expected<void, std::string> open_uri(std::string_view uri) override;
  [[nodiscard]] std::expected<void, std::string> launch(const std::vector<std::string>& argv) override;
  shell::DialogAnswer dialog(const shell::DialogRequest& request) override;
  int run() override;
  bool request_exit(int code) override;

  // The shell's window, notification, web view and scheme calls, onto the methods below.
  [[nodiscard]] std::expected<void, std::string> print(std::string_view label) override;
  [[nodiscard]] std::expected<bool, std::string> window_focused(std::string_view label) const override;
  [[nodiscard]] std::expected<bool, std::string> window_fullscreen(std::string_view label) const override;
  [[nodiscard]] std::expected<void, std::string> set_window_fullscreen(std::string_view label,
                                                                       bool on) override;
  [[nodiscard]] std::expected<double, std::string> window_scale_factor(std::string_view label) const override;
  // Needs a notification service that shows actions; its click emits the link as a deep link
  // to the event handler.
  [[nodiscard]] std::expected<void, std::string> notify_linked(
      const shell::LinkedNotification& note) override;
  bool has_webview(std::string_view label) const override;
  [[nodiscard]] std::expected<void, std::string> create_child_webview(shell::ChildWebViewSpec spec) override;
  [[nodiscard]] std::expected<void, std::string> webview_navigate(std::string_view label,
                                                                  std::string_view url) override;
  [[nodiscard]] std::expected<void, std::string> webview_set_bounds(std::string_view label,
                                                                    shell::LogicalBounds bounds) override;
  [[nodiscard]] std::expected<void, std::string> webview_show(std::string_view label) override;
  [[nodiscard]] std::expected<void, std::string> webview_hide(std::string_view label) override;
  [[nodiscard]] std::expected<void, std::string> webview_close(std::string_view label) override;
  [[nodiscard]] std::expected<void, std::string> webview_reload(std::string_view label) override;
  [[nodiscard]] std::expected<void, std::string> webview_run_script(std::string_view label,
                                                                    std::string_view script) override;
  [[nodiscard]] std::expected<std::string, std::string> webview_url(std::string_view label) const override;
  void register_scheme(std::string scheme, shell::SchemeHandler handler) override;

  // Page windows, from any thread: built (an existing window of the label is destroyed
  // first), retitled, shown, destroyed, and the address a window shows.
  [[nodiscard]] std::expected<void, std::string> open_page_window(PageWindowSpec spec);
  void set_window_title(std::string_view label, std::string_view title);
  void destroy_window(std::string_view label);
  [[nodiscard]] std::optional<std::string> window_url(std::string_view label) const;

  // Serves `scheme` to every web view; the handler runs on the main loop and answers later.
  void serve_scheme(std::string scheme, std::function<void(SchemeCall)> handler);

  // Child web views, from any thread.
  [[nodiscard]] bool has_child_view(std::string_view label) const;
  [[nodiscard]] std::expected<void, std::string> create_child_view(ChildViewSpec spec);
  [[nodiscard]] std::expected<void, std::string> child_view_navigate(std::string_view label,
                                                                     std::string_view url);
  [[nodiscard]] std::expected<void, std::string> child_view_bounds(std::string_view label, double x, double y,
                                                                   double width, double height);
  [[nodiscard]] std::expected<void, std::string> child_view_visible(std::string_view label, bool visible);
  [[nodiscard]] std::expected<void, std::string> child_view_close(std::string_view label);
  [[nodiscard]] std::expected<void, std::string> child_view_reload(std::string_view label);
  [[nodiscard]] std::expected<void, std::string> child_view_run_script(std::string_view label,
                                                                       std::string_view script);
  [[nodiscard]] std::expected<std::string, std::string> child_view_url(std::string_view label) const;

  // What windows report: focus and close requests. For a close request, true keeps the
  // window (the handler hides it, say); without a handler, or on false, the window closes
  // as the close handler says. Focus changes also go to the shell's window_event().
  void set_window_signal_handler(std::function<bool(std::string_view label, WindowSignal signal)> handler);
  [[nodiscard]] std::expected<bool, std::string> focused(std::string_view label) const;
  [[nodiscard]] std::expected<bool, std::string> fullscreen(std::string_view label) const;
  [[nodiscard]] std::expected<void, std::string> set_fullscreen(std::string_view label, bool on);
  [[nodiscard]] std::expected<double, std::string> scale_factor(std::string_view label) const;

  // Where the pages' calls of the program's own commands go; until it is set they are
  // refused as not ready.
  void set_invoke_handler(std::function<void(PageCall)> handler);
  // Events the pages emit also go here (the application's own listeners and every window).
  void set_event_handler(std::function<void(std::string_view event, const Json& payload)> handler);
  // Decides what closing a window does; without it, closing the main window ends the run.
  void set_close_handler(std::function<CloseAction(std::string_view label)> handler);

  struct Impl;

 private:
  explicit GtkBackend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quilo::gtk
