#pragma once
// A program run in a process group of its own, without a terminal, with its standard output
// and standard error captured through pipes. The caller drives it: it reads the output in
// slices (both pipes polled together, so a child that fills one pipe while the caller waits
// on the other never deadlocks), asks whether the child has ended, and on a time-out or a
// cancellation ends the whole group (the child and everything it started).
//
// The child dies with the thread that started it (it gets SIGKILL when that thread ends), so
// start it from the thread that also waits for it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "quilo/platform/process.hpp"

namespace quilo::platform {

struct CapturedOptions {
  // The program first: a path, or a name looked up in PATH. Standard input is the null
  // device; the working folder and the environment are this process's.
  std::vector<std::string> argv;
  // Bytes kept of each stream; what comes beyond is still read (so the child never blocks on
  // a full pipe) and dropped.
  std::size_t output_cap = std::size_t{64} << 20;
};

class CapturedChild {
 public:
  // Fails with the system's error when the program cannot be found or started (the error of
  // the program's own start, such as no_such_file_or_directory, is reported here).
  [[nodiscard]] static std::expected<CapturedChild, std::error_code> start(const CapturedOptions& options);

  CapturedChild(CapturedChild&& other) noexcept;
  CapturedChild& operator=(CapturedChild&& other) noexcept;
  CapturedChild(const CapturedChild&) = delete;
  CapturedChild& operator=(const CapturedChild&) = delete;
  // A child still running is ended with its group, at once.
  ~CapturedChild();

  // The child's process id, which is also its group's id.
  int id() const { return pid_; }

  // Reads what both pipes hold, waiting up to `wait` for something to arrive; returns early
  // once something was read. With both pipes closed it only waits.
  void read_output(std::chrono::milliseconds wait);

  // Whether the child has ended. An ended child is not reaped yet, so its id cannot be
  // reused before `finish` ends what is left of its group.
  [[nodiscard]] std::expected<bool, std::error_code> ended();

  // For an ended child: ends whatever is left of its group, reads the pipes to their end
  // (waiting at most `drain` for them to close), reaps the child and says how it ended.
  [[nodiscard]] std::expected<ExitStatus, std::error_code> finish(std::chrono::milliseconds drain);

  // Ends the whole group: a termination request, then, once the child has ended or `grace`
  // has passed, SIGKILL to every member left. Waits for the child without limit.
  ExitStatus kill_group(std::chrono::milliseconds grace);

  const std::string& output() const { return out_.bytes; }
  const std::string& errors() const { return err_.bytes; }
  // Whether a stream was longer than the cap.
  bool output_cut() const { return out_.cut; }
  bool errors_cut() const { return err_.cut; }

 private:
  struct Stream {
    int fd = -1;
    std::string bytes;
    bool cut = false;
  };
  CapturedChild() = default;
  // Reads what is ready on the stream's pipe; false once it is closed.
  bool drain(Stream& stream);
  void close_all();
  ExitStatus reap();

  int pid_ = -1;
  bool reaped_ = true;
  std::size_t cap_ = 0;
  Stream out_;
  Stream err_;
};

}  // namespace quilo::platform
