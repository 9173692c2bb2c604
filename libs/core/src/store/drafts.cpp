// The drafts list, most recently active first.

#include "quilo/core/store/drafts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "quilo/base/error.hpp"
#include "quilo/base/time.hpp"
#include "quilo/core/store/neighbours.hpp"

namespace quilo::core {

Result<Draft> read_draft_row(const sql::Statement& row) {
  Draft d;
  d.id = QUILO_TRY(row.get<std::string>(0));
  d.kind = QUILO_TRY(row.get<std::string>(1));
  d.title = QUILO_TRY(row.get<std::string>(2));
  d.path = QUILO_TRY(row.get<std::string>(3));
  d.main_file = QUILO_TRY(row.get<std::optional<std::string>>(4));
  d.engine = QUILO_TRY(row.get<std::optional<std::string>>(5));
  d.created_at = QUILO_TRY(row.get<std::string>(6));
  d.updated_at = QUILO_TRY(row.get<std::string>(7));
  d.opened_at = QUILO_TRY(row.get<std::optional<std::string>>(8));
  // A Word draft that was never saved has no file yet and is not missing.
  bool never_saved_docx = d.kind == "docx" && d.created_at == d.updated_at;
  std::error_code ec;
  d.missing = !never_saved_docx && !std::filesystem::exists(d.path, ec);
  return d;
}

namespace {

[[nodiscard]] Result<std::vector<Draft>> read_live_drafts(Conn& conn) {
  std::vector<Draft> drafts;
  auto stmt = QUILO_TRY(conn.prepare(fmt::format("{} WHERE deleted_at IS NULL", kDraftColumns)));
  while (QUILO_TRY(stmt.step())) drafts.push_back(QUILO_TRY(read_draft_row(stmt)));
  return drafts;
}

// Most recently active first; the newer id first between equals.
std::vector<Draft> by_last_activity(std::vector<Draft> drafts) {
  auto last_activity = [](const Draft& d) {
    auto updated = base::parse_rfc3339(d.updated_at);
    std::optional<base::SystemTime> opened;
    if (d.opened_at) opened = base::parse_rfc3339(*d.opened_at);
    if (updated && opened) return std::optional<base::SystemTime>{std::max(*updated, *opened)};
    return updated ? updated : opened;
  };
  std::vector<std::pair<std::optional<base::SystemTime>, Draft>> keyed;
  keyed.reserve(drafts.size());
  for (auto& d : drafts) {
    auto key = last_activity(d);
    keyed.emplace_back(key, std::move(d));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) {
      if (!a.first) return false;
      if (!b.first) return true;
      return *a.first > *b.first;
    }
    return a.second.id > b.second.id;
  });
  std::vector<Draft> out;
  out.reserve(keyed.size());
  for (auto& [key, d] : keyed) out.push_back(std::move(d));
  return out;
}

}  // namespace

Result<std::vector<Draft>> query_drafts(Conn& conn) {
  return by_last_activity(QUILO_TRY(read_live_drafts(conn)));
}

Result<std::vector<Draft>> query_drafts(const Db& db) {
  // The sort runs after the reader went back to the pool.
  return by_last_activity(QUILO_TRY(db.read([](Conn& c) { return read_live_drafts(c); })));
}

Result<void> check_milestone_links(Conn& conn, std::optional<std::string_view> draft_id,
                                   std::optional<std::string_view> course_id) {
  if (draft_id) {
    auto drafts = QUILO_TRY(read_live_drafts(conn));
    bool found = std::any_of(drafts.begin(), drafts.end(), [&](const Draft& d) { return d.id == *draft_id; });
    if (!found) return std::unexpected(CoreError::not_found(fmt::format("draft {}", *draft_id)));
  }
  if (course_id) QUILO_TRY_VOID(load_course_by_id(conn, *course_id));
  return {};
}

Result<void> check_milestone_links(const Db& db, std::optional<std::string_view> draft_id,
                                   std::optional<std::string_view> course_id) {
  if (!draft_id && !course_id) return {};  // nothing to check: the database is not touched
  return db.read([&](Conn& c) { return check_milestone_links(c, draft_id, course_id); });
}

}  // namespace quilo::core
