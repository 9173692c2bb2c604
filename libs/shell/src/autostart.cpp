#include "quilo/shell/autostart.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "quilo/base/fs.hpp"

namespace quilo::shell {
namespace fs = std::filesystem;

fs::path autostart_entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (config && *config) base = config;
  else if (const char* home = std::getenv("HOME")) base = fs::path(home) / ".config";
  else base = ".config";
  return base / "autostart" / "quilo.desktop";
}

std::expected<void, std::string> enable_autostart(const fs::path& program) {
  fs::path entry = autostart_entry_path();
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

std::expected<void, std::string> disable_autostart() {
  std::error_code ec;
  fs::remove(autostart_entry_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

bool autostart_enabled() {
  std::error_code ec;
  return fs::exists(autostart_entry_path(), ec);
}

}  // namespace quilo::shell
