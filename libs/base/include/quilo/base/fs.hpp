#pragma once
// File helpers shared by every subsystem.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "quilo/platform/dirs.hpp"

namespace quilo::base {

namespace fs = std::filesystem;

// Writes `bytes` to a temporary file in the same folder, flushes it, then renames it over
// `path`: readers see either the old file whole or the new one whole, never a part.
[[nodiscard]] std::expected<void, std::error_code> write_atomic(const fs::path& path, std::string_view bytes);

[[nodiscard]] std::expected<std::string, std::error_code> read_file(const fs::path& path);

using Sha256 = std::array<std::uint8_t, 32>;
Sha256 sha256(std::span<const std::uint8_t> bytes);
Sha256 sha256(std::string_view bytes);
[[nodiscard]] std::expected<Sha256, std::error_code> sha256_file(const fs::path& path);

// Incremental SHA-256, for digests taken while data streams elsewhere (copies, uploads).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Sha256 finish();  // the stream is spent afterwards

 private:
  void* ctx_;
};
std::string to_hex(std::span<const std::uint8_t> bytes);  // lower case

// The application's data folder: `override` ($QUILO_DATA_DIR, for tests) when set and not
// empty, else "quilo" in the user's data folder ($XDG_DATA_HOME, else ~/.local/share).
// Not created here.
fs::path data_dir_for(const platform::UserDirs& dirs, const std::optional<std::string>& override);
// The same for this process's environment.
fs::path default_data_dir();

// Whether `path` lies inside `root` once both are made absolute and normal ("..", "."
// resolved lexically, symbolic links of existing parts followed). Guards any path that
// comes from stored rows or outside input before it is opened or removed.
bool is_within(const fs::path& root, const fs::path& path);

}  // namespace quilo::base
