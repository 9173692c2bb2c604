#pragma once
// The application handle: shared state, events, windows and the shell's facilities,
// handed to setup, hosts and commands.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quilo/ipc/channel.hpp"
#include "quilo/ipc/decode.hpp"
#include "quilo/ipc/state.hpp"
#include "quilo/shell/backend.hpp"

namespace quilo::rt {
class Runtime;
}

namespace quilo::shell {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kDeepLinkScheme = "quilolink";
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
// The start option of a start at login: the main window is not shown.
inline constexpr std::string_view kHiddenOption = "--hidden";

struct AppConfig {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> resource_dir;
  std::string version;
  std::vector<std::string> args;  // the process's arguments, the program first
};

class AppHandle : public std::enable_shared_from_this<AppHandle> {
 public:
  AppHandle(ShellBackend& backend, AppConfig config, rt::Runtime* runtime);

  ShellBackend& backend() const { return backend_; }
  const AppConfig& config() const { return config_; }
  const std::vector<std::string>& args() const { return config_.args; }
  const std::string& version() const { return config_.version; }
  // The application data folder, or why it cannot be told.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir() const;
  [[nodiscard]] std::optional<std::filesystem::path> resource_dir() const { return config_.resource_dir; }

  // The runtime every task goes to; a missing runtime is a broken invariant.
  rt::Runtime& runtime() const;
  bool has_runtime() const { return runtime_ != nullptr; }

  const std::shared_ptr<ipc::StateRegistry>& states() const { return states_; }
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return states_->manage(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return states_->try_get<T>();
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return states_->get<T>();
  }

  // To every window, and to this process's listeners of the name.
  void emit(ipc::EventName event, const Json& payload) { emit_named(event.value, payload); }
  void emit_named(std::string_view event, const Json& payload);
  std::uint64_t listen(std::string name, std::function<void(const Json&)> listener);
  void unlisten(std::uint64_t id);

  // Deep links the process was started with: the arguments, when they are exactly the
  // program and one link of the application's scheme, beside which only the start option
  // "--hidden" may stand (a link opened while the program starts at login).
  std::vector<std::string> start_urls() const;

  bool exit(int code) { return backend_.request_exit(code); }

  // The call context of an invoke from the window `label`.
  std::shared_ptr<ipc::CallContext> call_context(std::string label = std::string(kMainWindow));

 private:
  ShellBackend& backend_;
  AppConfig config_;
  rt::Runtime* runtime_;
  std::shared_ptr<ipc::StateRegistry> states_ = std::make_shared<ipc::StateRegistry>();
  std::mutex listeners_mutex_;
  std::uint64_t next_listener_ = 1;
  std::map<std::uint64_t, std::pair<std::string, std::function<void(const Json&)>>> listeners_;
};

// Whether `text` is a link of the deep-link scheme (the scheme compared without case).
bool is_deep_link(std::string_view text);
// A link's text form as the deep-link facility hands it on: the scheme in lower case,
// the rest as given.
std::string deep_link_text(std::string_view link);

// Shows, un-minimises and focuses the main window; nothing when there is none.
void show_main_window(AppHandle& app);

// Channel messages of one window, delivered through the backend.
class WindowChannels : public ipc::ChannelSink {
 public:
  WindowChannels(ShellBackend& backend, std::string label) : backend_(backend), label_(std::move(label)) {}
  bool deliver(std::uint64_t channel, ipc::Response message) override;

 private:
  ShellBackend& backend_;
  std::string label_;
  std::mutex mutex_;  // one message at a time keeps each channel in order
};

// Command parameters taken from the call rather than the payload.
struct AppArg {
  using value_type = std::shared_ptr<AppHandle>;
  [[nodiscard]] std::expected<value_type, ipc::Rejection> decode(ipc::InvokeRequest& req,
                                                                 std::string_view cmd) const;
};
struct WindowArg {
  using value_type = std::string;  // the calling window's label
  [[nodiscard]] std::expected<value_type, ipc::Rejection> decode(ipc::InvokeRequest& req,
                                                                 std::string_view) const {
    return req.ctx ? req.ctx->window_label : std::string(kMainWindow);
  }
};

}  // namespace quilo::shell
