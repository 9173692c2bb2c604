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

[[nodiscard]] Result<void> check_provider(std::string_view provider) {
  if (provider != "zotero_local" && provider != "zotero_web" && provider != "bib_file")
    return std::unexpected(CoreError::invalid(fmt::format("import provider {}", provider)));
  return {};
}

[[nodiscard]] Result<void> check_distinct(std::string_view kept_id, std::string_view duplicate_id) {
  // Merging a source into itself would delete the very source that is meant to stay.
  if (kept_id == duplicate_id)
    return std::unexpected(
        CoreError::invalid(fmt::format("a source can't be merged into itself: {}", kept_id)));
  return {};
}

// The account's links and folder mappings, then its row; answers how many account rows
// went (0 or 1). All or nothing.
[[nodiscard]] Result<std::int64_t> delete_account_rows(Tx& tx, std::string_view id) {
  return tx.atomic([&]() -> Result<std::int64_t> {
    QUILO_TRY_VOID(tx->execute("DELETE FROM import_links WHERE account_id = ?1", id));
    QUILO_TRY_VOID(tx->execute("DELETE FROM import_folders WHERE account_id = ?1", id));
    return tx->execute("DELETE FROM import_accounts WHERE id = ?1", id);
  });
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

Result<ImportAccount> ensure_import_account(Tx& tx, std::string_view provider, std::string_view label,
                                            std::string_view location) {
  QUILO_TRY_VOID(check_provider(provider));
  std::string new_id = base::new_uuid_v7();
  return tx.atomic([&]() -> Result<ImportAccount> {
    QUILO_TRY_VOID(tx->execute(
        "INSERT INTO import_accounts (id, provider, label, location, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (provider, location) DO UPDATE SET label = excluded.label",
        new_id, provider, label, location, base::now_rfc3339()));
    auto id = QUILO_TRY(tx->query_value<std::string>(
        "SELECT id FROM import_accounts WHERE provider = ?1 AND location = ?2", provider, location));
    if (!id) return std::unexpected(account_not_found(new_id));
    return get_import_account(tx, *id);
  });
}

Result<ImportAccount> get_import_account(Conn& conn, std::string_view id) {
  auto stmt = QUILO_TRY(
      conn.prepare(fmt::format("SELECT {} FROM import_accounts WHERE id = ?1", IMPORT_ACCOUNT_COLUMNS)));
  QUILO_TRY_VOID(stmt.bind(1, id));
  if (!QUILO_TRY(stmt.step())) return std::unexpected(account_not_found(id));
  return read_import_account_row(stmt);
}

Result<std::vector<ImportAccount>> list_import_accounts(Conn& conn) {
  auto stmt = QUILO_TRY(conn.prepare(
      fmt::format("SELECT {} FROM import_accounts ORDER BY created_at", IMPORT_ACCOUNT_COLUMNS)));
  std::vector<ImportAccount> out;
  while (QUILO_TRY(stmt.step())) out.push_back(QUILO_TRY(read_import_account_row(stmt)));
  return out;
}

Result<void> update_import_account_sync(Tx& tx, std::string_view id, std::optional<std::string_view> cursor,
                                        std::optional<std::string_view> error) {
  QUILO_TRY_VOID(tx->execute(
      "UPDATE import_accounts SET last_sync_at = ?2, cursor = COALESCE(?3, cursor), last_error = ?4 WHERE id = ?1",
      id, base::now_rfc3339(), cursor, error));
  return {};
}

Result<void> set_import_account_watch(Tx& tx, std::string_view id, bool watch) {
  auto n = QUILO_TRY(tx->execute("UPDATE import_accounts SET watch = ?2 WHERE id = ?1", id, watch));
  if (n == 0) return std::unexpected(account_not_found(id));
  return {};
}

Result<void> delete_import_account(Tx& tx, std::string_view id) {
  if (QUILO_TRY(delete_account_rows(tx, id)) == 0) return std::unexpected(account_not_found(id));
  return {};
}

Result<std::optional<ImportLink>> find_import_link(Conn& conn, std::string_view account_id,
                                                   std::string_view external_key) {
  auto stmt = QUILO_TRY(conn.prepare(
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

Result<void> upsert_import_link(Tx& tx, std::string_view account_id, std::string_view external_key,
                                const ImportLink& link) {
  QUILO_TRY_VOID(
      tx->execute("INSERT INTO import_links (account_id, external_key, source_id, version, file_key) "
                  "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (account_id, external_key) DO UPDATE SET "
                  "source_id = excluded.source_id, version = excluded.version, file_key = excluded.file_key",
                  account_id, external_key, link.source_id, link.version, link.file_key));
  return {};
}

Result<std::optional<std::string>> find_import_folder(Conn& conn, std::string_view account_id,
                                                      std::string_view external_key) {
  return conn.query_value<std::string>(
      "SELECT m.folder_id FROM import_folders m JOIN folders f ON f.id = m.folder_id "
      "WHERE m.account_id = ?1 AND m.external_key = ?2 AND f.deleted_at IS NULL",
      account_id, external_key);
}

Result<void> upsert_import_folder(Tx& tx, std::string_view account_id, std::string_view external_key,
                                  std::string_view folder_id) {
  QUILO_TRY_VOID(
      tx->execute("INSERT INTO import_folders (account_id, external_key, folder_id) VALUES (?1, ?2, ?3) "
                  "ON CONFLICT (account_id, external_key) DO UPDATE SET folder_id = excluded.folder_id",
                  account_id, external_key, folder_id));
  return {};
}

Result<void> merge_duplicate_source(Tx& tx, std::string_view kept_id, std::string_view duplicate_id) {
  QUILO_TRY_VOID(check_distinct(kept_id, duplicate_id));
  return tx.atomic([&]() -> Result<void> {
    QUILO_TRY_VOID(tx->execute("UPDATE OR IGNORE source_folders SET source_id = ?1 WHERE source_id = ?2",
                               kept_id, duplicate_id));
    QUILO_TRY_VOID(tx->execute("UPDATE OR IGNORE source_tags SET source_id = ?1 WHERE source_id = ?2",
                               kept_id, duplicate_id));
    QUILO_TRY_VOID(
        tx->execute("UPDATE import_links SET source_id = ?1 WHERE source_id = ?2", kept_id, duplicate_id));
    QUILO_TRY_VOID(tx->execute("DELETE FROM sources WHERE id = ?1", duplicate_id));
    return {};
  });
}

// ---- each alone ----

Result<ImportAccount> ensure_import_account(const Db& db, std::string_view provider, std::string_view label,
                                            std::string_view location) {
  QUILO_TRY_VOID(check_provider(provider));  // before the lock
  return write_alone(db, [&](Tx& tx) { return ensure_import_account(tx, provider, label, location); });
}
Result<ImportAccount> get_import_account(const Db& db, std::string_view id) {
  return db.read([&](Conn& c) { return get_import_account(c, id); });
}
Result<std::vector<ImportAccount>> list_import_accounts(const Db& db) {
  return db.read([](Conn& c) { return list_import_accounts(c); });
}
Result<void> update_import_account_sync(const Db& db, std::string_view id,
                                        std::optional<std::string_view> cursor,
                                        std::optional<std::string_view> error) {
  return write_alone(db, [&](Tx& tx) { return update_import_account_sync(tx, id, cursor, error); });
}
Result<void> set_import_account_watch(const Db& db, std::string_view id, bool watch) {
  return write_alone(db, [&](Tx& tx) { return set_import_account_watch(tx, id, watch); });
}
Result<void> delete_import_account(const Db& db, std::string_view id) {
  // The deletions are committed even for an unknown id, which still loses what was
  // filed under it; the NotFound comes after.
  if (QUILO_TRY(write_alone(db, [&](Tx& tx) { return delete_account_rows(tx, id); })) == 0)
    return std::unexpected(account_not_found(id));
  return {};
}
Result<std::optional<ImportLink>> find_import_link(const Db& db, std::string_view account_id,
                                                   std::string_view external_key) {
  return db.read([&](Conn& c) { return find_import_link(c, account_id, external_key); });
}
Result<void> upsert_import_link(const Db& db, std::string_view account_id, std::string_view external_key,
                                const ImportLink& link) {
  return write_alone(db, [&](Tx& tx) { return upsert_import_link(tx, account_id, external_key, link); });
}
Result<std::optional<std::string>> find_import_folder(const Db& db, std::string_view account_id,
                                                      std::string_view external_key) {
  return db.read([&](Conn& c) { return find_import_folder(c, account_id, external_key); });
}
Result<void> upsert_import_folder(const Db& db, std::string_view account_id, std::string_view external_key,
                                  std::string_view folder_id) {
  return write_alone(db,
                     [&](Tx& tx) { return upsert_import_folder(tx, account_id, external_key, folder_id); });
}
Result<void> merge_duplicate_source(const Db& db, std::string_view kept_id, std::string_view duplicate_id) {
  QUILO_TRY_VOID(check_distinct(kept_id, duplicate_id));  // before the lock
  return write_alone(db, [&](Tx& tx) { return merge_duplicate_source(tx, kept_id, duplicate_id); });
}

}  // namespace quilo::core
