#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <optional>
#include <thread>

#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/migrations.hpp"
#include "quilo/platform/process.hpp"
#include "quilo/platform/testing.hpp"
#include "test_util.hpp"

namespace quilo::core {
namespace {

Db open_db(const std::filesystem::path& dir) {
  auto db = Db::open(dir);
  if (!db) ADD_FAILURE() << db.error().display();
  return std::move(*db);
}

[[nodiscard]] Result<std::int64_t> insert_source(sql::Connection& c, std::string_view id) {
  return c.execute("INSERT INTO sources (id, title, origin, added_at) VALUES (?1, ?2, 'import', ?3)", id,
                   "A title", "2025-11-22T10:11:12.123456Z");
}

std::int64_t count(sql::Connection& c, std::string_view sql) {
  auto n = c.query_value<std::int64_t>(sql);
  EXPECT_TRUE(n.has_value()) << n.error().display();
  return n.value_or(std::nullopt).value_or(-1);
}

TEST(Db, WriterRunsInWriteAheadLogModeWithForeignKeys) {
  auto db = open_db(testing::scratch_dir());
  auto w = db.writer();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)->pragma_text("journal_mode").value_or(std::nullopt), "wal");
  EXPECT_EQ((*w)->pragma_text("foreign_keys").value_or(std::nullopt), "1");
  EXPECT_EQ(db.file(), db.dir() / "quilo.db");
}

TEST(Db, ReaderSeesCommittedRowsWhileTheWriterIsInATransaction) {
  auto db = open_db(testing::scratch_dir());
  {
    auto w = db.writer();
    ASSERT_TRUE(insert_source(**w, "committed").has_value());
  }
  auto w = db.writer();
  ASSERT_TRUE(w.has_value());
  auto tx = (*w)->transaction();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(insert_source(**w, "pending").has_value());

  // A reader on another thread is not blocked by the open write transaction.
  std::optional<std::int64_t> seen;
  std::thread reader([&] {
    auto r = db.reader();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    seen = count(**r, "SELECT count(*) FROM sources");
  });
  reader.join();
  EXPECT_EQ(seen, 1);

  ASSERT_TRUE(tx->commit().has_value());
  auto r = db.reader();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(count(**r, "SELECT count(*) FROM sources"), 2);
}

TEST(Db, ReadersAreReadOnlyWithTheirSettings) {
  auto db = open_db(testing::scratch_dir());
  auto r = db.reader();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)->is_read_only());
  EXPECT_EQ(sqlite3_db_mutex((*r)->raw()), nullptr);  // opened without the engine's own mutex
  EXPECT_EQ((*r)->pragma_text("cache_size").value_or(std::nullopt), "-8000");
  EXPECT_EQ((*r)->pragma_text("mmap_size").value_or(std::nullopt), "268435456");
  EXPECT_EQ((*r)->pragma_text("temp_store").value_or(std::nullopt), "2");  // MEMORY
  EXPECT_EQ((*r)->pragma_text("busy_timeout").value_or(std::nullopt), "5000");
  auto write = insert_source(**r, "x");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind, CoreErrorKind::Database);
  EXPECT_EQ(write.error().sqlite_primary(), 8);  // SQLITE_READONLY
}

TEST(Db, PoolKeepsTheMostRecentlyReturnedReadersUpToTwo) {
  auto db = open_db(testing::scratch_dir());
  EXPECT_EQ(db.idle_readers(), 0u);
  sqlite3* second = nullptr;
  sqlite3* third = nullptr;
  {
    auto a = db.reader();
    auto b = db.reader();
    auto c = db.reader();
    ASSERT_TRUE(a && b && c);
    second = (*b)->raw();
    third = (*c)->raw();
    EXPECT_EQ(db.idle_readers(), 0u);
    { auto drop = std::move(*a); }
    { auto drop = std::move(*b); }
    EXPECT_EQ(db.idle_readers(), 2u);
    // c finds the pool full and is closed.
  }
  EXPECT_EQ(db.idle_readers(), 2u);
  auto again = db.reader();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->raw(), second);  // the last one returned
  EXPECT_NE((*again)->raw(), third);
  EXPECT_EQ(db.idle_readers(), 1u);
}

