#include "quilo/platform/captured_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace quilo::platform {
namespace {
using Clock = std::chrono::steady_clock;

std::error_code last_error() { return {errno, std::generic_category()}; }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The program's path: as given when it names a folder, else the first executable of that
// name in PATH. Worked out before the fork, where nothing may allocate.
[[nodiscard]] std::optional<std::string> resolve_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

ExitStatus status_of(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{std::nullopt, WTERMSIG(status)};
  return ExitStatus{WEXITSTATUS(status), 0};
}
}  // namespace

std::expected<CapturedChild, std::error_code> CapturedChild::start(const CapturedOptions& options) {
  if (options.argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto program = resolve_program(options.argv.front());
  if (!program) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));

  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return std::unexpected(last_error());
  int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int* p : {out, err, report}) close_fd(p[0]), close_fd(p[1]);
    close_fd(null_fd);
  };
  // Every descriptor is close-on-exec, so children started meanwhile by other threads never
  // hold these pipes open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    auto ec = last_error();
    close_pipes();
    return std::unexpected(ec);
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    auto ec = last_error();
    close_pipes();
    return std::unexpected(ec);
  }
  if (pid == 0) {
    // The child of a threaded process: only async-signal-safe calls until exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // Signals this process blocks or ignores (the stop signals, SIGPIPE) would stay so in the
    // program across exec; it gets the defaults.
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &deflt, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program->c_str(), argv.data(), environ);
    int code = errno;
    [[maybe_unused]] auto written = ::write(report[1], &code, sizeof code);
    ::_exit(127);
  }
  // Also from this side, so the group exists before anyone signals it.
  ::setpgid(pid, pid);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(report[1]);
  close_fd(null_fd);

  // The report pipe closes at the exec; it carries an error code when the exec failed.
  int code = 0;
  ssize_t got;
  do got = ::read(report[0], &code, sizeof code);
  while (got < 0 && errno == EINTR);
  close_fd(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    close_fd(out[0]);
    close_fd(err[0]);
    return std::unexpected(std::error_code(code, std::generic_category()));
  }

  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, ::fcntl(err[0], F_GETFL) | O_NONBLOCK);
  CapturedChild child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.cap_ = options.output_cap;
  child.out_.fd = out[0];
  child.err_.fd = err[0];
  return child;
}

CapturedChild::CapturedChild(CapturedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      cap_(other.cap_),
      out_(std::exchange(other.out_, {})),
      err_(std::exchange(other.err_, {})) {}

CapturedChild& CapturedChild::operator=(CapturedChild&& other) noexcept {
  if (this != &other) {
    if (!reaped_) kill_group(std::chrono::milliseconds(0));
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    cap_ = other.cap_;
    out_ = std::exchange(other.out_, {});
    err_ = std::exchange(other.err_, {});
  }
  return *this;
}

CapturedChild::~CapturedChild() {
  if (!reaped_) kill_group(std::chrono::milliseconds(0));
  close_all();
}

void CapturedChild::close_all() {
  close_fd(out_.fd);
  close_fd(err_.fd);
}

bool CapturedChild::drain(Stream& stream) {
  if (stream.fd < 0) return false;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
    if (n > 0) {
      std::size_t room = stream.bytes.size() < cap_ ? cap_ - stream.bytes.size() : 0;
      std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      stream.bytes.append(buffer, keep);
      if (keep < static_cast<std::size_t>(n)) stream.cut = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // The end of the pipe, or an error that ends the reading with what was read.
    close_fd(stream.fd);
    return false;
  }
}

void CapturedChild::read_output(std::chrono::milliseconds wait) {
  pollfd fds[2];
  int count = 0;
  for (Stream* s : {&out_, &err_})
    if (s->fd >= 0) fds[count++] = pollfd{s->fd, POLLIN, 0};
  if (count == 0) {
    std::this_thread::sleep_for(wait);
    return;
  }
  int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(wait.count()));
  if (ready <= 0) return;  // nothing arrived in time, or a signal broke the wait
  drain(out_);
  drain(err_);
}

std::expected<bool, std::error_code> CapturedChild::ended() {
  if (reaped_) return true;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return info.si_pid != 0;
}

ExitStatus CapturedChild::reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      reaped_ = true;
      return ExitStatus{std::nullopt, 0};
    }
  }
  reaped_ = true;
  return status_of(status);
}

std::expected<ExitStatus, std::error_code> CapturedChild::finish(std::chrono::milliseconds drain_wait) {
  if (reaped_) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  // The child is a zombie until reaped, so its group id still names this group alone.
  ::kill(-pid_, SIGKILL);
  auto deadline = Clock::now() + drain_wait;
  while (out_.fd >= 0 || err_.fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    read_output(std::min(left, std::chrono::milliseconds(50)));
  }
  drain(out_);
  drain(err_);
  close_all();
  return reap();
}

ExitStatus CapturedChild::kill_group(std::chrono::milliseconds grace) {
  if (reaped_) return ExitStatus{std::nullopt, 0};
  ::kill(-pid_, SIGTERM);
  auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    auto done = ended();
    if (!done || *done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Members that ignored the request, or outlived the child, end here.
  ::kill(-pid_, SIGKILL);
  close_all();
  return reap();
}

}  // namespace quilo::platform
