#include "quilo/platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace quilo::platform {
namespace fs = std::filesystem;
namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }
}  // namespace

std::expected<File, std::error_code> File::open(const fs::path& path, Mode mode, unsigned permissions) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read: flags |= O_RDONLY; break;
    case Mode::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    case Mode::CreateOrTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::CreateOrAppend: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
  }
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::error_code> File::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<void, std::error_code> File::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> File::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::error_code> File::write_all(std::string_view text) {
  return write_all(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<void, std::error_code> File::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<File::Info, std::error_code> File::info() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  return Info{S_ISREG(st.st_mode), S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

std::expected<void, std::error_code> File::close() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_regular_file(const fs::path& path,
                                                                            std::uint64_t max_bytes) {
  auto file = File::open(path, File::Mode::Read);
  if (!file) return std::unexpected(file.error());
  auto info = file->info();
  if (!info) return std::unexpected(info.error());
  if (info->folder) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!info->regular) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (info->size > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(info->size));
  std::uint8_t buffer[65536];
  for (;;) {
    auto got = file->read(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    // The file may grow while it is read: the limit holds for what is read.
    if (bytes.size() + *got > max_bytes)
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    bytes.insert(bytes.end(), buffer, buffer + *got);
  }
  return bytes;
}

}  // namespace quilo::platform
