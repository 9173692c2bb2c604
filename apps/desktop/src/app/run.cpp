#include "app/run.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/app_run.hpp"
#include "app/routes.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/core/db_command.hpp"
#include "quilo/ipc/wire.hpp"
#include "quilo/log/log.hpp"
#include "quilo/platform/dirs.hpp"
#include "quilo/platform/process.hpp"

namespace quilo::desktop {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kLogTarget = "quilo_desktop_lib::run";
}  // namespace

void LineWriter::write(const Json& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text = ipc::dump_json(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::optional<fs::path> resource_dir_from_env(const std::optional<fs::path>& given) {
  if (given) return given;
  if (auto env = platform::env_var("QUILO_RESOURCE_DIR"); env && !env->empty()) return fs::path(*env);
  auto exe = platform::executable_path();
  if (!exe) return std::nullopt;
  fs::path share = exe->parent_path().parent_path() / "share" / "quilo";
  std::error_code ec;
  if (fs::is_directory(share, ec)) return share;
  return std::nullopt;
}

std::expected<std::unique_ptr<AppRun>, ExitCode> AppRun::start(const RunConfig& config) {
  auto acquired = shell::InstanceLock::acquire(config.data_dir, {config.args, fs::current_path().string()},
                                               config.hand_over);
  if (!acquired) {
    std::fprintf(stderr, "%s: %s\n", std::string(config.program).c_str(), acquired.error().c_str());
    return std::unexpected(ExitCode::StartFailed);
  }
  if (acquired->outcome == shell::InstanceLock::Outcome::Forwarded) return std::unexpected(ExitCode::Ok);
  if (acquired->outcome == shell::InstanceLock::Outcome::Locked) {
    std::fprintf(stderr, "%s: the data folder %s is in use by another Quilo process\n",
                 std::string(config.program).c_str(), config.data_dir.c_str());
    return std::unexpected(ExitCode::FolderInUse);
  }
  auto built = rt::Runtime::build();
  if (!built) {
    std::fprintf(stderr, "%s: start the async runtime: %s\n", std::string(config.program).c_str(),
                 built.error().c_str());
    return std::unexpected(ExitCode::StartFailed);
  }
  std::unique_ptr<AppRun> run(new AppRun(std::move(acquired->lock)));
  run->backend_.set_sink([writer = &run->writer_](const Json& line) { writer->write(line); });
  if (config.make_backend) {
    if (auto made = config.make_backend(config.data_dir)) run->window_ = std::move(*made);
    else
      std::fprintf(stderr, "%s: running without a window: %s\n", std::string(config.program).c_str(),
                   made.error().c_str());
  }
  run->runtime_ = std::move(*built);
  run->app_ = std::make_shared<shell::AppHandle>(
      run->shell(), shell::AppConfig{config.data_dir, config.resource_dir, QUILO_VERSION, config.args},
      run->runtime_.get());
  if (auto setup = setup_app(*run->app_, config.setup); !setup) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
    return std::unexpected(ExitCode::StartFailed);
  }
  return run;
}

void AppRun::finish() {
  if (finished_) return;
  finished_ = true;
  on_run_event(*app_, RunEvent::Exit);
}

AppRun::~AppRun() {
  if (lock_) lock_->stop_listening();
  app_.reset();
  runtime_.reset();
  backend_.set_sink({});
}

int quilo_main(int argc, char** argv, const WindowShell* window) {
  std::vector<std::string> raw(argv, argv + argc);
  if (raw.size() >= 2 && raw[1] == "db") {
    // Database maintenance runs before any single-instance or window logic.
    std::vector<std::string> rest(raw.begin() + 2, raw.end());
    return core::run_db_command(rest, stdout, stderr);
  }
  std::vector<std::string> args{raw[0]};
  std::optional<fs::path> data_dir_opt;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == "--data-dir" && i + 1 < raw.size()) data_dir_opt = raw[++i];
    else args.push_back(raw[i]);
  }
  fs::path data_dir = data_dir_opt ? *data_dir_opt : base::default_data_dir();

  // Ctrl-C and SIGTERM end the run through the normal exit path; every thread started
  // from here on leaves them to the waiter below.
  platform::StopSignals stop = platform::StopSignals::block();

  RunConfig config{"quilo", data_dir, resource_dir_from_env(std::nullopt), args, true, SetupOptions{true},
                   {}};
  if (window) config.make_backend = window->make;
  auto run = AppRun::start(config);
  if (!run) return exit_status(run.error());
  if (window && window->attach && (*run)->windowed()) window->attach((*run)->shell(), (*run)->app_ptr());
  std::weak_ptr<shell::AppHandle> weak = (*run)->app_ptr();
  if (auto listening = (*run)->instance().listen([weak](shell::SecondStart start) {
        if (auto a = weak.lock()) on_second_instance(*a, start.args);
      });
      !listening) {
    QLOG_WARN("a later start cannot reach this process: {}", listening.error());
  }

  shell::ShellBackend& backend = (*run)->shell();
  // A windowed shell hears the stop signals on its own loop.
  std::thread signals;
  if (!(*run)->windowed())
    signals = std::thread([&] {
      if (auto signal = stop.wait()) {
        QLOG_INFO("stopping on signal {}", platform::signal_number(*signal));
        backend.request_exit(exit_status(ExitCode::Ok));
      }
    });
  int code = backend.run();
  (*run)->finish();
  // Wake the waiter if the run ended another way.
  if (signals.joinable()) {
    stop.wake();
    signals.join();
  }
  return code;
}

}  // namespace quilo::desktop
