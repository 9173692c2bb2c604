// Reference lists, their links to library sources, and duplicate notes.

#include "quilo/core/store/references.hpp"

#include <fmt/format.h>

#include "common.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/time.hpp"
#include "quilo/core/settings.hpp"
#include "quilo/core/store/neighbours.hpp"

namespace quilo::core {

namespace {

[[nodiscard]] Result<std::vector<std::string>> collect_ids(Conn& conn, std::string_view sql) {
  auto stmt = QUILO_TRY(conn.prepare(sql));
  std::vector<std::string> ids;
  while (QUILO_TRY(stmt.step())) ids.push_back(QUILO_TRY(stmt.get<std::string>(0)));
  return ids;
}

}  // namespace

Result<std::size_t> replace_source_references(Tx& tx, std::string_view source_id,
                                              const std::vector<SourceReference>& entries) {
  return tx.atomic([&]() -> Result<std::size_t> {
    QUILO_TRY_VOID(tx->execute("DELETE FROM source_references WHERE source_id = ?1", source_id));
    auto insert =
        QUILO_TRY(tx->prepare("INSERT INTO source_references (source_id, position, raw, label, doi,\n"
                              "title, authors, year, page, cited_source_id)\n"
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    std::int64_t position = 0;
    for (const SourceReference& e : entries) {
      insert.reset();
      QUILO_TRY_VOID(insert.bind_all(source_id, position, e.raw, e.label, e.doi, e.title, e.authors, e.year,
                                     e.page, e.cited_source_id));
      auto ran = insert.run();
      if (!ran) return std::unexpected(store_detail::map_missing_source(std::move(ran).error(), source_id));
      ++position;
    }
    return entries.size();
  });
}

Result<std::size_t> replace_source_references(const Db& db, std::string_view source_id,
                                              const std::vector<SourceReference>& entries) {
  return write_alone(db, [&](Tx& tx) { return replace_source_references(tx, source_id, entries); });
}

Result<std::vector<SourceReference>> load_source_references(Conn& conn, std::string_view source_id) {
  auto stmt =
      QUILO_TRY(conn.prepare("SELECT position, raw, label, doi, title, authors, year, page, cited_source_id "
                             "FROM source_references WHERE source_id = ?1 ORDER BY position"));
  QUILO_TRY_VOID(stmt.bind(1, source_id));
  std::vector<SourceReference> out;
  while (QUILO_TRY(stmt.step())) {
    SourceReference r;
    r.source_id = std::string(source_id);
    r.position = QUILO_TRY(stmt.get<std::int64_t>(0));
    r.raw = QUILO_TRY(stmt.get<std::string>(1));
    r.label = QUILO_TRY(stmt.get<std::optional<std::string>>(2));
    r.doi = QUILO_TRY(stmt.get<std::optional<std::string>>(3));
    r.title = QUILO_TRY(stmt.get<std::optional<std::string>>(4));
    r.authors = QUILO_TRY(stmt.get<std::optional<std::string>>(5));
    r.year = QUILO_TRY(stmt.get<std::optional<std::int64_t>>(6));
    r.page = QUILO_TRY(stmt.get<std::optional<std::int64_t>>(7));
    r.cited_source_id = QUILO_TRY(stmt.get<std::optional<std::string>>(8));
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<SourceReference>> load_source_references(const Db& db, std::string_view source_id) {
  return db.read([&](Conn& c) { return load_source_references(c, source_id); });
}

Result<void> resolve_cited_sources(Conn& conn, std::string_view source_id,
                                   std::vector<SourceReference>& entries) {
  struct Row {
    std::string id;
    std::optional<std::string> doi;
    std::string key;
  };
  std::vector<Row> rows;
  {
    auto stmt = QUILO_TRY(conn.prepare("SELECT id, lower(doi), title FROM sources WHERE deleted_at IS NULL"));
    while (QUILO_TRY(stmt.step())) {
      Row row;
      row.id = QUILO_TRY(stmt.get<std::string>(0));
      if (row.id == source_id) continue;
      row.doi = QUILO_TRY(stmt.get<std::optional<std::string>>(1));
      row.key = normalize_title(QUILO_TRY(stmt.get<std::optional<std::string>>(2)).value_or(""));
      rows.push_back(std::move(row));
    }
  }
  for (SourceReference& e : entries) {
    e.cited_source_id.reset();
    if (e.doi) {
      for (const Row& row : rows)
        if (row.doi && *row.doi == *e.doi) {
          e.cited_source_id = row.id;
          break;
        }
      if (e.cited_source_id) continue;
    }
    if (e.title) {
      std::string key = normalize_title(*e.title);
      for (const Row& row : rows)
        if (titles_match(key, row.key)) {
          e.cited_source_id = row.id;
          break;
        }
    }
  }
  return {};
}

Result<void> resolve_cited_sources(const Db& db, std::string_view source_id,
                                   std::vector<SourceReference>& entries) {
  // Work on a copy, so a failure leaves the caller's entries as they were.
  std::vector<SourceReference> work = entries;
  QUILO_TRY_VOID(db.read([&](Conn& c) { return resolve_cited_sources(c, source_id, work); }));
  entries = std::move(work);
  return {};
}

Result<std::vector<std::string>> sources_without_language(Conn& conn) {
  return collect_ids(conn,
                     "SELECT s.id FROM sources s\n"
                     "WHERE s.language IS NULL AND s.deleted_at IS NULL\n"
                     "AND EXISTS (SELECT 1 FROM chunks c WHERE c.source_id = s.id)");
}

Result<std::vector<std::string>> sources_without_references(Conn& conn) {
  return collect_ids(conn,
                     "SELECT s.id FROM sources s\n"
                     "WHERE s.deleted_at IS NULL\n"
                     "AND EXISTS (SELECT 1 FROM source_segments g WHERE g.source_id = s.id)\n"
                     "AND NOT EXISTS (SELECT 1 FROM source_references r WHERE r.source_id = s.id)");
}

// ---- duplicates ----

QUILO_JSON_RECORD(Duplicate, source_id, duplicate_of, by, value, found_at)

Result<std::optional<std::string>> find_duplicate_source(Conn& conn, std::string_view source_id,
                                                         std::string_view column, std::string_view value) {
  // The column name comes from a fixed pair, never from the caller's text.
  const char* sql = column == "doi"
                        ? "SELECT id FROM sources WHERE doi = ?1 COLLATE NOCASE AND id != ?2\n"
                          "ORDER BY deleted_at IS NOT NULL, id LIMIT 1"
                        : "SELECT id FROM sources WHERE arxiv_id = ?1 COLLATE NOCASE AND id != ?2\n"
                          "ORDER BY deleted_at IS NOT NULL, id LIMIT 1";
  return conn.query_value<std::string>(sql, value, source_id);
}

Result<std::optional<std::string>> find_duplicate_source(const Db& db, std::string_view source_id,
                                                         std::string_view column, std::string_view value) {
  return db.read([&](Conn& c) { return find_duplicate_source(c, source_id, column, value); });
}

Result<void> record_duplicate(Tx& tx, std::string_view source_id, std::string_view duplicate_of,
                              std::string_view by, std::string_view value) {
  Duplicate d{std::string(source_id), std::string(duplicate_of), std::string(by), std::string(value),
              base::now_rfc3339()};
  return put_setting_json(tx, fmt::format("{}{}", kDuplicateKeyPrefix, source_id), Json(d));
}

Result<void> record_duplicate(const Db& db, std::string_view source_id, std::string_view duplicate_of,
                              std::string_view by, std::string_view value) {
  return write_alone(db, [&](Tx& tx) { return record_duplicate(tx, source_id, duplicate_of, by, value); });
}

Result<std::vector<Duplicate>> read_metadata_settings(Conn& conn) {
  std::string low(kDuplicateKeyPrefix);
  std::string high = low;
  text::append_utf8(high, U'\U0010FFFF');
  auto stmt =
      QUILO_TRY(conn.prepare("SELECT value_json FROM settings WHERE key >= ?1 AND key < ?2 ORDER BY key"));
  QUILO_TRY_VOID(stmt.bind_all(low, high));
  std::vector<Duplicate> out;
  while (QUILO_TRY(stmt.step())) {
    auto text = QUILO_TRY(stmt.get<std::string>(0));
    auto parsed = JsonValue::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) continue;
    try {
      out.push_back(parsed.get<Duplicate>());
    } catch (const std::exception&) {
      // A value of another shape is not a note.
    }
  }
  return out;
}

Result<std::vector<Duplicate>> read_metadata_settings(const Db& db) {
  return db.read([](Conn& c) { return read_metadata_settings(c); });
}

}  // namespace quilo::core
