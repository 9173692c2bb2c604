#pragma once
// One draft by id, and files read from inside a draft's project folder.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/drafts.hpp"

namespace quilo::core {

// Files larger than this are not read whole from a project folder.
inline constexpr std::uint64_t kMaxProjectFileBytes = 512ull * 1024 * 1024;

// NotFound "draft {id}" when there is no such row.
[[nodiscard]] Result<Draft> get_draft(Conn& conn, std::string_view id);
[[nodiscard]] Result<Draft> get_draft(const Db& db, std::string_view id);

// The whole file at `relative` inside `folder`. NotFound "project folder {folder}" when the
// folder cannot be resolved; Invalid "{path} is outside the project folder" for a path that
// leaves it (links followed); NotFound "{path}" when nothing is there; Invalid "{path} is a
// folder"; Invalid "{path} is too large to open here" beyond kMaxProjectFileBytes.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_project_file(const std::filesystem::path& folder,
                                                                  std::string_view relative);

}  // namespace quilo::core
