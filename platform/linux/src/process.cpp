#include "quilo/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

extern char** environ;

namespace quilo::platform {
namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }

struct SignalEntry {
  Signal signal;
  int number;
};
constexpr SignalEntry kSignals[] = {
    {Signal::Interrupt, SIGINT},          {Signal::Terminate, SIGTERM}, {Signal::Kill, SIGKILL},
    {Signal::SegmentationFault, SIGSEGV}, {Signal::BusError, SIGBUS},   {Signal::IllegalInstruction, SIGILL},
    {Signal::ArithmeticFault, SIGFPE},    {Signal::Abort, SIGABRT},
};

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::atomic<bool> g_stop_woken{false};
// A stop signal that reached a thread which leaves it open (libraries start threads before
// main runs, and those keep the signals open), and the thread that waits for stop signals.
std::atomic<int> g_stop_pending{0};
std::atomic<pthread_t> g_stop_waiter{};
std::atomic<bool> g_stop_waiting{false};

// On such a thread the signal is handed to the waiting thread instead of ending the process.
extern "C" void forward_stop_signal(int sig) {
  const int saved = errno;
  g_stop_pending.store(sig);
  if (g_stop_waiting.load()) pthread_kill(g_stop_waiter.load(), sig);
  errno = saved;
}
}  // namespace

int signal_number(Signal signal) {
  for (const auto& e : kSignals)
    if (e.signal == signal) return e.number;
  return 0;
}

std::optional<Signal> signal_from_number(int number) {
  for (const auto& e : kSignals)
    if (e.number == number) return e.signal;
  return std::nullopt;
}

int process_id() { return static_cast<int>(::getpid()); }
bool send_signal(int process_id, Signal signal) { return ::kill(process_id, signal_number(signal)) == 0; }
unsigned user_id() { return static_cast<unsigned>(::getuid()); }
bool is_superuser() { return ::geteuid() == 0; }

std::expected<void, std::error_code> fill_random(std::span<std::uint8_t> bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

bool redirect_standard_error(std::FILE* file) {
  std::fflush(stderr);
  return ::dup2(::fileno(file), STDERR_FILENO) >= 0;
}

StopSignals StopSignals::block() {
  sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction action {};
  action.sa_handler = forward_stop_signal;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &action, nullptr);
  return StopSignals();
}

std::optional<Signal> StopSignals::wait() {
  sigset_t set = stop_set();
  g_stop_waiter.store(pthread_self());
  g_stop_waiting.store(true);
  // Once this thread stops waiting, a forwarded signal must not name it.
  struct NotWaiting {
    ~NotWaiting() { g_stop_waiting.store(false); }
  } not_waiting;
  for (;;) {
    if (g_stop_woken.load()) return std::nullopt;
    if (int early = g_stop_pending.exchange(0)) {
      if (auto s = signal_from_number(early)) return s;
    }
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    g_stop_pending.store(0);
    // The wake-up is a termination request of our own, told apart by the flag.
    if (g_stop_woken.load()) return std::nullopt;
    if (auto s = signal_from_number(sig)) return s;
  }
}

void StopSignals::wake() {
  g_stop_woken.store(true);
  ::kill(::getpid(), SIGTERM);
}

std::optional<ExitStatus> system_status(int status) {
  if (status == -1) return std::nullopt;
  if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return ExitStatus{std::nullopt, WTERMSIG(status)};
  return std::nullopt;
}

bool Child::send(Signal signal) const { return pid_ > 0 && send_signal(pid_, signal); }

ExitStatus Child::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return ExitStatus{std::nullopt, 0};
  }
  pid_ = -1;
  if (WIFSIGNALED(status)) return ExitStatus{std::nullopt, WTERMSIG(status)};
  return ExitStatus{WEXITSTATUS(status), 0};
}

std::expected<Child, std::error_code> spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  int in_pipe[2] = {-1, -1};
  if (options.stdin_text && ::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(last_error());
  int out_fd = -1, err_fd = -1;
  auto open_output = [&](const std::optional<std::filesystem::path>& file, int& fd) {
    if (!file) return true;
    fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd >= 0;
  };
  if (!open_output(options.stdout_file, out_fd) || !open_output(options.stderr_file, err_fd)) {
    auto ec = last_error();
    if (in_pipe[0] >= 0) ::close(in_pipe[0]), ::close(in_pipe[1]);
    if (out_fd >= 0) ::close(out_fd);
    return std::unexpected(ec);
  }
  // Everything the child needs is prepared here: between fork and exec only calls that
  // are safe in a forked child of a threaded process run.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : options.env) replaced = replaced || key == name;
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [key, value] : options.env)
    if (value) env_text.push_back(key + "=" + *value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_pipe[0] >= 0) posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (err != 0) {
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  if (in_pipe[1] >= 0) {
    const std::string& text = *options.stdin_text;
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(in_pipe[1], text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(in_pipe[1]);
  }
  return Child(pid);
}

std::expected<void, std::error_code> launch_detached(const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.argv = argv;
  auto child = spawn(options);
  if (!child) return std::unexpected(child.error());
  std::thread([child = std::move(*child)]() mutable { child.wait(); }).detach();
  return {};
}

}  // namespace quilo::platform
