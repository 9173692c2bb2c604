#include "quilo/shell/autostart.hpp"

#include <fmt/format.h>

#include "quilo/base/fs.hpp"

namespace quilo::shell {
namespace fs = std::filesystem;

fs::path autostart_entry_path(const platform::UserDirs& dirs) {
  return dirs.config_home / "autostart" / "quilo.desktop";
}

std::expected<void, std::string> enable_autostart(const fs::path& program, const platform::UserDirs& dirs) {
  fs::path entry = autostart_entry_path(dirs);
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // Exec quoting: the path in double quotes with ", `, $ and \ escaped.
  std::string quoted;
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Quilo\nExec=\"{}\" --hidden\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      quoted);
  auto written = base::write_atomic(entry, text);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

std::expected<void, std::string> disable_autostart(const platform::UserDirs& dirs) {
  std::error_code ec;
  fs::remove(autostart_entry_path(dirs), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

bool autostart_enabled(const platform::UserDirs& dirs) {
  std::error_code ec;
  return fs::exists(autostart_entry_path(dirs), ec);
}

}  // namespace quilo::shell
