// Import accounts, item links, collection mappings and the merge of duplicate sources.

#include "quilo/core/store/imports.hpp"

#include <fmt/format.h>

#include "quilo/base/error.hpp"
#include "quilo/base/time.hpp"
#include "quilo/base/uuid.hpp"

namespace quilo::core {

namespace {

CoreError account_not_found(std::string_view id) {
  return CoreError::not_found(fmt::format("import account {}", id));
}

}  // namespace

Result<ImportAccount> read_import_account_row(const sql::Statement& row) {
  ImportAccount a;
  a.id = QUILO_TRY(row.get<std::string>(0));
  a.provider = QUILO_TRY(row.get<std::string>(1));
  a.label = QUILO_TRY(row.get<std::string>(2));
  a.location = QUILO_TRY(row.get<std::string>(3));
  a.watch = QUILO_TRY(row.get<std::int64_t>(4)) != 0;
  a.cursor = QUILO_TRY(row.get<std::optional<std::string>>(5));
  a.last_sync_at = QUILO_TRY(row.get<std::optional<std::string>>(6));
  a.last_error = QUILO_TRY(row.get<std::optional<std::string>>(7));
  a.created_at = QUILO_TRY(row.get<std::string>(8));
  return a;
}

Result<ImportAccount> ensure_import_account(const Db& db, std::string_view provider, std::string_view label,
                                            std::string_view location) {
  if (provider != "zotero_local" && provider != "zotero_web" && provider != "bib_file")
    return std::unexpected(CoreError::invalid(fmt::format("import provider {}", provider)));
  std::string new_id = base::new_uuid_v7();
  std::optional<std::string> id;
  {
    auto w = QUILO_TRY(db.writer());
    QUILO_TRY_VOID(w->execute(
        "INSERT INTO import_accounts (id, provider, label, location, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (provider, location) DO UPDATE SET label = excluded.label",
        new_id, provider, label, location, base::now_rfc3339()));
    id = QUILO_TRY(w->query_value<std::string>(
        "SELECT id FROM import_accounts WHERE provider = ?1 AND location = ?2", provider, location));
  }
  if (!id) return std::unexpected(account_not_found(new_id));
  return get_import_account(db, *id);
}

Result<ImportAccount> get_import_account(const Db& db, std::string_view id) {
  auto w = QUILO_TRY(db.writer());
  auto stmt = QUILO_TRY(
      w->prepare(fmt::format("SELECT {} FROM import_accounts WHERE id = ?1", IMPORT_ACCOUNT_COLUMNS)));
  QUILO_TRY_VOID(stmt.bind(1, id));
  if (!QUILO_TRY(stmt.step())) return std::unexpected(account_not_found(id));
  return read_import_account_row(stmt);
}

Result<std::vector<ImportAccount>> list_import_accounts(const Db& db) {
  auto w = QUILO_TRY(db.writer());
  auto stmt = QUILO_TRY(
      w->prepare(fmt::format("SELECT {} FROM import_accounts ORDER BY created_at", IMPORT_ACCOUNT_COLUMNS)));
  std::vector<ImportAccount> out;
  while (QUILO_TRY(stmt.step())) out.push_back(QUILO_TRY(read_import_account_row(stmt)));
  return out;
}

Result<void> update_import_account_sync(const Db& db, std::string_view id,
                                        std::optional<std::string_view> cursor,
                                        std::optional<std::string_view> error) {
  auto w = QUILO_TRY(db.writer());
  QUILO_TRY_VOID(w->execute(
      "UPDATE import_accounts SET last_sync_at = ?2, cursor = COALESCE(?3, cursor), last_error = ?4 WHERE id = ?1",
      id, base::now_rfc3339(), cursor, error));
  return {};
}

Result<void> set_import_account_watch(const Db& db, std::string_view id, bool watch) {
  auto w = QUILO_TRY(db.writer());
  auto n = QUILO_TRY(w->execute("UPDATE import_accounts SET watch = ?2 WHERE id = ?1", id, watch));
  if (n == 0) return std::unexpected(account_not_found(id));
  return {};
}

Result<void> delete_import_account(const Db& db, std::string_view id) {
  std::int64_t deleted = 0;
  {
    auto w = QUILO_TRY(db.writer());
    auto tx = QUILO_TRY(w->transaction());
    QUILO_TRY_VOID(w->execute("DELETE FROM import_links WHERE account_id = ?1", id));
    QUILO_TRY_VOID(w->execute("DELETE FROM import_folders WHERE account_id = ?1", id));
    deleted = QUILO_TRY(w->execute("DELETE FROM import_accounts WHERE id = ?1", id));
    QUILO_TRY_VOID(tx.commit());
  }
  if (deleted == 0) return std::unexpected(account_not_found(id));
  return {};
}

Result<std::optional<ImportLink>> find_import_link(const Db& db, std::string_view account_id,
                                                   std::string_view external_key) {
  auto w = QUILO_TRY(db.writer());
  auto stmt = QUILO_TRY(w->prepare(
      "SELECT l.source_id, l.version, l.file_key FROM import_links l JOIN sources s ON s.id = l.source_id "
      "WHERE l.account_id = ?1 AND l.external_key = ?2"));
  QUILO_TRY_VOID(stmt.bind_all(account_id, external_key));
  if (!QUILO_TRY(stmt.step())) return std::optional<ImportLink>{};
  ImportLink link;
  link.source_id = QUILO_TRY(stmt.get<std::string>(0));
  link.version = QUILO_TRY(stmt.get<std::optional<std::string>>(1));
  link.file_key = QUILO_TRY(stmt.get<std::optional<std::string>>(2));
  return std::optional<ImportLink>{std::move(link)};
}

Result<void> upsert_import_link(const Db& db, std::string_view account_id, std::string_view external_key,
                                const ImportLink& link) {
  auto w = QUILO_TRY(db.writer());
  QUILO_TRY_VOID(
      w->execute("INSERT INTO import_links (account_id, external_key, source_id, version, file_key) "
                 "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (account_id, external_key) DO UPDATE SET "
                 "source_id = excluded.source_id, version = excluded.version, file_key = excluded.file_key",
                 account_id, external_key, link.source_id, link.version, link.file_key));
  return {};
}

Result<std::optional<std::string>> find_import_folder(const Db& db, std::string_view account_id,
                                                      std::string_view external_key) {
  auto w = QUILO_TRY(db.writer());
  return w->query_value<std::string>(
      "SELECT m.folder_id FROM import_folders m JOIN folders f ON f.id = m.folder_id "
      "WHERE m.account_id = ?1 AND m.external_key = ?2 AND f.deleted_at IS NULL",
      account_id, external_key);
}

Result<void> upsert_import_folder(const Db& db, std::string_view account_id, std::string_view external_key,
                                  std::string_view folder_id) {
  auto w = QUILO_TRY(db.writer());
  QUILO_TRY_VOID(
      w->execute("INSERT INTO import_folders (account_id, external_key, folder_id) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT (account_id, external_key) DO UPDATE SET folder_id = excluded.folder_id",
                 account_id, external_key, folder_id));
  return {};
}

Result<void> merge_duplicate_source(const Db& db, std::string_view kept_id, std::string_view duplicate_id) {
  // Merging a source into itself would delete the very source that is meant to stay.
  if (kept_id == duplicate_id)
    return std::unexpected(
        CoreError::invalid(fmt::format("a source can't be merged into itself: {}", kept_id)));
  auto w = QUILO_TRY(db.writer());
  auto tx = QUILO_TRY(w->transaction());
  QUILO_TRY_VOID(w->execute("UPDATE OR IGNORE source_folders SET source_id = ?1 WHERE source_id = ?2",
                            kept_id, duplicate_id));
  QUILO_TRY_VOID(w->execute("UPDATE OR IGNORE source_tags SET source_id = ?1 WHERE source_id = ?2", kept_id,
                            duplicate_id));
  QUILO_TRY_VOID(
      w->execute("UPDATE import_links SET source_id = ?1 WHERE source_id = ?2", kept_id, duplicate_id));
  QUILO_TRY_VOID(w->execute("DELETE FROM sources WHERE id = ?1", duplicate_id));
  return tx.commit();
}

}  // namespace quilo::core
