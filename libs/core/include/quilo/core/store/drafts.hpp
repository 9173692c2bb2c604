#pragma once
// The list of the user's writing projects, most recently active first.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

struct Draft {
  std::string id;
  std::string kind;  // "docx" or "latex"
  std::string title;
  std::string path;
  std::optional<std::string> main_file;
  std::optional<std::string> engine;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> opened_at;
  bool missing = false;  // nothing exists at `path`
};

// The drafts column list, in the order read_draft_row expects.
inline constexpr std::string_view kDraftColumns =
    "SELECT id, kind, title, path, main_file, engine, created_at, updated_at,\n"
    "opened_at FROM drafts";

// Reads a row selected with kDraftColumns.
[[nodiscard]] Result<Draft> read_draft_row(const sql::Statement& row);

// On the connection given, or alone on the reader pool (Db::read).
[[nodiscard]] Result<std::vector<Draft>> query_drafts(Conn& conn);
[[nodiscard]] Result<std::vector<Draft>> query_drafts(const Db& db);
// Checks that a milestone's draft and course exist; writes nothing.
[[nodiscard]] Result<void> check_milestone_links(Conn& conn, std::optional<std::string_view> draft_id,
                                                 std::optional<std::string_view> course_id);
[[nodiscard]] Result<void> check_milestone_links(const Db& db, std::optional<std::string_view> draft_id,
                                                 std::optional<std::string_view> course_id);

}  // namespace quilo::core
