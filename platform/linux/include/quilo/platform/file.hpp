#pragma once
// Files through their descriptors, for what the standard streams cannot do: exclusive
// creation, reads and writes with the system's error, and syncing data to the disk.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace quilo::platform {

class File {
 public:
  enum class Mode {
    Read,              // an existing file, read only
    CreateNew,         // write only; fails when the file exists
    CreateOrTruncate,  // write only; an existing file is emptied
    CreateOrAppend,    // write only; an existing file is kept and every write goes to its end
  };
  struct Info {
    bool regular = false;
    bool folder = false;
    std::uint64_t size = 0;
  };

  // `permissions` applies to a file that is created (and is masked by the umask).
  [[nodiscard]] static std::expected<File, std::error_code> open(const std::filesystem::path& path, Mode mode,
                                                                 unsigned permissions = 0644);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Up to `buffer.size()` bytes; 0 at the end of the file. Interrupted reads are retried.
  [[nodiscard]] std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer);
  // Moves to `offset` bytes from the start: the next read starts there.
  [[nodiscard]] std::expected<void, std::error_code> seek(std::uint64_t offset);
  // Writes every byte, however many calls that takes.
  [[nodiscard]] std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<void, std::error_code> write_all(std::string_view text);
  // Flushes the file's data to the disk.
  [[nodiscard]] std::expected<void, std::error_code> sync();
  [[nodiscard]] std::expected<Info, std::error_code> info() const;
  // Closes now and reports what only the close may show (a delayed write error).
  [[nodiscard]] std::expected<void, std::error_code> close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Flushes a folder's entries (a rename into it) to the disk; errors are ignored.
void sync_folder(const std::filesystem::path& folder);

// The whole of a regular file of at most `max_bytes`; file_too_large beyond, and
// is_a_directory / invalid_argument for a folder or any other kind of file.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::error_code> read_regular_file(
    const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace quilo::platform
