#pragma once
// Bookkeeping of imports from connected libraries: the accounts, the item links that make
// a second import update the same source, the collection-to-folder mappings, and the merge
// that folds a duplicate source into the one that stays.

#include <optional>
#include <string>
#include <string_view>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

inline constexpr std::string_view IMPORT_ACCOUNT_COLUMNS =
    "id, provider, label, location, watch, cursor, last_sync_at, last_error, created_at";

struct ImportAccount {
  std::string id;
  std::string provider;  // "zotero_local", "zotero_web" or "bib_file"
  std::string label;
  std::string location;
  bool watch = true;
  std::optional<std::string> cursor;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_error;
  std::string created_at;
  friend bool operator==(const ImportAccount&, const ImportAccount&) = default;
};

struct ImportLink {
  std::string source_id;
  std::optional<std::string> version;
  std::optional<std::string> file_key;
  friend bool operator==(const ImportLink&, const ImportLink&) = default;
};

// Reads one row selected with IMPORT_ACCOUNT_COLUMNS.
[[nodiscard]] Result<ImportAccount> read_import_account_row(const sql::Statement& row);

// Each operation on the database comes in a connection (reads) or transaction (writes)
// form and a Db form that runs alone (Db::read, Db::write).

// Finds or creates the account of a library; an existing one only takes the new label.
[[nodiscard]] Result<ImportAccount> ensure_import_account(Tx& tx, std::string_view provider,
                                                          std::string_view label, std::string_view location);
[[nodiscard]] Result<ImportAccount> ensure_import_account(const Db& db, std::string_view provider,
                                                          std::string_view label, std::string_view location);
[[nodiscard]] Result<ImportAccount> get_import_account(Conn& conn, std::string_view id);
[[nodiscard]] Result<ImportAccount> get_import_account(const Db& db, std::string_view id);
// Every account, oldest first.
[[nodiscard]] Result<std::vector<ImportAccount>> list_import_accounts(Conn& conn);
[[nodiscard]] Result<std::vector<ImportAccount>> list_import_accounts(const Db& db);
[[nodiscard]] Result<void> update_import_account_sync(Tx& tx, std::string_view id,
                                                      std::optional<std::string_view> cursor,
                                                      std::optional<std::string_view> error);
[[nodiscard]] Result<void> update_import_account_sync(const Db& db, std::string_view id,
                                                      std::optional<std::string_view> cursor,
                                                      std::optional<std::string_view> error);
[[nodiscard]] Result<void> set_import_account_watch(Tx& tx, std::string_view id, bool watch);
[[nodiscard]] Result<void> set_import_account_watch(const Db& db, std::string_view id, bool watch);
// Forgets the account with its links and folder mappings; sources and folders stay. An
// unknown id fails with NotFound "import account {}" after its links and mappings went.
[[nodiscard]] Result<void> delete_import_account(Tx& tx, std::string_view id);
[[nodiscard]] Result<void> delete_import_account(const Db& db, std::string_view id);
[[nodiscard]] Result<std::optional<ImportLink>> find_import_link(Conn& conn, std::string_view account_id,
                                                                 std::string_view external_key);
[[nodiscard]] Result<std::optional<ImportLink>> find_import_link(const Db& db, std::string_view account_id,
                                                                 std::string_view external_key);
[[nodiscard]] Result<void> upsert_import_link(Tx& tx, std::string_view account_id,
                                              std::string_view external_key, const ImportLink& link);
[[nodiscard]] Result<void> upsert_import_link(const Db& db, std::string_view account_id,
                                              std::string_view external_key, const ImportLink& link);
[[nodiscard]] Result<std::optional<std::string>> find_import_folder(Conn& conn, std::string_view account_id,
                                                                    std::string_view external_key);
[[nodiscard]] Result<std::optional<std::string>> find_import_folder(const Db& db, std::string_view account_id,
                                                                    std::string_view external_key);
[[nodiscard]] Result<void> upsert_import_folder(Tx& tx, std::string_view account_id,
                                                std::string_view external_key, std::string_view folder_id);
[[nodiscard]] Result<void> upsert_import_folder(const Db& db, std::string_view account_id,
                                                std::string_view external_key, std::string_view folder_id);
// Moves the duplicate's folders, tags and links to the kept source, then deletes the
// duplicate's row; all or nothing. The two ids must differ.
[[nodiscard]] Result<void> merge_duplicate_source(Tx& tx, std::string_view kept_id,
                                                  std::string_view duplicate_id);
[[nodiscard]] Result<void> merge_duplicate_source(const Db& db, std::string_view kept_id,
                                                  std::string_view duplicate_id);

}  // namespace quilo::core
