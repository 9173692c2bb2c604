#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>

#include "quilo/core/sqlite.hpp"
#include "test_util.hpp"

namespace quilo::core::sql {
namespace {

namespace testing = ::quilo::core::testing;

Connection memory() {
  auto c = Connection::open(":memory:", OpenMode::ReadWriteCreate);
  EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(c->exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB)").has_value());
  return std::move(*c);
}

TEST(Sqlite, BindsAndReadsEachTypeBackUnchanged) {
  auto c = memory();
  const Bytes blob{0, 1, 2, 255};
  ASSERT_TRUE(
      c.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4)", std::int64_t{-5}, 2.5, "tëxt\0x", blob).has_value());
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4)", true, std::optional<double>{},
                        std::string_view("a\0b", 3), Bytes{})
                  .has_value());
  auto s = c.prepare("SELECT i, r, s, b FROM t ORDER BY rowid");
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->step().value());
  EXPECT_EQ(s->get<std::int64_t>(0).value(), -5);
  EXPECT_EQ(s->get<double>(1).value(), 2.5);
  EXPECT_EQ(s->get<std::string>(2).value(), "tëxt");
  EXPECT_EQ(s->get<Bytes>(3).value(), blob);
  ASSERT_TRUE(s->step().value());
  EXPECT_EQ(s->get<bool>(0).value(), true);
  EXPECT_EQ(s->get<std::optional<double>>(1).value(), std::nullopt);
  EXPECT_EQ(s->get<std::string>(2).value(), std::string("a\0b", 3));  // embedded NUL kept
  EXPECT_EQ(s->column_type(3), ColumnType::Blob);                     // empty blob is not NULL
  EXPECT_EQ(s->get<Bytes>(3).value(), Bytes{});
  EXPECT_FALSE(s->step().value());
}

TEST(Sqlite, AnEmptyTextIsBoundAsTextNotNull) {
  auto c = memory();
  // A default string_view has no storage at all; it is still the empty text.
  for (std::string_view empty : {std::string_view{}, std::string_view("")}) {
    auto type = c.query_value<std::string>("SELECT typeof(?1)", empty);
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(type->value_or("none"), "text");
  }
}

TEST(Sqlite, CheckedColumnAccessRefusesOtherTypes) {
  auto c = memory();
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (3000000000, 1.5, 'x', NULL)").has_value());
  auto s = c.prepare("SELECT i, r, s, b FROM t");
  ASSERT_TRUE(s->step().value());
  auto as_text = s->get<std::string>(0);
  ASSERT_FALSE(as_text.has_value());
  EXPECT_EQ(as_text.error().display(), "database error: invalid column type Integer at index 0, name i");
  EXPECT_FALSE(s->get<std::int32_t>(0).has_value());  // out of range
  EXPECT_EQ(s->get<std::int64_t>(0).value(), 3000000000);
  EXPECT_EQ(s->get<double>(0).value(), 3e9);  // integers read as real
  EXPECT_FALSE(s->get<std::int64_t>(1).has_value());
  EXPECT_FALSE(s->get<std::int64_t>(2).has_value());
  EXPECT_FALSE(s->get<std::string>(3).has_value());  // NULL needs optional
  EXPECT_EQ(s->get<std::optional<std::string>>(3).value(), std::nullopt);
  EXPECT_FALSE(s->get<std::string>(9).has_value());
}

TEST(Sqlite, EngineErrorsCarryMessageAndExtendedCode) {
  auto c = memory();
  ASSERT_TRUE(c.exec("CREATE TABLE u (k TEXT PRIMARY KEY)").has_value());
  ASSERT_TRUE(c.execute("INSERT INTO u VALUES ('a')").has_value());
  auto dup = c.execute("INSERT INTO u VALUES ('a')");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().sqlite_code, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
  EXPECT_EQ(dup.error().display(), "database error: UNIQUE constraint failed: u.k");

  auto bad = c.prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "database error: near \"SELEC\": syntax error");
  // A second statement would be dropped silently by the engine.
  EXPECT_FALSE(c.prepare("SELECT 1; DROP TABLE u").has_value());
  EXPECT_TRUE(c.prepare("SELECT 1; ").has_value());
}

