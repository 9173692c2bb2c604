#pragma once
// Making the desktop open Quilo's deep links with this program: a desktop entry in the user's
// applications folder that names the scheme, made the scheme's default handler.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quilo::gtk {

// One argument of an entry's Exec line, quoted and escaped so that the desktop hands the
// program exactly `argument` (the line's quoting, then the file's own backslash escapes).
// Fails for what an Exec line cannot carry: text that is not UTF-8, or a control character.
[[nodiscard]] std::expected<std::string, std::string> exec_argument(std::string_view argument);

// The desktop entry that opens links of `scheme` (lower-case letters only) with `program`
// (an absolute path): the link is handed on as the program's one argument.
[[nodiscard]] std::expected<std::string, std::string> deep_link_desktop_entry(
    const std::filesystem::path& program, std::string_view scheme);

struct DeepLinkTarget {
  std::filesystem::path data_home;  // $XDG_DATA_HOME, or ~/.local/share without it
  std::filesystem::path program;
  std::string scheme;
  std::string search_path;  // where the desktop's tools are looked for, as $PATH lists folders
};

struct DeepLinkRegistration {
  std::filesystem::path entry;  // the desktop entry written (or already there, the same)
  bool database_updated = false;
  bool made_default = false;
};

// Writes the entry as data_home/applications/<identifier>.desktop (replaced whole, and only
// when it differs), then refreshes the folder's handler cache with update-desktop-database and
// makes the entry the scheme's default with xdg-mime when they are found on `search_path`:
// without them the entry is still there for the desktop to find. Fails only when the entry
// cannot be made or written.
[[nodiscard]] std::expected<DeepLinkRegistration, std::string> register_deep_link_scheme(
    const DeepLinkTarget& target);

// The file name of the entry: the application's identifier.
[[nodiscard]] std::string desktop_entry_name();

}  // namespace quilo::gtk
