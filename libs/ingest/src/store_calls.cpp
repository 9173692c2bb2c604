#include "store_calls.hpp"

#include <fmt/format.h>

#include "quilo/base/error.hpp"

namespace quilo::ingest::detail {

core::Result<core::Source> load_source(const core::Db& db, std::string_view id) {
  auto found = QUILO_TRY(core::find_source_by(db, "s.id", id));
  if (!found) return std::unexpected(core::CoreError::not_found(fmt::format("source {}", id)));
  return std::move(*found);
}

core::Result<bool> details_set_by_hand(const core::Db& db, std::string_view id) {
  auto meta = QUILO_TRY(core::get_source_metadata(db, id));
  return meta.metadata_status == "manual";
}

core::Result<std::filesystem::path> source_file(const core::Db& db, std::string_view id) {
  auto path = QUILO_TRY(core::source_file_path(db, id));
  if (!path) return std::unexpected(core::CoreError::not_found(fmt::format("file for source {}", id)));
  return std::move(*path);
}

core::Result<void> save_extraction(const core::Db& db, std::string_view id,
                                   const std::vector<core::Segment>& segments,
                                   const core::SourceFieldUpdate& update) {
  QUILO_TRY_VOID(core::replace_segments(db, id, segments));
  QUILO_TRY_VOID(core::replace_figures(db, id, {}));
  return core::update_source_fields(db, id, update);
}

core::Result<std::optional<DraftFiles>> draft_of_source(const core::Db& db, std::string_view source_id) {
  return db.with_writer([&](core::sql::Connection& conn) -> core::Result<std::optional<DraftFiles>> {
    auto stmt = QUILO_TRY(conn.prepare("SELECT kind, path, main_file FROM drafts WHERE source_id = ?1"));
    QUILO_TRY_VOID(stmt.bind_text(1, source_id));
    if (!QUILO_TRY(stmt.step())) return std::optional<DraftFiles>();
    DraftFiles out;
    out.kind = stmt.column_text(0);
    out.path = stmt.column_text(1);
    if (stmt.column_type(2) != core::sql::ColumnType::Null) out.main_file = stmt.column_text(2);
    return std::optional<DraftFiles>(std::move(out));
  });
}

core::Result<void> record_writing_day(const core::Db& db, std::string_view draft_id, std::string_view day,
                                      std::int64_t words) {
  if (words < 0) return std::unexpected(core::CoreError::invalid("a word count can't be negative"));
  return db.with_writer([&](core::sql::Connection& conn) -> core::Result<void> {
    QUILO_TRY(
        conn.execute("INSERT INTO writing_days (draft_id, day, words) VALUES (?1, ?2, ?3)\n"
                     "ON CONFLICT (draft_id, day) DO UPDATE SET words = excluded.words",
                     draft_id, day, words));
    return {};
  });
}

}  // namespace quilo::ingest::detail
