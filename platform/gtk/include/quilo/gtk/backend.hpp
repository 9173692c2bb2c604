#pragma once
// The windowed shell: GTK 3 windows holding WebKitGTK web views. The GLib main loop owns
// the thread that runs `run()`; every other thread reaches the windows only by posting
// work to that loop. Pages load the interface's files from the program's own scheme; their
// calls reach the application through the invoke handler, answers and events go back as
// scripts evaluated in the page. The toolkit's headers stay inside this layer.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

  // Page windows, from any thread: built (an existing window of the label is destroyed
  // first), retitled, shown, destroyed, and the address a window shows.
  [[nodiscard]] std::expected<void, std::string> open_page_window(PageWindowSpec spec);
  void set_window_title(std::string_view label, std::string_view title);
  void destroy_window(std::string_view label);
  [[nodiscard]] std::optional<std::string> window_url(std::string_view label) const;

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
