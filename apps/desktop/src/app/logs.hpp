#pragma once
// The run's log files and crash records: rotation at start, the logger, the native log
// that standard error and the crash handler write to, the panic hooks, and the `running`
// marker that tells a normal end from an abnormal one.

#include <filesystem>
#include <functional>
#include <string>

namespace quilo::desktop {

enum class PreviousRun { Clean, ForcedQuit, Crash };

struct LogStart {
  bool log_file = false;    // quilo.log is open and the logger writes there
  bool native_log = false;  // standard error goes to quilo.native.log
  PreviousRun previous = PreviousRun::Clean;
};

inline constexpr std::string_view kForcedQuitMessage =
    "Quilo didn't close properly last time: it was forced to quit or ended.";
inline constexpr std::string_view kCrashMessage = "Quilo crashed last time.";
inline constexpr std::string_view kPreviousRunDetail =
    "Its log is `previous` (and `native` on Windows); a panic there names the cause.";

std::filesystem::path log_dir(const std::filesystem::path& data_dir);

// Rotation, logging set-up and the first panic hook. Never fails.
LogStart start_logs(const std::filesystem::path& data_dir);
// Classifies the previous run from the marker and the previous logs, and records it.
PreviousRun check_previous_run(const std::filesystem::path& data_dir);
// Writes `running` with the current time and installs the panic hook that records failures.
void mark_running(const std::filesystem::path& data_dir);
// Removes `running` (the run ended normally). Errors are ignored.
void clear_running(const std::filesystem::path& data_dir);

// The first steps of setup: start_logs, check_previous_run, mark_running.
LogStart start_run_records(const std::filesystem::path& data_dir);

// The telemetry error recorder that the failure-recording panic hook calls once the
// telemetry service exists ("panic", fatal false). Set at most once.
void set_panic_telemetry(std::function<void(std::string_view kind, bool fatal)> record);

}  // namespace quilo::desktop
