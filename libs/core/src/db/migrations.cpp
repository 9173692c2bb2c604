#include "quilo/core/migrations.hpp"

#include <fmt/format.h>

namespace quilo::core {

namespace {

// Whether the database holds anything at all (tables, indexes, views, triggers).
[[nodiscard]] Result<bool> has_schema(sql::Connection& conn) {
  auto n = conn.query_value<std::int64_t>("SELECT count(*) FROM sqlite_master");
  if (!n) return std::unexpected(std::move(n).error());
  return n->value_or(0) > 0;
}

[[nodiscard]] Result<bool> has_table(sql::Connection& conn, std::string_view name) {
  auto n = conn.query_value<std::int64_t>(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", name);
  if (!n) return std::unexpected(std::move(n).error());
  return n->value_or(0) > 0;
}

}  // namespace

Result<int> check_library_database(sql::Connection& conn) {
  // Reading the header is also what finds a file that is not a database at all.
  auto version = conn.user_version();
  if (!version) return std::unexpected(std::move(version).error());
  const auto path = conn.path().string();
  if (*version > latest_schema_version()) {
    return std::unexpected(CoreError::invalid(
        fmt::format("the library database {} was written by a newer version of Quilo (schema version {}, "
                    "this version knows up to {}); update Quilo to open it",
                    path, *version, latest_schema_version())));
  }
  if (*version < 0) {
    return std::unexpected(CoreError::invalid(
        fmt::format("{} is not a Quilo library database (schema version {})", path, *version)));
  }
  if (*version == 0) {
    auto any = has_schema(conn);
    if (!any) return std::unexpected(std::move(any).error());
    if (*any)
      return std::unexpected(CoreError::invalid(fmt::format(
          "{} is not a Quilo library database: it holds tables but no library schema version", path)));
    return 0;
  }
  // Every library database has had its settings table since the first migration.
  auto settings = has_table(conn, "settings");
  if (!settings) return std::unexpected(std::move(settings).error());
  if (!*settings)
    return std::unexpected(CoreError::invalid(
        fmt::format("{} is not a Quilo library database: it has no settings table", path)));
  return static_cast<int>(*version);
}

Result<MigrationReport> run_migrations(sql::Connection& conn) {
  return run_migrations(conn, latest_schema_version());
}

Result<MigrationReport> run_migrations(sql::Connection& conn, int target) {
  auto current = check_library_database(conn);
  if (!current) return std::unexpected(std::move(current).error());
  MigrationReport report{0, *current};
  // IMMEDIATE: take the write lock before reading the version, so two processes opening
  // the same new database cannot both decide to run a migration.
  const auto behavior = conn.transaction_behavior();
  conn.set_transaction_behavior(sql::TransactionBehavior::Immediate);
  struct Restore {
    sql::Connection& c;
    sql::TransactionBehavior b;
    ~Restore() { c.set_transaction_behavior(b); }
  } restore{conn, behavior};
  for (const Migration& m : migrations()) {
    if (m.version <= report.version) continue;
    if (m.version > target) break;
    auto tx = conn.transaction();
    if (!tx) return std::unexpected(std::move(tx).error());
    // Another process may have migrated between our check and our lock.
    auto seen = conn.user_version();
    if (!seen) return std::unexpected(std::move(seen).error());
    if (*seen >= m.version) {
      if (auto r = tx->rollback(); !r) return std::unexpected(std::move(r).error());
      report.version = static_cast<int>(*seen);
      continue;
    }
    if (auto r = conn.exec(m.sql); !r) {
      CoreError err = std::move(r).error();
      err.text = fmt::format("migration {} failed: {}", m.name, err.text);
      return std::unexpected(std::move(err));
    }
    if (auto r = conn.exec(fmt::format("PRAGMA user_version = {}", m.version)); !r)
      return std::unexpected(std::move(r).error());
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r).error());
    ++report.applied;
    report.version = m.version;
  }
  return report;
}

}  // namespace quilo::core
