#include "quilo/platform/testing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <thread>

namespace quilo::platform::testing {

namespace {
constexpr unsigned kNobody = 65534;
}

ExitStatus run_in_child(const std::function<int()>& body, std::optional<unsigned> as_user) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (as_user && (::setgid(*as_user) != 0 || ::setuid(*as_user) != 0)) ::_exit(100);
    ::_exit(body());
  }
  if (pid < 0) return ExitStatus{std::nullopt, 0};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ExitStatus{std::nullopt, 0};
  }
  if (WIFSIGNALED(status)) return ExitStatus{std::nullopt, WTERMSIG(status)};
  return ExitStatus{WEXITSTATUS(status), 0};
}

unsigned other_user_id() { return kNobody; }

bool give_to_user(const std::filesystem::path& path, unsigned user) {
  return ::chown(path.c_str(), user, user) == 0;
}

bool set_immutable(const std::filesystem::path& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = false;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

ReservedZeroPages::ReservedZeroPages(std::size_t size) : size_(size) {
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped != MAP_FAILED) data_ = static_cast<const std::uint8_t*>(mapped);
}

ReservedZeroPages::~ReservedZeroPages() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

BoundTcpPort::BoundTcpPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port_ = ntohs(addr.sin_port);
}

BoundTcpPort::~BoundTcpPort() {
  if (fd_ >= 0) ::close(fd_);
}

BoundedRun run_bounded(const std::vector<std::string>& argv, const std::filesystem::path& out,
                       const std::filesystem::path& err, std::optional<std::uint64_t> memory_cap,
                       std::chrono::milliseconds time_bound) {
  BoundedRun run;
  if (argv.empty()) return run;
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  std::fflush(stdout);  // the child would write out what is still buffered
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (memory_cap) {
      const rlimit cap{*memory_cap, *memory_cap};
      ::setrlimit(RLIMIT_AS, &cap);
    }
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(120);
    ::execv(args[0], args.data());
    ::_exit(121);
  }
  if (pid < 0) return run;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) {
      run.finished = true;
      break;
    }
    if (std::chrono::steady_clock::now() - start > time_bound) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (WIFSIGNALED(status)) run.status = ExitStatus{std::nullopt, WTERMSIG(status)};
  else run.status = ExitStatus{WEXITSTATUS(status), 0};
  run.peak_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  return run;
}

}  // namespace quilo::platform::testing