TEST(Db, CopiesShareOneWriter) {
  auto db = open_db(testing::scratch_dir());
  Db copy = db;
  EXPECT_TRUE(copy.same_handle(db));
  auto w = db.writer();
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(insert_source(**w, "s1").has_value());
  std::atomic<bool> got{false};
  std::thread other([&] {
    auto w2 = copy.writer();  // waits for the lock
    got = w2.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  { auto release = std::move(*w); }
  other.join();
  EXPECT_TRUE(got);
}

TEST(Db, PanicWhileHoldingTheWriterPoisonsItAndLaterWritesTouchNothing) {
  auto db = open_db(testing::scratch_dir());
  auto previous = base::set_panic_hook([](const PanicInfo&) {});
  try {
    auto w = db.writer();
    ASSERT_TRUE(w.has_value());
    auto tx = (*w)->transaction();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(insert_source(**w, "half-done").has_value());
    quilo::panic("broken invariant");
  } catch (const Panic&) {}
  base::set_panic_hook(std::move(previous));

  auto w = db.writer();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, CoreErrorKind::Invalid);
  EXPECT_EQ(w.error().display(), "invalid input: database lock poisoned");

  bool ran = false;
  auto r = db.with_writer([&](sql::Connection& c) {
    ran = true;
    return insert_source(c, "later");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid input: database lock poisoned");
  EXPECT_FALSE(ran);

  // The unwinding transaction rolled back; readers still work.
  auto reader = db.reader();
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(count(**reader, "SELECT count(*) FROM sources"), 0);
}

TEST(Db, APanicInsideAWriteRollsItBackAndPoisonsReadsAndWrites) {
  auto db = open_db(testing::scratch_dir());
  auto previous = base::set_panic_hook([](const PanicInfo&) {});
  try {
    (void)db.write([](Tx& tx) -> Result<void> {
      QUILO_TRY_VOID(insert_source(tx, "first"));
      (void)tx.atomic([&]() -> Result<void> {
        QUILO_TRY_VOID(insert_source(tx, "second"));
        quilo::panic("broken invariant");
      });
      return {};
    });
  } catch (const Panic&) {}
  base::set_panic_hook(std::move(previous));

  EXPECT_TRUE(db.writer_poisoned());
  bool ran = false;
  auto w = db.write([&](Tx&) -> Result<void> {
    ran = true;
    return {};
  });
  auto r = db.read([&](Conn&) -> Result<void> {
    ran = true;
    return {};
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(w.has_value());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(w.error().display(), "invalid input: database lock poisoned");
  EXPECT_EQ(r.error().display(), "invalid input: database lock poisoned");
  // Nothing of the write was kept; the pool still answers.
  auto reader = db.reader();
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(count(**reader, "SELECT count(*) FROM sources"), 0);
}

TEST(Db, ForeignKeysAreEnforcedOnTheWriter) {
  auto db = open_db(testing::scratch_dir());
  auto w = db.writer();
  ASSERT_TRUE(w.has_value());
  sql::Connection& c = **w;

  auto orphan =
      c.execute("INSERT INTO chunks (source_id, seq, text, token_count) VALUES ('nope', 0, 't', 1)");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_TRUE(orphan.error().is_constraint("FOREIGN KEY")) << orphan.error().display();
  EXPECT_EQ(orphan.error().display(), "database error: FOREIGN KEY constraint failed");

  ASSERT_TRUE(insert_source(c, "s1").has_value());
  ASSERT_TRUE(c.execute("INSERT INTO chunks (source_id, seq, text, token_count) VALUES ('s1', 0, 't', 1)")
                  .has_value());
  ASSERT_TRUE(c.execute("DELETE FROM sources WHERE id = 's1'").has_value());
  EXPECT_EQ(count(c, "SELECT count(*) FROM chunks"), 0);  // cascaded

  // Reading sessions keep their source: no delete action.
  ASSERT_TRUE(insert_source(c, "s2").has_value());
  ASSERT_TRUE(c.execute("INSERT INTO reading_sessions (id, source_id, started_at) VALUES ('r', 's2', 't')")
                  .has_value());
  auto del = c.execute("DELETE FROM sources WHERE id = 's2'");
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(del.error().is_constraint("FOREIGN KEY"));

  auto dup = insert_source(c, "s2");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().is_constraint("UNIQUE"));
  EXPECT_FALSE(dup.error().is_constraint("FOREIGN KEY"));
}

// ---- refusing bad input ----

std::string read_all(const std::filesystem::path& p) { return base::read_file(p).value_or("<unreadable>"); }

TEST(Db, RefusesAFileThatIsNotADatabaseAndLeavesItAlone) {
  auto dir = testing::scratch_dir();
  const std::string text(8192, 'x');
  std::ofstream(dir / "quilo.db", std::ios::binary) << text;
  auto db = Db::open(dir);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind, CoreErrorKind::Database);
  EXPECT_EQ(db.error().sqlite_primary(), 26);  // SQLITE_NOTADB
  EXPECT_EQ(db.error().display(), "database error: cannot open the library database " +
                                      (dir / "quilo.db").string() + ": file is not a database");
  EXPECT_EQ(read_all(dir / "quilo.db"), text);
  EXPECT_FALSE(std::filesystem::exists(dir / "quilo.db-wal"));
}

TEST(Db, RefusesASqliteDatabaseOfAnotherProgram) {
  auto dir = testing::scratch_dir();
  {
    auto c = sql::Connection::open(dir / "quilo.db", sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(c->exec("CREATE TABLE contacts (name TEXT)").has_value());
  }
  const std::string before = read_all(dir / "quilo.db");
  auto db = Db::open(dir);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind, CoreErrorKind::Invalid);
  EXPECT_EQ(db.error().display(), "invalid input: " + (dir / "quilo.db").string() +
                                      " is not a Quilo library database: it holds tables but no library "
                                      "schema version");
  EXPECT_EQ(read_all(dir / "quilo.db"), before);
}

TEST(Db, RefusesADatabaseFromANewerVersion) {
  auto dir = testing::scratch_dir();
  {
    auto c = sql::Connection::open(dir / "quilo.db", sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(run_migrations(*c).has_value());
    ASSERT_TRUE(c->exec("PRAGMA user_version = 35").has_value());
  }
  const std::string before = read_all(dir / "quilo.db");
  auto db = Db::open(dir);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind, CoreErrorKind::Invalid);
  EXPECT_EQ(db.error().display(),
            "invalid input: the library database " + (dir / "quilo.db").string() +
                " was written by a newer version of Quilo (schema version 35, this version knows up to 34); "
                "update Quilo to open it");
  EXPECT_EQ(read_all(dir / "quilo.db"), before);
  // Still a rollback-journal file: nothing switched it to write-ahead logging.
  EXPECT_FALSE(std::filesystem::exists(dir / "quilo.db-wal"));
}

// Marks a folder immutable, which even the superuser cannot write into; clears it again.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::permissions(dir_,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    ok_ = !platform::is_superuser() || platform::testing::set_immutable(dir_, true);
  }
  ~ImmutableFolder() {
    platform::testing::set_immutable(dir_, false);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  }
  bool ok() const { return ok_; }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

TEST(Db, RefusesAReadOnlyFolder) {
  auto dir = testing::scratch_dir() / "library";
  std::filesystem::create_directories(dir);
  ImmutableFolder guard(dir);
  if (!guard.ok()) GTEST_SKIP() << "cannot make a folder read-only here";
  auto db = Db::open(dir);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind, CoreErrorKind::Database);
  EXPECT_EQ(db.error().display(), "database error: cannot open the library database " +
                                      (dir / "quilo.db").string() + ": unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir / "quilo.db"));
}

TEST(Db, RefusesAnExistingLibraryInAReadOnlyFolder) {
  auto dir = testing::scratch_dir() / "library";
  { auto db = open_db(dir); }
  std::filesystem::remove(dir / "quilo.db-wal");
  std::filesystem::remove(dir / "quilo.db-shm");
  ImmutableFolder guard(dir);
  if (!guard.ok()) GTEST_SKIP() << "cannot make a folder read-only here";
  auto db = Db::open(dir);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind, CoreErrorKind::Database);
  EXPECT_TRUE(db.error().display().starts_with("database error: cannot open the library database "))
      << db.error().display();
}

// Marks a file immutable, which even the superuser cannot write; clears it again.
class ImmutableFile {
 public:
  explicit ImmutableFile(std::filesystem::path file) : file_(std::move(file)) {
    std::filesystem::permissions(file_, std::filesystem::perms::owner_read);
    ok_ = !platform::is_superuser() || platform::testing::set_immutable(file_, true);
  }
  ~ImmutableFile() {
    platform::testing::set_immutable(file_, false);
    std::filesystem::permissions(file_,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  bool ok() const { return ok_; }

 private:
  std::filesystem::path file_;
  bool ok_ = false;
};

TEST(Db, RefusesALibraryFileThatCannotBeWritten) {
  auto dir = testing::scratch_dir();
  { auto db = open_db(dir); }
  ImmutableFile guard(dir / "quilo.db");
  if (!guard.ok()) GTEST_SKIP() << "cannot make a file read-only here";
  auto db = Db::open(dir);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind, CoreErrorKind::Database);
  EXPECT_EQ(db.error().display(), "database error: cannot open the library database " +
                                      (dir / "quilo.db").string() + ": the file cannot be written");
}

}  // namespace
}  // namespace quilo::core
