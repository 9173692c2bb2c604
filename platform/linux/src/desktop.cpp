#include "quilo/platform/desktop.hpp"

#include "quilo/platform/dirs.hpp"

namespace quilo::platform {

std::vector<std::string> current_desktops() {
  std::vector<std::string> out;
  std::string value = env_var("XDG_CURRENT_DESKTOP").value_or("");
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(':', start);
    if (end == std::string::npos) end = value.size();
    if (end > start) out.push_back(value.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<std::vector<std::string>> notification_settings_command(
    const std::vector<std::string>& desktops, std::optional<std::string_view> kde_version) {
  // A name without known settings ("ubuntu" in "ubuntu:GNOME") passes to the next one.
  for (const auto& desktop : desktops) {
    if (desktop == "GNOME" || desktop == "Unity")
      return std::vector<std::string>{"gnome-control-center", "notifications"};
    if (desktop == "KDE")
      return std::vector<std::string>{kde_version == "5" ? "systemsettings5" : "systemsettings",
                                      "kcm_notifications"};
    if (desktop == "XFCE") return std::vector<std::string>{"xfce4-notifyd-config"};
    if (desktop == "X-Cinnamon") return std::vector<std::string>{"cinnamon-settings", "notifications"};
    if (desktop == "MATE") return std::vector<std::string>{"mate-notification-properties"};
  }
  return std::nullopt;
}

std::vector<std::string> reveal_command(const std::filesystem::path& absolute) {
  // Every byte but the unreserved ones and '/' is percent-encoded, so the file URI holds no
  // quote or backslash that the bus's text form of a string array would read as syntax.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const unsigned char c : absolute.string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return {"gdbus",
          "call",
          "--session",
          "--dest",
          "org.freedesktop.FileManager1",
          "--object-path",
          "/org/freedesktop/FileManager1",
          "--method",
          "org.freedesktop.FileManager1.ShowItems",
          "['" + uri + "']",
          ""};
}

}  // namespace quilo::platform
