#include "quilo/platform/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quilo::platform {
namespace fs = std::filesystem;

std::optional<std::string> env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

namespace {
// An absolute folder from the variable; none for an unset, empty or relative value.
[[nodiscard]] std::optional<fs::path> absolute_dir(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

fs::path account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return fs::path("/");
}
}  // namespace

UserDirs resolve_user_dirs(const EnvLookup& env) {
  UserDirs d;
  if (auto home = absolute_dir(env, "HOME")) d.home = *home;
  else d.home = account_home();
  d.data_home = absolute_dir(env, "XDG_DATA_HOME").value_or(d.home / ".local" / "share");
  d.config_home = absolute_dir(env, "XDG_CONFIG_HOME").value_or(d.home / ".config");
  d.runtime_dir = absolute_dir(env, "XDG_RUNTIME_DIR");
  d.temp = absolute_dir(env, "TMPDIR").value_or(fs::path("/tmp"));
  return d;
}

const UserDirs& user_dirs() {
  static const UserDirs dirs = resolve_user_dirs(env_var);
  return dirs;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

}  // namespace quilo::platform
