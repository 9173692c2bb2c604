#include "quilo/platform/testing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace quilo::platform::testing
