#pragma once
// The schema of the library database as an ordered list of migrations. Each migration
// runs once, inside its own transaction, and records its number in the database's
// user_version; a migration's text never changes once released.

#include <span>
#include <string_view>

#include "quilo/core/error.hpp"
#include "quilo/core/sqlite.hpp"

namespace quilo::core {

struct Migration {
  int version;            // 1, 2, ... in order
  std::string_view name;  // "0001_library"
  std::string_view sql;   // one or more statements
};

// Every migration this build knows, in order.
std::span<const Migration> migrations();
// The schema version a fully migrated database has (the number of migrations).
int latest_schema_version();

struct MigrationReport {
  int applied = 0;  // migrations run by this call
  int version = 0;  // schema version afterwards
};

// The schema version of an open database after checking that it is a library database
// this build can handle: a database with tables but no schema version is not a library
// database (CoreError::Invalid), and one from a newer version is refused
// (CoreError::Invalid). A new, empty database has version 0.
[[nodiscard]] Result<int> check_library_database(sql::Connection& conn);

// Checks the database as above, then applies the missing migrations up to `target`
// (default: all) in order, each in its own transaction.
[[nodiscard]] Result<MigrationReport> run_migrations(sql::Connection& conn);
[[nodiscard]] Result<MigrationReport> run_migrations(sql::Connection& conn, int target);

}  // namespace quilo::core
