#pragma once
// Start at login through an XDG autostart entry that starts the program with --hidden.

#include <expected>
#include <filesystem>
#include <string>

#include "quilo/platform/dirs.hpp"

namespace quilo::shell {

// autostart/quilo.desktop in the user's configuration folder ($XDG_CONFIG_HOME, else
// ~/.config).
std::filesystem::path autostart_entry_path(const platform::UserDirs& dirs = platform::user_dirs());
[[nodiscard]] std::expected<void, std::string> enable_autostart(
    const std::filesystem::path& program, const platform::UserDirs& dirs = platform::user_dirs());
[[nodiscard]] std::expected<void, std::string> disable_autostart(
    const platform::UserDirs& dirs = platform::user_dirs());
bool autostart_enabled(const platform::UserDirs& dirs = platform::user_dirs());

}  // namespace quilo::shell
