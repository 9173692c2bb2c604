#include "quilo/gtk/desktop_entry.hpp"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quilo/base/fs.hpp"
#include "quilo/gtk/config.hpp"

namespace quilo::gtk {
namespace fs = std::filesystem;

namespace {

// A desktop tool that does not end in this time is stopped: registering must not hold the
// start of the program up for long.
constexpr auto kToolTime = std::chrono::seconds(10);

[[nodiscard]] std::optional<fs::path> find_tool(std::string_view name, std::string_view search_path) {
  std::size_t at = 0;
  while (at <= search_path.size()) {
    std::size_t end = search_path.find(':', at);
    if (end == std::string_view::npos) end = search_path.size();
    fs::path folder(search_path.substr(at, end - at));
    at = end + 1;
    // An empty or relative entry would mean the working folder: never looked in.
    if (!folder.is_absolute()) continue;
    fs::path candidate = folder / name;
    if (g_file_test(candidate.c_str(), G_FILE_TEST_IS_EXECUTABLE) &&
        !g_file_test(candidate.c_str(), G_FILE_TEST_IS_DIR))
      return candidate;
  }
  return std::nullopt;
}

// Runs a tool with its output dropped; true when it ends with status 0 in time.
[[nodiscard]] bool run_tool(const fs::path& tool, std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string program = tool.string();
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, &pid, &error)) {
    g_error_free(error);
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + kToolTime;
  int status = 0;
  while (true) {
    pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      (void)waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string desktop_entry_name() { return std::string(kIdentifier) + ".desktop"; }

std::expected<std::string, std::string> exec_argument(std::string_view argument) {
  if (!g_utf8_validate(argument.data(), static_cast<gssize>(argument.size()), nullptr))
    return std::unexpected(std::string("a desktop entry holds UTF-8 text only"));
  // The Exec line's own rule: inside double quotes, ", `, $ and \ take a backslash; a
  // percent sign is written twice, as field codes start with one.
  std::string quoted = "\"";
  for (char c : argument) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f)
      return std::unexpected(std::string("a desktop entry's command cannot hold a control character"));
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The file's rule for string values comes first when it is read: each backslash doubles.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::expected<std::string, std::string> deep_link_desktop_entry(const fs::path& program,
                                                                std::string_view scheme) {
  if (scheme.empty() || scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos)
    return std::unexpected(fmt::format("`{}` is not a deep-link scheme: lower-case letters only", scheme));
  if (!program.is_absolute())
    return std::unexpected(fmt::format("the program's path {} is not absolute", program.string()));
  auto exec = exec_argument(program.string());
  if (!exec) return std::unexpected(fmt::format("the program's path cannot be written: {}", exec.error()));
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment={}\n"
      "Exec={} %u\n"
      "Terminal=false\n"
      "Categories=Education;Office;\n"
      "MimeType=x-scheme-handler/{};\n",
      kProductName, kDescription, *exec, scheme);
}

std::expected<DeepLinkRegistration, std::string> register_deep_link_scheme(const DeepLinkTarget& target) {
  auto entry = deep_link_desktop_entry(target.program, target.scheme);
  if (!entry) return std::unexpected(entry.error());
  if (!target.data_home.is_absolute())
    return std::unexpected(fmt::format("the data folder {} is not absolute", target.data_home.string()));
  DeepLinkRegistration done;
  fs::path folder = target.data_home / "applications";
  done.entry = folder / desktop_entry_name();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("cannot make {}: {}", folder.string(), ec.message()));
  if (base::read_file(done.entry).value_or("") != *entry) {
    if (auto written = base::write_atomic(done.entry, *entry); !written)
      return std::unexpected(
          fmt::format("cannot write {}: {}", done.entry.string(), written.error().message()));
  }
  if (auto tool = find_tool("update-desktop-database", target.search_path))
    done.database_updated = run_tool(*tool, {"-q", folder.string()});
  if (auto tool = find_tool("xdg-mime", target.search_path))
    done.made_default =
        run_tool(*tool, {"default", desktop_entry_name(), fmt::format("x-scheme-handler/{}", target.scheme)});
  return done;
}

}  // namespace quilo::gtk
