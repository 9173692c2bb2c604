#pragma once
// Folders as the access checks see them: a path's canonical form, and whether the system
// refuses to list a folder.

#include <expected>
#include <filesystem>
#include <system_error>

namespace quilo::platform {

// The absolute path with every symbolic link, "." and ".." resolved, as the system resolves
// it (the same path gives the same text every time); the system's error when a component is
// missing or cannot be reached.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> canonical_path(
    const std::filesystem::path& path);

// Whether opening a listing of the folder fails for lack of permission (EACCES or EPERM).
// A folder that opens (the listing is closed at once, no entry read), a missing path, a file
// and every other failure answer false.
bool folder_listing_refused(const std::filesystem::path& folder);

}  // namespace quilo::platform
