#include "quilo/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "quilo/base/fs.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/thread.hpp"

namespace quilo::shell {
namespace fs = std::filesystem;

namespace {
std::string errno_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes or a line feed arrives (at most 1 MiB), waiting up to `ms`.
std::string read_line(int fd, int ms) {
  std::string out;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < (1u << 20)) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.find('\n') != std::string::npos) break;
  }
  return out;
}

// The socket's address; a path too long for one would be cut and name another file.
std::expected<sockaddr_un, std::string> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path))
    return std::unexpected(fmt::format("the instance socket path {} is too long", path.string()));
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return addr;
}

// Whoever can write to the socket's folder can put a socket of their own in its place
// and so receive a later start's arguments: the folder must be ours and writable by
// nobody else.
std::expected<void, std::string> check_private_folder(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(errno_text("cannot inspect the instance socket folder"));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(fmt::format(
        "the instance socket folder {} is not a folder of this user that only this user can write to",
        dir.string()));
  return {};
}

// Sends the arguments to the holder of the lock; true once it acknowledged them.
bool forward_to(const fs::path& socket_path, const SecondStart& self) {
  auto addr = address_of(socket_path);
  if (!addr || !check_private_folder(socket_path.parent_path())) return false;
  Json msg = Json::object();
  msg["args"] = self.args;
  msg["cwd"] = self.cwd;
  std::string text = msg.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // The holder may still be starting: try for a short while.
  for (int attempt = 0; attempt < 40; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      bool ok = write_all(fd, text) && read_line(fd, 5000).starts_with("ok");
      ::close(fd);
      return ok;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}
}  // namespace

fs::path instance_socket_path(const fs::path& data_dir) {
  std::error_code ec;
  fs::path absolute = fs::weakly_canonical(data_dir, ec);
  if (ec) absolute = data_dir;
  std::string hash = base::to_hex(base::sha256(absolute.string())).substr(0, 16);
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  fs::path dir;
  if (runtime_dir && *runtime_dir) {
    dir = runtime_dir;
    fs::create_directories(dir, ec);
  } else {
    // A folder of this user's own in the shared temporary folder.
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    dir = tmp / fmt::format("quilo-{}", ::getuid());
    ::mkdir(dir.c_str(), 0700);
  }
  return dir / fmt::format("quilo-{}.sock", hash);
}

std::expected<InstanceLock::Acquired, std::string> InstanceLock::acquire(const fs::path& data_dir,
                                                                         const SecondStart& self,
                                                                         bool forward) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec)
    return std::unexpected(
        fmt::format("cannot create the data folder {}: {}", data_dir.string(), ec.message()));
  int fd = ::open((data_dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text("cannot open the data folder's lock file"));
  fs::path socket_path = instance_socket_path(data_dir);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK)
      return std::unexpected(fmt::format("cannot lock the data folder: {}", std::strerror(err)));
    if (forward && forward_to(socket_path, self)) return Acquired{Outcome::Forwarded, nullptr};
    return Acquired{Outcome::Locked, nullptr};
  }
  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  lock->lock_fd_ = fd;
  lock->socket_path_ = socket_path;
  return Acquired{Outcome::Primary, std::move(lock)};
}

std::expected<void, std::string> InstanceLock::listen(std::function<void(SecondStart)> on_second) {
  auto addr = address_of(socket_path_);
  if (!addr) return std::unexpected(addr.error());
  if (auto private_folder = check_private_folder(socket_path_.parent_path()); !private_folder)
    return std::unexpected(private_folder.error());
  // Holding the lock makes any socket left at this path stale.
  ::unlink(socket_path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return std::unexpected(errno_text("cannot create the instance socket"));
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(listen_fd_, 8) != 0)
    return std::unexpected(errno_text("cannot listen on the instance socket"));
  ::chmod(socket_path_.c_str(), 0600);
  if (::pipe2(wake_, O_CLOEXEC) != 0) return std::unexpected(errno_text("cannot create a pipe"));
  thread_ = std::thread([this, on_second = std::move(on_second)] {
    base::set_current_thread_name("quilo-instance");
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Only a start by the same user may hand over its arguments.
      ucred peer{};
      socklen_t peer_len = sizeof(peer);
      if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0 || peer.uid != ::getuid()) {
        ::close(client);
        continue;
      }
      std::string line = read_line(client, 5000);
      SecondStart start;
      bool ok = false;
      try {
        Json msg = Json::parse(line);
        start.args = msg.at("args").get<std::vector<std::string>>();
        start.cwd = msg.value("cwd", std::string());
        ok = true;
      } catch (...) {}
      write_all(client, ok ? "ok\n" : "invalid\n");
      ::close(client);
      if (ok) on_second(std::move(start));
    }
  });
  return {};
}

InstanceLock::~InstanceLock() {
  if (thread_.joinable()) {
    [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace quilo::shell
