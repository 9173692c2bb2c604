#pragma once
// What one process per data folder needs: an exclusive lock on a file, and a local socket on
// which only processes of the same user are heard.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quilo::platform {

// An exclusive lock held on a file until dropped (or the process ends).
class FileLock {
 public:
  // The lock; none when another process holds it; an error text when the file cannot be
  // opened or locked.
  [[nodiscard]] static std::expected<std::optional<FileLock>, std::string> try_lock(
      const std::filesystem::path& file);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// One connection over a local socket; closed when dropped.
class LocalStream {
 public:
  LocalStream(LocalStream&& other) noexcept;
  LocalStream& operator=(LocalStream&& other) noexcept;
  ~LocalStream();
  bool send_all(std::string_view text);
  // Reads until the peer closes, a line feed arrives, `max_bytes` are read or `wait` has
  // passed; what came so far.
  std::string read_line(std::chrono::milliseconds wait, std::size_t max_bytes = 1u << 20);

 private:
  friend class LocalListener;
  friend std::expected<LocalStream, std::string> connect_local(const std::filesystem::path& path);
  explicit LocalStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Connects to the socket at `path`.
[[nodiscard]] std::expected<LocalStream, std::string> connect_local(const std::filesystem::path& path);

// A listening socket at a path; the path is removed again when the listener is dropped.
class LocalListener {
 public:
  // Replaces whatever is at `path` (the caller holds the lock that makes it stale) and
  // listens there, readable and writable by this user only.
  [[nodiscard]] static std::expected<LocalListener, std::string> bind(const std::filesystem::path& path);
  LocalListener(LocalListener&&) noexcept;
  LocalListener& operator=(LocalListener&&) noexcept;
  ~LocalListener();
  // The next connection of a process of this same user; others are closed unheard. None
  // once `stop` was called or listening failed.
  [[nodiscard]] std::optional<LocalStream> accept_same_user();
  // Ends a waiting or later `accept_same_user` (from any thread).
  void stop();

 private:
  struct State;
  explicit LocalListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whoever can write to a socket's folder can put a socket of their own in its place: the
// folder must be this user's and writable by nobody else. An error text says why not.
[[nodiscard]] std::expected<void, std::string> check_private_folder(const std::filesystem::path& folder);
// Creates `folder` readable, writable and searchable by this user only (its parent must
// exist); an existing one is left as it is.
void make_private_folder(const std::filesystem::path& folder);

}  // namespace quilo::platform
