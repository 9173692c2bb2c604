#include "quilo/platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quilo::platform {
namespace fs = std::filesystem;

namespace {
std::string errno_text(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// The socket's address; a path too long for one would be cut and name another file.
[[nodiscard]] std::expected<sockaddr_un, std::string> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path))
    return std::unexpected("the instance socket path " + path.string() + " is too long");
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return addr;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}
}  // namespace

// ---- FileLock

std::expected<std::optional<FileLock>, std::string> FileLock::try_lock(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text("cannot open the data folder's lock file", errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>{};
    return std::unexpected(errno_text("cannot lock the data folder", err));
  }
  return std::optional<FileLock>(FileLock(fd));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
FileLock::~FileLock() { close_fd(fd_); }

// ---- LocalStream

LocalStream::LocalStream(LocalStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
LocalStream& LocalStream::operator=(LocalStream&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
LocalStream::~LocalStream() { close_fd(fd_); }

bool LocalStream::send_all(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string LocalStream::read_line(std::chrono::milliseconds wait, std::size_t max_bytes) {
  std::string out;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (out.size() < max_bytes) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd_, buf, std::min(sizeof(buf), max_bytes - out.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.find('\n') != std::string::npos) break;
  }
  return out;
}

std::expected<LocalStream, std::string> connect_local(const fs::path& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("cannot create a socket", errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_text("cannot connect to " + path.string(), err));
  }
  return LocalStream(fd);
}

// ---- LocalListener

struct LocalListener::State {
  fs::path path;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  ~State() {
    close_fd(wake[0]);
    close_fd(wake[1]);
    if (listen_fd >= 0) {
      close_fd(listen_fd);
      ::unlink(path.c_str());
    }
  }
};

LocalListener::LocalListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
LocalListener::LocalListener(LocalListener&&) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&&) noexcept = default;
LocalListener::~LocalListener() = default;

std::expected<LocalListener, std::string> LocalListener::bind(const fs::path& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  auto state = std::make_unique<State>();
  state->path = path;
  ::unlink(path.c_str());
  state->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->listen_fd < 0) return std::unexpected(errno_text("cannot create the instance socket", errno));
  if (::bind(state->listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(state->listen_fd, 8) != 0)
    return std::unexpected(errno_text("cannot listen on the instance socket", errno));
  ::chmod(path.c_str(), 0600);
  if (::pipe2(state->wake, O_CLOEXEC) != 0) return std::unexpected(errno_text("cannot create a pipe", errno));
  return LocalListener(std::move(state));
}

std::optional<LocalStream> LocalListener::accept_same_user() {
  if (!state_) return std::nullopt;
  for (;;) {
    pollfd fds[2] = {{state_->listen_fd, POLLIN, 0}, {state_->wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (fds[1].revents) return std::nullopt;
    int client = ::accept4(state_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ucred peer{};
    socklen_t peer_len = sizeof(peer);
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0 || peer.uid != ::getuid()) {
      ::close(client);
      continue;
    }
    return LocalStream(client);
  }
}

void LocalListener::stop() {
  if (state_ && state_->wake[1] >= 0) { [[maybe_unused]] auto n = ::write(state_->wake[1], "x", 1); }
}

// ---- folders

std::expected<void, std::string> check_private_folder(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(errno_text("cannot inspect the instance socket folder", errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected("the instance socket folder " + dir.string() +
                           " is not a folder of this user that only this user can write to");
  return {};
}

void make_private_folder(const fs::path& folder) { ::mkdir(folder.c_str(), 0700); }

}  // namespace quilo::platform
