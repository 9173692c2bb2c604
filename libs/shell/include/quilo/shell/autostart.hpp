#pragma once
// Start at login through an XDG autostart entry that starts the program with --hidden.

#include <expected>
#include <filesystem>
#include <string>

namespace quilo::shell {

// $XDG_CONFIG_HOME/autostart/quilo.desktop (else ~/.config/autostart/quilo.desktop).
std::filesystem::path autostart_entry_path();
std::expected<void, std::string> enable_autostart(const std::filesystem::path& program);
std::expected<void, std::string> disable_autostart();
bool autostart_enabled();

}  // namespace quilo::shell
