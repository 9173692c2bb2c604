#pragma once
// Files written into a folder of the person's choosing: a name that is free there, a
// temporary sibling written first, and a move that never replaces a file.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace quilo::desktop::cmd::source_commands {

// The base name of an exported source's files, from its title: white space collapsed,
// Windows' forbidden and control characters as "_", at most 100 characters, full stops and
// spaces trimmed at both ends, "source" when empty, "_" before a device name (CON, COM1…).
std::string export_file_stem(std::string_view title);
// The first free name of `stem` + `extension`, then "stem (2)" + extension, "stem (3)"…
std::filesystem::path numbered_file_name(const std::filesystem::path& folder, std::string_view stem,
                                         std::string_view extension);
// ".{name}.part" beside the target.
std::filesystem::path part_file_path(const std::filesystem::path& target);

// Writes a file through its temporary sibling: `fill` writes the temporary file, which is
// then moved to the first free numbered name without replacing anything. On failure nothing
// is left behind. Answers the final path.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> write_numbered_file(
    const std::filesystem::path& folder, std::string_view stem, std::string_view extension,
    const std::function<std::expected<void, std::error_code>(const std::filesystem::path&)>& fill);

}  // namespace quilo::desktop::cmd::source_commands