TEST(Sqlite, TransactionRollsBackWhenDroppedAndKeepsWhatItCommits) {
  auto c = memory();
  {
    auto tx = c.transaction();
    ASSERT_TRUE(tx.has_value());
    EXPECT_TRUE(c.in_transaction());
    ASSERT_TRUE(c.execute("INSERT INTO t (i) VALUES (1)").has_value());
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT count(*) FROM t").value(), 0);
  {
    auto tx = c.transaction();
    ASSERT_TRUE(c.execute("INSERT INTO t (i) VALUES (2)").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT count(*) FROM t").value(), 1);
}

TEST(Sqlite, AFailedCommitIsRolledBack) {
  auto c = memory();
  ASSERT_TRUE(c.exec("PRAGMA foreign_keys = ON; CREATE TABLE p (id TEXT PRIMARY KEY);"
                     "CREATE TABLE ch (pid TEXT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);")
                  .has_value());
  auto tx = c.transaction();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(c.execute("INSERT INTO ch VALUES ('missing')").has_value());  // checked at COMMIT
  auto r = tx->commit();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "database error: FOREIGN KEY constraint failed");
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(c.query_value<std::int64_t>("SELECT count(*) FROM ch").value(), 0);
}

TEST(Sqlite, BeginFollowsTheConfiguredBehavior) {
  const auto file = testing::scratch_dir() / "t.db";
  auto a = Connection::open(file, OpenMode::ReadWriteCreate);
  auto b = Connection::open(file, OpenMode::ReadWrite);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->exec("CREATE TABLE x (v)").has_value());
  struct Case {
    TransactionBehavior behavior;
    bool other_may_write;
  };
  for (Case c : {Case{TransactionBehavior::Deferred, true}, Case{TransactionBehavior::Immediate, false},
                 Case{TransactionBehavior::Exclusive, false}}) {
    a->set_transaction_behavior(c.behavior);
    auto tx = a->transaction();
    ASSERT_TRUE(tx.has_value());
    auto other = b->exec("BEGIN IMMEDIATE");
    EXPECT_EQ(other.has_value(), c.other_may_write) << static_cast<int>(c.behavior);
    if (other) ASSERT_TRUE(b->exec("ROLLBACK").has_value());
    else EXPECT_EQ(other.error().sqlite_primary(), 5);  // SQLITE_BUSY
  }
  // A nested BEGIN is an engine error, reported as such.
  auto tx = a->transaction();
  auto nested = a->transaction();
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().display(), "database error: cannot start a transaction within a transaction");
  EXPECT_TRUE(a->in_transaction());
}

}  // namespace
}  // namespace quilo::core::sql

namespace quilo::core::sql {
namespace {

TEST(Sqlite, CachedStatementsAreReusedAndComeBackClean) {
  auto c = Connection::open(":memory:", OpenMode::ReadWriteCreate);
  ASSERT_TRUE(c->exec("CREATE TABLE t (v TEXT)").has_value());
  // The engine counts the runs of each prepared statement; one prepared anew has none.
  auto runs = [](CachedStatement& s) { return sqlite3_stmt_status((*s).raw(), SQLITE_STMTSTATUS_RUN, 0); };
  sqlite3_stmt* first = nullptr;
  {
    auto s = c->prepare_cached("INSERT INTO t (v) VALUES (?1)");
    ASSERT_TRUE(s.has_value());
    first = (*s)->raw();
    ASSERT_TRUE((*s)->bind_all("a").has_value());
    ASSERT_TRUE((*s)->run().has_value());
  }
  EXPECT_EQ(c->cached_statements(), 1u);
  {
    auto s = c->prepare_cached("INSERT INTO t (v) VALUES (?1)");
    EXPECT_EQ((*s)->raw(), first);
    EXPECT_EQ(runs(*s), 1);
    EXPECT_EQ(c->cached_statements(), 0u);  // borrowed, not shared
    ASSERT_TRUE((*s)->run().has_value());   // the earlier binding was cleared: NULL
  }
  EXPECT_EQ(c->query_value<std::int64_t>("SELECT count(*) FROM t WHERE v IS NULL").value(), 1);

  c->set_statement_cache_capacity(1);
  { auto other = c->prepare_cached("SELECT 1"); }
  EXPECT_EQ(c->cached_statements(), 1u);
  auto s = c->prepare_cached("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(runs(*s), 0);  // pushed out by the newer one, so prepared again
}

}  // namespace
}  // namespace quilo::core::sql
