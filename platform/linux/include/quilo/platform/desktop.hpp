#pragma once
// The desktop environment the user runs, and what the application asks of it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::platform {

// The desktops that $XDG_CURRENT_DESKTOP names, most specific first (e.g. "ubuntu", "GNOME").
std::vector<std::string> current_desktops();

// The program and arguments that open the notification settings of the first desktop in
// `desktops` whose settings are known; `kde_version` is $KDE_SESSION_VERSION. None for a
// desktop without known settings.
[[nodiscard]] std::optional<std::vector<std::string>> notification_settings_command(
    const std::vector<std::string>& desktops, std::optional<std::string_view> kde_version);

// The program and arguments that ask the desktop's file manager to show `absolute` selected in
// its folder (the freedesktop FileManager1 service, over the session bus).
[[nodiscard]] std::vector<std::string> reveal_command(const std::filesystem::path& absolute);

}  // namespace quilo::platform
