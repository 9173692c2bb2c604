#pragma once
// The backend without a window system: windows are recorded by label and visibility,
// events and channel messages go to a line sink as JSON, dialogs are answered from the
// QUILO_TEST_DIALOG setting, and tray, notification, opener and launch calls are recorded
// (opener and launch calls also as a line: nothing is started).

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "quilo/shell/backend.hpp"

namespace quilo::shell {

class HeadlessBackend : public ShellBackend {
 public:
  using Sink = std::function<void(const Json& line)>;
  // The windows of the configuration exist from the start, hidden.
  explicit HeadlessBackend(Sink sink = {}, std::vector<std::string> windows = {"main"});

  bool has_window(std::string_view label) const override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  bool window_visible(std::string_view label) const override;
  void emit(std::string_view event, const Json& payload) override;
  bool deliver(std::string_view label, std::uint64_t channel, const ipc::Response& message) override;
  [[nodiscard]] std::expected<void, std::string> build_tray(TraySpec spec) override;
  [[nodiscard]] std::expected<void, std::string> notify(std::string_view title,
                                                        std::string_view body) override;
  [[nodiscard]] std::expected<void, std::string> open_uri(std::string_view uri) override;
  [[nodiscard]] std::expected<void, std::string> launch(const std::vector<std::string>& argv) override;
  DialogAnswer dialog(const DialogRequest& request) override;
  // Recorded, and written as a line; an unknown window cannot print.
  [[nodiscard]] std::expected<void, std::string> print(std::string_view label) override;
  [[nodiscard]] std::expected<bool, std::string> window_focused(std::string_view label) const override;
  [[nodiscard]] std::expected<bool, std::string> window_fullscreen(std::string_view label) const override;
  [[nodiscard]] std::expected<void, std::string> set_window_fullscreen(std::string_view label,
                                                                       bool on) override;
  [[nodiscard]] std::expected<double, std::string> window_scale_factor(std::string_view label) const override;
  [[nodiscard]] std::expected<void, std::string> notify_linked(const LinkedNotification& note) override;
  bool has_webview(std::string_view label) const override;
  [[nodiscard]] std::expected<void, std::string> create_child_webview(ChildWebViewSpec spec) override;
  [[nodiscard]] std::expected<void, std::string> webview_navigate(std::string_view label,
                                                                  std::string_view url) override;
  [[nodiscard]] std::expected<void, std::string> webview_set_bounds(std::string_view label,
                                                                    LogicalBounds bounds) override;
  [[nodiscard]] std::expected<void, std::string> webview_show(std::string_view label) override;
  [[nodiscard]] std::expected<void, std::string> webview_hide(std::string_view label) override;
  [[nodiscard]] std::expected<void, std::string> webview_close(std::string_view label) override;
  [[nodiscard]] std::expected<void, std::string> webview_reload(std::string_view label) override;
  [[nodiscard]] std::expected<void, std::string> webview_run_script(std::string_view label,
                                                                    std::string_view script) override;
  [[nodiscard]] std::expected<std::string, std::string> webview_url(std::string_view label) const override;
  void register_scheme(std::string scheme, SchemeHandler handler) override;
  int run() override;
  bool request_exit(int code) override;

  // What was recorded, for tests and the invoke tool.
  [[nodiscard]] std::optional<TraySpec> tray() const;
  std::vector<std::string> opened() const;
  std::vector<std::string> printed() const;
  std::vector<std::vector<std::string>> launched() const;
  std::vector<std::pair<std::string, std::string>> notifications() const;
  [[nodiscard]] std::optional<int> exit_requested() const;
  void set_sink(Sink sink);

  // What tests set: a window's focus, full-screen mode and scale factor; a failure for
  // the named operation ("focus", "fullscreen", "set_fullscreen", "scale", "notify_linked",
  // "create", "navigate", "bounds", "show", "hide", "close", "reload", "script", "url").
  void set_focused(std::string_view label, bool focused);
  void set_fullscreen_state(std::string_view label, bool on);
  void set_scale_factor(double scale);
  void fail(std::string operation, std::optional<std::string> error);
  std::vector<LinkedNotification> linked_notifications() const;

  // A child web view as recorded: what it was given and what was done to it.
  struct WebViewRecord {
    ChildWebViewSpec spec;
    std::string url;
    LogicalBounds bounds;
    bool visible = true;
    std::vector<std::string> navigations;  // after creation
    std::vector<std::string> scripts;
    int reloads = 0;
  };
  [[nodiscard]] std::optional<WebViewRecord> webview(std::string_view label) const;
  // Serves a request through the registered handler; nothing when no handler has the scheme.
  [[nodiscard]] std::optional<SchemeHandler> scheme_handler(std::string_view scheme) const;

 private:
  void out(const Json& line);

  mutable std::mutex mutex_;
  std::condition_variable exit_cv_;
  Sink sink_;
  std::map<std::string, bool, std::less<>> windows_;
  std::optional<TraySpec> tray_;
  std::vector<std::string> opened_;
  std::vector<std::string> printed_;
  std::vector<std::vector<std::string>> launched_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::optional<int> exit_code_;
  std::map<std::string, bool, std::less<>> focused_;
  std::map<std::string, bool, std::less<>> fullscreen_;
  double scale_ = 1.0;
  std::map<std::string, std::string, std::less<>> failures_;
  std::vector<LinkedNotification> linked_;
  std::map<std::string, WebViewRecord, std::less<>> webviews_;
  std::map<std::string, SchemeHandler, std::less<>> schemes_;

  // The failure set for `operation`, if any; called with mutex_ held.
  [[nodiscard]] std::expected<void, std::string> failure(std::string_view operation) const;
  // The web view of `label`, with mutex_ held.
  WebViewRecord* find_webview(std::string_view label);
};

}  // namespace quilo::shell
