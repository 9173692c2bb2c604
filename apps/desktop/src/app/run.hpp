#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quilo::shell {
class AppHandle;
class ShellBackend;
}  // namespace quilo::shell

namespace quilo::desktop {

// A windowed shell for `quilo`: how to build it for a data folder, and how to connect its
// pages to the application once setup is done.
struct WindowShell {
  std::function<std::expected<std::unique_ptr<shell::ShellBackend>, std::string>(
      const std::filesystem::path& data_dir)>
      make;
  std::function<void(shell::ShellBackend&, const std::shared_ptr<shell::AppHandle>&)> attach;
};

// `quilo [--data-dir D] [--hidden] [quilolink://...] [files...]` and `quilo db ...`.
// Without a window shell (or when it cannot start) the run is headless.
int quilo_main(int argc, char** argv, const WindowShell* window = nullptr);
// `quilo-invoke [options] COMMAND ['{json args}']` and `quilo-invoke --serve`.
int invoke_main(int argc, char** argv);
}  // namespace quilo::desktop
