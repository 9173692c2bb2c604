// Writers and lookups of the `sources` rows.

#include "quilo/core/store/sources.hpp"
#include "quilo/core/store/home.hpp"

#include <fmt/format.h>

#include <unordered_map>

#include "common.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/time.hpp"
#include "quilo/core/store/neighbours.hpp"

namespace quilo::core {

using store_detail::map_unique;
using store_detail::source_not_found;

std::string_view index_status_text(IndexStatus status) noexcept {
  switch (status) {
    case IndexStatus::Pending: return "pending";
    case IndexStatus::Ready: return "ready";
    case IndexStatus::Failed: return "failed";
  }
  return "pending";
}

std::string authors_to_json(const std::vector<Author>& authors) {
  Json array = Json::array();
  for (const auto& a : authors) {
    Json obj = Json::object();
    obj["given"] = a.given;
    obj["family"] = a.family;
    array.push_back(std::move(obj));
  }
  return array.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<Author> authors_from_json(std::string_view text) {
  JsonValue parsed = JsonValue::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return {};
  std::vector<Author> out;
  out.reserve(parsed.size());
  for (const auto& item : parsed) {
    // Anything but an object makes the list unreadable; a missing or non-text key is "".
    if (!item.is_object()) return {};
    Author a;
    if (auto it = item.find("given"); it != item.end() && it->is_string()) a.given = it->get<std::string>();
    if (auto it = item.find("family"); it != item.end() && it->is_string()) a.family = it->get<std::string>();
    out.push_back(std::move(a));
  }
  return out;
}

namespace {

// The reading total is the source_reading view's sum, taken for the one row: joining the
// view would aggregate the sessions of every source on each lookup.
constexpr std::string_view kSourceSelect =
    "SELECT s.id, s.kind, s.title, s.file_path, s.url, s.site_name, s.duration_seconds, s.added_at, "
    "(SELECT COALESCE(SUM(r.active_seconds), 0) FROM reading_sessions r WHERE r.source_id = s.id), "
    "s.text_status, s.index_status, s.error, s.year, s.read_override, s.authors_json, s.venue, "
    "s.section, s.language, s.link_path FROM sources s";
// The same columns for a list: the reading totals come from the view, joined once.
constexpr std::string_view kSourceListSelect =
    "SELECT s.id, s.kind, s.title, s.file_path, s.url, s.site_name, s.duration_seconds, s.added_at, "
    "r.total_active_seconds, "
    "s.text_status, s.index_status, s.error, s.year, s.read_override, s.authors_json, s.venue, "
    "s.section, s.language, s.link_path FROM sources s JOIN source_reading r ON r.source_id = s.id";

[[nodiscard]] Result<Source> read_source_row(const sql::Statement& row) {
  Source s;
  s.id = QUILO_TRY(row.get<std::string>(0));
  s.kind = QUILO_TRY(row.get<std::optional<std::string>>(1)).value_or("");
  s.title = QUILO_TRY(row.get<std::string>(2));
  s.file_path = QUILO_TRY(row.get<std::optional<std::string>>(3));
  s.url = QUILO_TRY(row.get<std::optional<std::string>>(4));
  s.site_name = QUILO_TRY(row.get<std::optional<std::string>>(5));
  s.duration_seconds = QUILO_TRY(row.get<std::optional<std::int64_t>>(6));
  s.added_at = QUILO_TRY(row.get<std::string>(7));
  s.total_active_seconds = QUILO_TRY(row.get<std::int64_t>(8));
  s.text_status = QUILO_TRY(row.get<std::optional<std::string>>(9)).value_or("");
  s.index_status = QUILO_TRY(row.get<std::optional<std::string>>(10)).value_or("");
  s.error = QUILO_TRY(row.get<std::optional<std::string>>(11));
  s.year = QUILO_TRY(row.get<std::optional<std::int64_t>>(12));
  s.read_override = QUILO_TRY(row.get<std::optional<std::string>>(13));
  s.authors_json = QUILO_TRY(row.get<std::optional<std::string>>(14)).value_or("[]");
  s.venue = QUILO_TRY(row.get<std::optional<std::string>>(15));
  s.section = QUILO_TRY(row.get<std::optional<std::string>>(16));
  s.language = QUILO_TRY(row.get<std::optional<std::string>>(17));
  s.link_path = QUILO_TRY(row.get<std::optional<std::string>>(18));
  return s;
}

[[nodiscard]] Result<std::vector<std::string>> read_ids(Conn& conn, std::string_view sql,
                                                        std::string_view param) {
  auto stmt = QUILO_TRY(conn.prepare_cached(sql));
  QUILO_TRY_VOID(stmt->bind(1, param));
  std::vector<std::string> ids;
  while (QUILO_TRY(stmt->step())) ids.push_back(QUILO_TRY(stmt->get<std::string>(0)));
  return ids;
}

// The platform path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path) {
  std::string out;
  for (char32_t cp : store_detail::decode_utf8(path.native())) store_detail::append_utf8(out, cp);
  return out;
}

[[nodiscard]] Result<void> require_changed(std::int64_t changed, std::string_view id) {
  if (changed == 0) return std::unexpected(source_not_found(id));
  return {};
}

std::string render_opt(const std::optional<std::int64_t>& v) {
  return v ? fmt::format("{}", *v) : std::string("none");
}

// White space collapsed; "a title is required" when nothing is left.
[[nodiscard]] Result<std::string> clean_title(std::string_view title) {
  std::string clean = store_detail::collapse_ws(title);
  if (clean.empty()) return std::unexpected(CoreError::invalid("a title is required"));
  return clean;
}

[[nodiscard]] Result<void> check_position(const Position& p) {
  if ((p.page && *p.page < 0) || (p.ms && *p.ms < 0))
    return std::unexpected(CoreError::invalid(
        fmt::format("reading position Position {{ page: {}, ms: {}, anchor: {} }}", render_opt(p.page),
                    render_opt(p.ms), p.anchor ? fmt::format("\"{}\"", *p.anchor) : std::string("none"))));
  return {};
}

}  // namespace

Result<std::optional<Source>> find_source_by(Conn& conn, std::string_view column, std::string_view value) {
  // The column is spliced into the statement, so only the three lookup keys are allowed.
  if (column != "s.id" && column != "s.url_key" && column != "s.file_hash")
    return std::unexpected(CoreError::invalid(fmt::format("source lookup column {}", column)));
  Source s;
  {
    // Looked up often: the statements come from the connection's cache.
    auto stmt = QUILO_TRY(conn.prepare_cached(fmt::format("{} WHERE {} = ?1", kSourceSelect, column)));
    QUILO_TRY_VOID(stmt->bind(1, value));
    if (!QUILO_TRY(stmt->step())) return std::optional<Source>{};
    s = QUILO_TRY(read_source_row(*stmt));
  }
  s.folder_ids =
      QUILO_TRY(read_ids(conn,
                         "SELECT sf.folder_id FROM source_folders sf JOIN folders f ON f.id = sf.folder_id "
                         "WHERE sf.source_id = ?1 AND f.deleted_at IS NULL ORDER BY sf.folder_id",
                         s.id));
  s.tag_ids =
      QUILO_TRY(read_ids(conn, "SELECT tag_id FROM source_tags WHERE source_id = ?1 ORDER BY tag_id", s.id));
  return std::optional<Source>{std::move(s)};
}

Result<std::vector<Source>> list_sources_where(Conn& conn, std::string_view condition) {
  const std::string select = fmt::format("{} WHERE {} ORDER BY s.id DESC", kSourceListSelect, condition);
  std::vector<Source> out;
  std::unordered_map<std::string, std::size_t> at;
  {
    auto stmt = QUILO_TRY(conn.prepare(select));
    while (QUILO_TRY(stmt.step())) {
      auto s = QUILO_TRY(read_source_row(stmt));
      at.emplace(s.id, out.size());
      out.push_back(std::move(s));
    }
  }
  if (out.empty()) return out;
  // Memberships of every source at once, in the order a single lookup gives them.
  auto stmt = QUILO_TRY(conn.prepare(
      "SELECT sf.source_id, sf.folder_id FROM source_folders sf JOIN folders f ON f.id = sf.folder_id "
      "WHERE f.deleted_at IS NULL ORDER BY sf.folder_id"));
  while (QUILO_TRY(stmt.step())) {
    auto it = at.find(QUILO_TRY(stmt.get<std::string>(0)));
    if (it != at.end()) out[it->second].folder_ids.push_back(QUILO_TRY(stmt.get<std::string>(1)));
  }
  stmt = QUILO_TRY(conn.prepare("SELECT source_id, tag_id FROM source_tags ORDER BY tag_id"));
  while (QUILO_TRY(stmt.step())) {
    auto it = at.find(QUILO_TRY(stmt.get<std::string>(0)));
    if (it != at.end()) out[it->second].tag_ids.push_back(QUILO_TRY(stmt.get<std::string>(1)));
  }
  return out;
}

Result<std::vector<Source>> list_library_sources(Conn& conn) {
  return list_sources_where(conn, "s.deleted_at IS NULL AND s.kind NOT IN ('draft', 'code')");
}

Result<Source> source_by_id(Conn& conn, std::string_view id) {
  auto found = QUILO_TRY(find_source_by(conn, "s.id", id));
  if (!found) return std::unexpected(source_not_found(id));
  return std::move(*found);
}

Result<void> insert_file_source(Tx& tx, const NewFileSource& source, const std::optional<FileLink>& link) {
  std::string storage_mode = link ? "link" : "copy";
  std::optional<std::string> link_path;
  std::optional<std::int64_t> link_size;
  if (link) {
    link_path = path_text(link->path);
    link_size = static_cast<std::int64_t>(link->size);
  }
  std::string added_at = base::now_rfc3339();
  auto r = tx->execute(
      "INSERT INTO sources (id, kind, title, file_path, storage_mode, file_hash, origin, added_at, "
      "link_path, link_size) VALUES (?1, ?2, ?3, ?4, ?8, ?5, ?6, ?7, ?9, ?10)",
      source.id, source.kind, source.title, source.file_path, source.file_hash, source.origin, added_at,
      storage_mode, link_path, link_size);
  if (!r)
    return std::unexpected(
        map_unique(std::move(r).error(), fmt::format("source with hash {}", source.file_hash)));
  return {};
}

Result<void> update_source_fields(Tx& tx, std::string_view id, const SourceFieldUpdate& u) {
  return tx.atomic([&]() -> Result<void> {
    auto r = tx->execute(
        "UPDATE sources SET title = COALESCE(?2, title), authors_json = COALESCE(?3, authors_json), "
        "year = COALESCE(?4, year), venue = COALESCE(?5, venue), doi = COALESCE(?6, doi), "
        "arxiv_id = COALESCE(?7, arxiv_id), abstract = COALESCE(?8, abstract), "
        "page_count = COALESCE(?9, page_count), site_name = COALESCE(?10, site_name), "
        "duration_seconds = COALESCE(?11, duration_seconds), file_path = COALESCE(?12, file_path), "
        "text_status = COALESCE(?13, text_status), metadata_status = COALESCE(?14, metadata_status), "
        "fetched_at = COALESCE(?15, fetched_at) WHERE id = ?1",
        id, u.title, u.authors_json, u.year, u.venue, u.doi, u.arxiv_id, u.abstract, u.page_count,
        u.site_name, u.duration_seconds, u.file_path, u.text_status, u.metadata_status, u.fetched_at);
    if (!r)
      return std::unexpected(
          map_unique(std::move(r).error(), fmt::format("another source has DOI {}", u.doi.value_or("?"))));
    QUILO_TRY_VOID(require_changed(*r, id));
    if (u.title || u.doi) QUILO_TRY_VOID(link_cited_sources(tx, id));
    return {};
  });
}

Result<void> set_index_status(Tx& tx, std::string_view id, IndexStatus status,
                              std::optional<std::string_view> error) {
  auto n = QUILO_TRY(tx->execute("UPDATE sources SET index_status = ?2, error = ?3 WHERE id = ?1", id,
                                 index_status_text(status), error));
  return require_changed(n, id);
}

Result<void> set_source_language(Tx& tx, std::string_view id, std::optional<std::string_view> language) {
  QUILO_TRY_VOID(tx->execute("UPDATE sources SET language = ?2 WHERE id = ?1", id, language));
  return {};
}

Result<void> set_source_section(Tx& tx, std::string_view id, std::string_view section) {
  auto n = QUILO_TRY(
      tx->execute("UPDATE sources SET section = ?2, is_own_work = (?2 = 'mine') WHERE id = ?1", id, section));
  return require_changed(n, id);
}

Result<void> set_source_kind(Tx& tx, std::string_view id, std::string_view kind) {
  auto n = QUILO_TRY(tx->execute("UPDATE sources SET kind = ?2 WHERE id = ?1", id, kind));
  return require_changed(n, id);
}

Result<Source> set_source_title(Tx& tx, std::string_view id, std::string_view title) {
  std::string clean = QUILO_TRY(clean_title(title));
  return tx.atomic([&]() -> Result<Source> {
    auto n = QUILO_TRY(tx->execute("UPDATE sources SET title = ?2 WHERE id = ?1", id, clean));
    QUILO_TRY_VOID(require_changed(n, id));
    QUILO_TRY_VOID(link_cited_sources(tx, id));
    return source_by_id(tx, id);
  });
}

Result<Metadata> get_source_metadata(Conn& conn, std::string_view id) {
  auto stmt = QUILO_TRY(
      conn.prepare("SELECT title, authors_json, year, venue, doi, arxiv_id, abstract, metadata_status "
                   "FROM sources WHERE id = ?1"));
  QUILO_TRY_VOID(stmt.bind(1, id));
  if (!QUILO_TRY(stmt.step())) return std::unexpected(source_not_found(id));
  Metadata m;
  m.title = QUILO_TRY(stmt.get<std::string>(0));
  m.authors = authors_from_json(QUILO_TRY(stmt.get<std::optional<std::string>>(1)).value_or(""));
  m.year = QUILO_TRY(stmt.get<std::optional<std::int64_t>>(2));
  m.venue = QUILO_TRY(stmt.get<std::optional<std::string>>(3));
  m.doi = QUILO_TRY(stmt.get<std::optional<std::string>>(4));
  m.arxiv_id = QUILO_TRY(stmt.get<std::optional<std::string>>(5));
  m.abstract = QUILO_TRY(stmt.get<std::optional<std::string>>(6));
  m.metadata_status = QUILO_TRY(stmt.get<std::optional<std::string>>(7)).value_or("");
  return m;
}

Result<void> set_source_metadata(Tx& tx, std::string_view id, const Metadata& m) {
  std::string authors = authors_to_json(m.authors);
  return tx.atomic([&]() -> Result<void> {
    auto r = tx->execute(
        "UPDATE sources SET title = ?2, authors_json = ?3, year = ?4, venue = ?5, doi = ?6, "
        "arxiv_id = ?7, abstract = ?8, metadata_status = 'manual' WHERE id = ?1",
        id, m.title, authors, m.year, m.venue, m.doi, m.arxiv_id, m.abstract);
    if (!r)
      return std::unexpected(
          map_unique(std::move(r).error(), fmt::format("another source has DOI {}", m.doi.value_or("?"))));
    QUILO_TRY_VOID(require_changed(*r, id));
    return link_cited_sources(tx, id);
  });
}

Result<void> apply_imported_metadata(Tx& tx, std::string_view id, const ImportedMetadata& m) {
  std::string authors = authors_to_json(m.authors);
  return tx.atomic([&]() -> Result<void> {
    bool clash = false;
    if (m.doi) {
      auto hit = QUILO_TRY(tx->query_value<std::int64_t>(
          "SELECT 1 FROM sources WHERE lower(doi) = lower(?1) AND id <> ?2", *m.doi, id));
      clash = hit.has_value();
    }
    auto n = QUILO_TRY(
        tx->execute("UPDATE sources SET title = ?2, authors_json = ?3, year = ?4, venue = ?5, "
                    "doi = CASE WHEN ?9 THEN doi ELSE COALESCE(?6, doi) END, "
                    "arxiv_id = COALESCE(?7, arxiv_id), abstract = COALESCE(?8, abstract), "
                    "url = COALESCE(url, ?10), metadata_status = 'manual' WHERE id = ?1",
                    id, m.title, authors, m.year, m.venue, m.doi, m.arxiv_id, m.abstract, clash, m.url));
    QUILO_TRY_VOID(require_changed(n, id));
    return link_cited_sources(tx, id);
  });
}

Result<std::optional<std::string>> find_source_by_doi(Conn& conn, std::string_view doi) {
  return conn.query_value<std::string>(
      "SELECT id FROM sources WHERE lower(doi) = lower(?1) AND deleted_at IS NULL", doi);
}

Result<void> update_read_override(Tx& tx, const std::vector<std::string>& ids,
                                  std::optional<ReadOverride> value) {
  std::optional<std::string_view> text;
  if (value) text = *value == ReadOverride::Read ? "read" : "unread";
  return tx.atomic([&]() -> Result<void> {
    auto stmt = QUILO_TRY(tx->prepare("UPDATE sources SET read_override = ?2 WHERE id = ?1"));
    for (const auto& id : ids) {
      stmt.reset();
      QUILO_TRY_VOID(stmt.bind_all(id, text));
      QUILO_TRY_VOID(stmt.run());
      QUILO_TRY_VOID(require_changed(tx->changes(), id));
    }
    return {};
  });
}

Result<void> save_source_position(Tx& tx, std::string_view id, const Position& p) {
  QUILO_TRY_VOID(check_position(p));
  std::string text = position_text(p);
  // Saved-position times carry a fraction only when it is not zero.
  std::string at = position_time_text(base::now_utc());
  auto n = QUILO_TRY(tx->execute(
      "UPDATE sources SET last_position_json = ?2, last_position_at = ?3 WHERE id = ?1", id, text, at));
  return require_changed(n, id);
}

// ---- each alone ----

Result<std::optional<Source>> find_source_by(const Db& db, std::string_view column, std::string_view value) {
  return db.read([&](Conn& c) { return find_source_by(c, column, value); });
}
Result<Source> source_by_id(const Db& db, std::string_view id) {
  return db.read([&](Conn& c) { return source_by_id(c, id); });
}
Result<std::vector<Source>> list_sources_where(const Db& db, std::string_view condition) {
  return db.read([&](Conn& c) { return list_sources_where(c, condition); });
}
Result<std::vector<Source>> list_library_sources(const Db& db) {
  return db.read([&](Conn& c) { return list_library_sources(c); });
}
Result<void> insert_file_source(const Db& db, const NewFileSource& source,
                                const std::optional<FileLink>& link) {
  return write_alone(db, [&](Tx& tx) { return insert_file_source(tx, source, link); });
}
Result<void> update_source_fields(const Db& db, std::string_view id, const SourceFieldUpdate& update) {
  return write_alone(db, [&](Tx& tx) { return update_source_fields(tx, id, update); });
}
Result<void> set_index_status(const Db& db, std::string_view id, IndexStatus status,
                              std::optional<std::string_view> error) {
  return write_alone(db, [&](Tx& tx) { return set_index_status(tx, id, status, error); });
}
Result<void> set_source_language(const Db& db, std::string_view id,
                                 std::optional<std::string_view> language) {
  return write_alone(db, [&](Tx& tx) { return set_source_language(tx, id, language); });
}
Result<void> set_source_section(const Db& db, std::string_view id, std::string_view section) {
  return write_alone(db, [&](Tx& tx) { return set_source_section(tx, id, section); });
}
Result<void> set_source_kind(const Db& db, std::string_view id, std::string_view kind) {
  return write_alone(db, [&](Tx& tx) { return set_source_kind(tx, id, kind); });
}
Result<Source> set_source_title(const Db& db, std::string_view id, std::string_view title) {
  // Checked before the lock is taken, as in every writer that checks its input.
  QUILO_TRY_VOID(clean_title(title));
  return write_alone(db, [&](Tx& tx) { return set_source_title(tx, id, title); });
}
Result<Metadata> get_source_metadata(const Db& db, std::string_view id) {
  return db.read([&](Conn& c) { return get_source_metadata(c, id); });
}
Result<void> set_source_metadata(const Db& db, std::string_view id, const Metadata& metadata) {
  return write_alone(db, [&](Tx& tx) { return set_source_metadata(tx, id, metadata); });
}
Result<void> apply_imported_metadata(const Db& db, std::string_view id, const ImportedMetadata& metadata) {
  return write_alone(db, [&](Tx& tx) { return apply_imported_metadata(tx, id, metadata); });
}
Result<std::optional<std::string>> find_source_by_doi(const Db& db, std::string_view doi) {
  return db.read([&](Conn& c) { return find_source_by_doi(c, doi); });
}
Result<void> update_read_override(const Db& db, const std::vector<std::string>& ids,
                                  std::optional<ReadOverride> value) {
  return write_alone(db, [&](Tx& tx) { return update_read_override(tx, ids, value); });
}
Result<void> save_source_position(const Db& db, std::string_view id, const Position& position) {
  QUILO_TRY_VOID(check_position(position));
  return write_alone(db, [&](Tx& tx) { return save_source_position(tx, id, position); });
}

}  // namespace quilo::core
