#pragma once
// What `quilo` and `quilo-invoke` share to run the application: the data folder's lock, the
// asynchronous runtime, the headless shell with its line output, the application handle
// and its setup, and the exit event.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/exit_code.hpp"
#include "app/setup.hpp"
#include "quilo/base/json.hpp"
#include "quilo/rt/runtime.hpp"
#include "quilo/shell/app.hpp"
#include "quilo/shell/headless.hpp"
#include "quilo/shell/single_instance.hpp"

namespace quilo::desktop {

// JSON lines on standard output, one writer at a time.
class LineWriter {
 public:
  void write(const Json& line);

 private:
  std::mutex mutex_;
};

struct RunConfig {
  std::string_view program;  // "quilo" or "quilo-invoke", the prefix of its messages
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> resource_dir;
  std::vector<std::string> args;  // the process's arguments, the program first
  bool hand_over = true;          // a start that finds the folder held hands its arguments over
  SetupOptions setup;
  // A windowed shell in place of the headless one, built once the data folder is ours; when
  // it cannot be built (no display) the run goes on headless and says so.
  std::function<std::expected<std::unique_ptr<shell::ShellBackend>, std::string>(
      const std::filesystem::path& data_dir)>
      make_backend;
};

// The resource folder: the one given, else $QUILO_RESOURCE_DIR, else share/quilo beside
// the program's folder when it exists.
[[nodiscard]] std::optional<std::filesystem::path> resource_dir_from_env(
    const std::optional<std::filesystem::path>& given);

class AppRun {
 public:
  // Takes the data folder's lock (or hands the arguments to the process that holds it),
  // builds the runtime, the shell and the application and runs setup. On failure, or when
  // the arguments were handed over, the exit code to end with; its message is written.
  [[nodiscard]] static std::expected<std::unique_ptr<AppRun>, ExitCode> start(const RunConfig& config);

  shell::AppHandle& app() { return *app_; }
  const std::shared_ptr<shell::AppHandle>& app_ptr() { return app_; }
  shell::HeadlessBackend& backend() { return backend_; }
  // The shell the application runs on: the windowed one when it was built, else the headless one.
  shell::ShellBackend& shell() { return window_ ? *window_ : backend_; }
  bool windowed() const { return window_ != nullptr; }
  rt::Runtime& runtime() { return *runtime_; }
  LineWriter& writer() { return writer_; }
  shell::InstanceLock& instance() { return *lock_; }

  // The exit event: every module's shutdown step. Not run for a run whose setup failed,
  // so that the next start records the abnormal end.
  void finish();

  // Stops hearing later starts first, so that none reaches an application being taken
  // apart; the data folder stays locked until everything else has ended.
  ~AppRun();

 private:
  explicit AppRun(std::unique_ptr<shell::InstanceLock> lock) : lock_(std::move(lock)) {}
  std::unique_ptr<shell::InstanceLock> lock_;
  LineWriter writer_;
  shell::HeadlessBackend backend_;
  std::unique_ptr<shell::ShellBackend> window_;
  // Declared after the backend so that it stops first: no task outlives what it emits to.
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<shell::AppHandle> app_;
  bool finished_ = false;
};

}  // namespace quilo::desktop
