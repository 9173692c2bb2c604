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
};

}  // namespace quilo::shell
