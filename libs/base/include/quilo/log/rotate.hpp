#pragma once
// The start-of-run turnover of a log file: the last run's `<name>.log` becomes
// `<name>.previous.log`, and this run writes a fresh `<name>.log`.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quilo::log {

// Renames `<dir>/<name>.log` to `<dir>/<name>.previous.log`, replacing an older one; a
// failed rename (no such file, a file in use) is ignored.
void rotate_previous(const std::filesystem::path& dir, std::string_view name);

// Creates `<dir>/<name>.log` for writing, emptying an existing file. The caller owns the
// handle (close-on-exec, so child processes do not inherit it).
[[nodiscard]] std::expected<std::FILE*, std::error_code> open_fresh(const std::filesystem::path& dir,
                                                                    std::string_view name);

// rotate_previous, then open_fresh.
[[nodiscard]] std::expected<std::FILE*, std::error_code> rotate_and_open(const std::filesystem::path& dir,
                                                                         std::string_view name);

}  // namespace quilo::log
