#pragma once
// The upload area: one folder per upload, named by its id, holding the file as it grows.
// No table row and no registry: the file's length is the next piece's offset and its
// last change is the upload's age.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/source_commands/declarations.hpp"
#include "quilo/core/error.hpp"
#include "quilo/ipc/wire.hpp"

namespace quilo::desktop::cmd::source_commands {

inline constexpr std::size_t kMaxUploadPiece = 8 * 1024 * 1024;

// "tmp/uploads" of the library folder; nothing is created.
std::filesystem::path uploads_dir(const std::filesystem::path& library_dir);
// 36 bytes of hyphens, digits and the letters A to F: nothing else reaches the file system.
bool well_formed_upload_id(std::string_view id);
// Invalid "no such upload" for an id that is not well-formed; NotFound "upload {id}" without
// a folder or a file in it.
[[nodiscard]] core::Result<std::filesystem::path> upload_file_path(const std::filesystem::path& area,
                                                                   std::string_view id);
// Removes the upload's folder; an id that is not well-formed and a failed removal pass silently.
void discard_upload(const std::filesystem::path& area, std::string_view id);
// The upload's file name: the last path component, Windows' forbidden characters and control
// characters as "_", white space trimmed, leading full stops dropped; "file" when empty.
std::string clean_upload_name(std::string_view name);
// Removes uploads untouched for more than an hour.
void sweep_stale_uploads(const std::filesystem::path& area, std::filesystem::file_time_type now);
// A header's value, when it is present and only tabs and printable ASCII.
[[nodiscard]] std::optional<std::string> upload_header(const ipc::RawBody& body, std::string_view name);
// Appends one piece at `offset`, which must be the file's length; answers the new length.
[[nodiscard]] core::Result<std::uint64_t> write_upload_piece(const std::filesystem::path& library_dir,
                                                             std::string_view id, std::uint64_t offset,
                                                             std::span<const std::uint8_t> piece);
std::vector<PickedFile> picked_files(const std::vector<std::filesystem::path>& paths);

}  // namespace quilo::desktop::cmd::source_commands
