#include "app/logs.hpp"

#include <mutex>

#include "diagnostics/failures.hpp"
#include "quilo/base/encoding.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/thread.hpp"
#include "quilo/base/time.hpp"
#include "quilo/log/log.hpp"
#include "quilo/log/rotate.hpp"
#include "quilo/platform/crash.hpp"
#include "quilo/platform/process.hpp"

namespace quilo::desktop {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "quilo_desktop_lib::logs";

std::mutex g_telemetry_mutex;
std::function<void(std::string_view, bool)> g_panic_telemetry;

std::string thread_label(std::string_view name) {
  if (name.empty() || name == "<unnamed>") return "unnamed";
  return std::string(name);
}

// "panic on thread <name>: <file>:<line>:<col>:\n<message>"
std::string panic_text(const PanicInfo& info) {
  return fmt::format("panic on thread {}: {}:{}:{}:\n{}", thread_label(info.thread_name),
                     info.where.file_name(), info.where.line(), info.where.column(), info.message);
}

bool file_contains(const fs::path& path, std::string_view needle) {
  auto text = base::read_file(path);
  if (!text || !base::is_valid_utf8(*text)) return false;
  return text->find(needle) != std::string::npos;
}

}  // namespace

fs::path log_dir(const fs::path& data_dir) { return data_dir / "logs"; }

LogStart start_logs(const fs::path& data_dir) {
  LogStart out;
  const fs::path dir = log_dir(data_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::FILE* log_file = nullptr;
  if (!ec) {
    if (auto f = log::rotate_and_open(dir, "quilo")) log_file = *f;
  }
  if (auto native = log::rotate_and_open(dir, "quilo.native")) {
    if (platform::crash_handler_installed()) {
      std::fclose(*native);  // the crash handler keeps the handle it was given first
    } else if (platform::redirect_standard_error(*native)) {
      platform::install_crash_handler(*native);
      out.native_log = true;
    } else {
      std::fclose(*native);
    }
  }

  log::Filter filter = log::init_filter();
  if (log_file) {
    out.log_file = true;
    if (!log::install(std::move(filter), log::Writer::File, log_file)) std::fclose(log_file);
  } else {
    log::install(std::move(filter), log::Writer::Console, nullptr);
  }

  // First panic hook: log the panic, then the hook before it (standard error, so the
  // native log).
  auto previous = base::take_panic_hook();
  base::set_panic_hook([previous = std::move(previous)](const PanicInfo& info) {
    QLOG_ERROR("{}", panic_text(info));
    if (previous) previous(info);
    else base::default_panic_hook(info);
  });
  return out;
}

PreviousRun check_previous_run(const fs::path& data_dir) {
  const fs::path dir = log_dir(data_dir);
  std::error_code ec;
  if (!fs::exists(dir / "running", ec)) return PreviousRun::Clean;
  bool crash = file_contains(dir / "quilo.previous.log", "panic on thread") ||
               file_contains(dir / "quilo.native.previous.log", "native crash");
  diag::record_failure(data_dir, diag::make_failure(crash ? "crash" : "app",
                                                    std::string(crash ? kCrashMessage : kForcedQuitMessage),
                                                    std::string(kPreviousRunDetail)));
  return crash ? PreviousRun::Crash : PreviousRun::ForcedQuit;
}

void mark_running(const fs::path& data_dir) {
  const fs::path dir = log_dir(data_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string stamp = base::now_rfc3339();
  if (std::FILE* f = std::fopen((dir / "running").c_str(), "we")) {
    std::fwrite(stamp.data(), 1, stamp.size(), f);
    std::fclose(f);
  }
  auto log_hook = base::take_panic_hook();
  base::set_panic_hook([data_dir, log_hook = std::move(log_hook)](const PanicInfo& info) {
    diag::record_failure(data_dir, diag::make_failure("app", panic_text(info)));
    {
      std::function<void(std::string_view, bool)> record;
      {
        std::lock_guard<std::mutex> lock(g_telemetry_mutex);
        record = g_panic_telemetry;
      }
      if (record) record("panic", false);
    }
    if (log_hook) log_hook(info);
    else base::default_panic_hook(info);
  });
}

void clear_running(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(log_dir(data_dir) / "running", ec);
}

LogStart start_run_records(const fs::path& data_dir) {
  LogStart out = start_logs(data_dir);
  out.previous = check_previous_run(data_dir);
  mark_running(data_dir);
  return out;
}

void set_panic_telemetry(std::function<void(std::string_view, bool)> record) {
  std::lock_guard<std::mutex> lock(g_telemetry_mutex);
  if (!g_panic_telemetry) g_panic_telemetry = std::move(record);
}

}  // namespace quilo::desktop
