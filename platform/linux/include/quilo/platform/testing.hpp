#pragma once
// What tests ask of the system beyond what the application itself does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quilo/platform/process.hpp"

namespace quilo::platform::testing {

// Runs `body` in a forked child of the test process and gives how the child ended (its exit
// code is what `body` returns). With `as_user`, the child first becomes that user (and
// group); it ends with code 100 when it cannot.
ExitStatus run_in_child(const std::function<int()>& body, std::optional<unsigned> as_user = std::nullopt);

// The unprivileged account's user id (nobody), for tests that need another user.
unsigned other_user_id();
// Hands a file or folder to another user (the superuser only).
bool give_to_user(const std::filesystem::path& path, unsigned user);

// Sets or clears the immutable attribute, which even the superuser cannot write past.
// False when the file system or the process cannot.
bool set_immutable(const std::filesystem::path& path, bool on);

// A read-only range of `size` zero bytes that costs no memory until read (pages are only
// reserved), for tests that hand a decoder an input past a size limit.
class ReservedZeroPages {
 public:
  explicit ReservedZeroPages(std::size_t size);
  ~ReservedZeroPages();
  ReservedZeroPages(const ReservedZeroPages&) = delete;
  ReservedZeroPages& operator=(const ReservedZeroPages&) = delete;
  // Empty when the system refused the reservation.
  std::span<const std::uint8_t> bytes() const { return {data_, data_ ? size_ : 0}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A TCP port on 127.0.0.1 that is bound but never listened on: connections to it are refused
// for as long as the object lives, and no other test can take it meanwhile.
class BoundTcpPort {
 public:
  BoundTcpPort();
  ~BoundTcpPort();
  BoundTcpPort(const BoundTcpPort&) = delete;
  BoundTcpPort& operator=(const BoundTcpPort&) = delete;
  // 0 when the system gave no port.
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// How a program run by run_bounded ended.
struct BoundedRun {
  bool finished = false;  // ended by itself within the time bound (else it was killed)
  ExitStatus status;
  double seconds = 0;
  std::uint64_t peak_bytes = 0;  // the child's peak resident size
};
// Runs `argv` (argv[0] a path) with its standard output and error written to the files, its
// address space capped at `memory_cap` bytes when one is given, and kills it once it has run
// for longer than `time_bound`.
BoundedRun run_bounded(const std::vector<std::string>& argv, const std::filesystem::path& out,
                       const std::filesystem::path& err, std::optional<std::uint64_t> memory_cap,
                       std::chrono::milliseconds time_bound);

}  // namespace quilo::platform::testing
