#pragma once
// Folders granted to the AI's file tools: one row per canonical path, kept on this computer
// only (the table is not synchronised).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

struct GrantedFolder {
  std::string id;
  std::string name;
  std::string path;
  std::string created_at;
  bool missing = false;  // worked out at each read: the path names no folder now
  friend bool operator==(const GrantedFolder&, const GrantedFolder&) = default;
};

// Every grant by creation time, then id, under the writer lock; each path is looked at once.
[[nodiscard]] Result<std::vector<GrantedFolder>> list_granted_folders(const Db& db);
[[nodiscard]] std::optional<GrantedFolder> find_granted_folder(const std::vector<GrantedFolder>& grants,
                                                               std::string_view id);
// The grant of the path: the existing one's id, or a new row's (the look-up and the insert
// under one hold of the writer lock, so two grants of one path make one row).
[[nodiscard]] Result<std::string> grant_folder(const Db& db, std::string_view path, std::string_view name,
                                               std::string_view created_at);
// NotFound "grant {id}" when no row has the id.
[[nodiscard]] Result<void> remove_granted_folder(const Db& db, std::string_view id);

// Whether `inner` lies in `outer` (or is it), compared name by name, so that a sibling whose
// name merely starts with the outer folder's name is outside.
bool path_is_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace quilo::core
