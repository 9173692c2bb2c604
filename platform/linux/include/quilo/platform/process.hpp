#pragma once
// This process and others: ids, random bytes, signals, standard error, child processes.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quilo::platform {

enum class Signal {
  Interrupt,          // Ctrl-C
  Terminate,          // a polite request to end
  Kill,               // cannot be caught
  SegmentationFault,  // crash signals from here on
  BusError,
  IllegalInstruction,
  ArithmeticFault,
  Abort,
};
int signal_number(Signal signal);
[[nodiscard]] std::optional<Signal> signal_from_number(int number);

int process_id();
// Sends `signal` to the process `process_id` (this one included); false when it cannot.
bool send_signal(int process_id, Signal signal);
unsigned user_id();
// Whether the process runs as the superuser (permission checks do not stop it).
bool is_superuser();

// Fills `bytes` from the system's random source; fails only when the source does.
[[nodiscard]] std::expected<void, std::error_code> fill_random(std::span<std::uint8_t> bytes);

// Makes `file` the process's standard error, for this process and its children.
bool redirect_standard_error(std::FILE* file);

// Ctrl-C and termination requests taken as ordinary events: `block` keeps them from the
// calling thread and every thread it starts afterwards (call it before starting any), and
// `wait` hands the next one over.
class StopSignals {
 public:
  static StopSignals block();
  // Waits for the next stop signal; none once `wake` was called.
  [[nodiscard]] std::optional<Signal> wait();
  // Ends a `wait` that is running or still to come (from any thread).
  void wake();

 private:
  StopSignals() = default;
};

// How a process ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;  // the signal's number; 0 when it exited
  // The code as a shell reports it: the exit code, or 128 plus the signal's number.
  int shell_code() const { return code ? *code : 128 + signal; }
};
// The status that std::system returns, read as an ExitStatus; none when no shell ran.
[[nodiscard]] std::optional<ExitStatus> system_status(int status);

struct SpawnOptions {
  std::vector<std::string> argv;  // the program first; looked up in PATH when it has no "/"
  // Variables to set (a value) or remove (none) in the child's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::filesystem::path> stdout_file;  // created or emptied; else inherited
  std::optional<std::string> stdin_text;             // written, then closed; else inherited
  std::optional<std::filesystem::path> stderr_file;  // created or emptied; else inherited
};

// A started child process; waited for once.
class Child {
 public:
  int id() const { return pid_; }
  bool send(Signal signal) const;
  ExitStatus wait();

 private:
  friend std::expected<Child, std::error_code> spawn(const SpawnOptions& options);
  explicit Child(int pid) : pid_(pid) {}
  int pid_ = -1;
};
[[nodiscard]] std::expected<Child, std::error_code> spawn(const SpawnOptions& options);

// Starts a program that lives on its own (a settings panel, a file manager): nobody waits
// for it, and it is reaped when it ends. Fails when the program cannot be started.
[[nodiscard]] std::expected<void, std::error_code> launch_detached(const std::vector<std::string>& argv);

}  // namespace quilo::platform
