#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "quilo/base/fs.hpp"
#include "quilo/core/db_command.hpp"
#include "quilo/core/migrations.hpp"
#include "quilo/core/sqlite.hpp"
#include "test_util.hpp"

namespace quilo::core {
namespace {

struct Run {
  int code;
  std::string out;
  std::string err;
};

std::string slurp(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  std::fclose(f);
  return s;
}

Run run(std::vector<std::string> args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int code = run_db_command(args, out, err);
  return {code, slurp(out), slurp(err)};
}

TEST(DbCommand, CreatesThenUpgradesThenFindsNothingToDo) {
  const auto file = testing::scratch_dir() / "lib.db";
  {
    auto c = sql::Connection::open(file, sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(run_migrations(*c, 12).has_value());
  }
  auto first = run({"migrate", file.string()});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "Applied 22 migrations to " + file.string() + "; schema version 34.\n");
  EXPECT_EQ(first.err, "");
  auto second = run({"migrate", file.string()});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "Applied 0 migrations to " + file.string() + "; schema version 34.\n");

  const auto fresh = file.parent_path() / "new.db";
  auto created = run({"migrate", fresh.string()});
  EXPECT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(created.out, "Applied 34 migrations to " + fresh.string() + "; schema version 34.\n");
}

TEST(DbCommand, RefusesWhatIsNotALibraryDatabaseWithASentence) {
  const auto dir = testing::scratch_dir();
  const auto text = dir / "notes.txt";
  std::ofstream(text) << std::string(4096, 'n');
  const auto other = dir / "other.sqlite";
  {
    auto c = sql::Connection::open(other, sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(c->exec("CREATE TABLE t (x)").has_value());
  }
  const auto newer = dir / "newer.db";
  {
    auto c = sql::Connection::open(newer, sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(run_migrations(*c).has_value());
    ASSERT_TRUE(c->exec("PRAGMA user_version = 40").has_value());
  }
  struct Case {
    std::filesystem::path path;
    std::string err;
  };
  const std::vector<Case> cases = {
      {text, "Cannot migrate " + text.string() + ": database error: file is not a database.\n"},
      {other,
       other.string() + " is not a Quilo library database: it holds tables but no library schema version.\n"},
      {newer,
       "The library database " + newer.string() +
           " was written by a newer version of Quilo (schema version 40, this version knows up to 34); "
           "update Quilo to open it.\n"},
      {dir, "Cannot migrate " + dir.string() + ": it is a folder, not a library database file.\n"},
  };
  for (const auto& c : cases) {
    const std::string before = std::filesystem::is_regular_file(c.path) ? *base::read_file(c.path) : "";
    auto r = run({"migrate", c.path.string()});
    EXPECT_EQ(r.code, 1) << c.path;
    EXPECT_EQ(r.out, "") << c.path;
    EXPECT_EQ(r.err, c.err);
    if (std::filesystem::is_regular_file(c.path)) { EXPECT_EQ(*base::read_file(c.path), before) << c.path; }
  }
}

TEST(DbCommand, WrongUsageExitsWithTwo) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"migrate"}, {"migrate", "a", "b"}, {"drop", "x"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "usage: quilo db migrate PATH\n");
  }
}

}  // namespace
}  // namespace quilo::core
