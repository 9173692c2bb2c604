#include "quilo/core/store/project_files.hpp"

#include <fmt/format.h>

#include <system_error>

#include "quilo/base/error.hpp"
#include "quilo/platform/file.hpp"

namespace quilo::core {

namespace fs = std::filesystem;

Result<Draft> get_draft(Conn& conn, std::string_view id) {
  auto stmt = QUILO_TRY(conn.prepare(std::string(kDraftColumns) + " WHERE id = ?1"));
  QUILO_TRY_VOID(stmt.bind(1, id));
  if (!QUILO_TRY(stmt.step())) return std::unexpected(CoreError::not_found(fmt::format("draft {}", id)));
  return read_draft_row(stmt);
}

Result<Draft> get_draft(const Db& db, std::string_view id) {
  return db.read([&](Conn& conn) { return get_draft(conn, id); });
}

Result<std::vector<std::uint8_t>> read_project_file(const fs::path& folder, std::string_view relative) {
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return std::unexpected(CoreError::not_found(fmt::format("project folder {}", folder.string())));
  // Resolved with its links followed, so a link inside the folder cannot lead out of it.
  fs::path target = fs::weakly_canonical(root / fs::path(std::string(relative)), ec);
  auto rel = target.lexically_relative(root);
  if (ec || rel.empty() || *rel.begin() == "..")
    return std::unexpected(CoreError::invalid(fmt::format("{} is outside the project folder", relative)));
  auto status = fs::status(target, ec);
  if (ec || !fs::exists(status)) return std::unexpected(CoreError::not_found(std::string(relative)));
  if (fs::is_directory(status))
    return std::unexpected(CoreError::invalid(fmt::format("{} is a folder", relative)));
  auto size = fs::file_size(target, ec);
  if (!ec && size > kMaxProjectFileBytes)
    return std::unexpected(CoreError::invalid(fmt::format("{} is too large to open here", relative)));
  auto bytes = platform::read_regular_file(target, kMaxProjectFileBytes);
  if (!bytes) {
    if (bytes.error() == std::errc::file_too_large)
      return std::unexpected(CoreError::invalid(fmt::format("{} is too large to open here", relative)));
    return std::unexpected(CoreError::from_io(bytes.error()));
  }
  return std::move(*bytes);
}

}  // namespace quilo::core
