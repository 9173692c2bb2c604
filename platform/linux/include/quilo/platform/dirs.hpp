#pragma once
// The user's folders by the XDG base-directory rules and the process environment, read once.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quilo::platform {

// The value of an environment variable; none when it is unset.
[[nodiscard]] std::optional<std::string> env_var(std::string_view name);

// Looks up one environment variable: the process's own (`env_var`) or a table in tests.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct UserDirs {
  std::filesystem::path home;         // $HOME, else the account's home folder, else "/"
  std::filesystem::path data_home;    // $XDG_DATA_HOME when absolute, else home/.local/share
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME when absolute, else home/.config
  // $XDG_RUNTIME_DIR when absolute: the user's private folder for sockets; none without it.
  std::optional<std::filesystem::path> runtime_dir;
  std::filesystem::path temp;  // $TMPDIR when absolute, else /tmp
};

// The folders as `env` gives them. A relative value counts as unset, as the rules say.
UserDirs resolve_user_dirs(const EnvLookup& env);
// The process's folders, resolved from its environment on first use and fixed from then on.
const UserDirs& user_dirs();

// The running program's own file; none when the system cannot tell.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();

}  // namespace quilo::platform
