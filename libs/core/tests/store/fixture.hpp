#pragma once
// A fresh library database in its own folder for each test, with small helpers.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "quilo/base/error.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::core::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(QUILO_TEST_TMP) / "store" /
           (std::string(info->test_suite_name()) + "." + info->name() + "." + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    auto opened = Db::open(dir_);
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const Db& db() const { return *db_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Adds a file source with a fresh id and hash; answers the id.
  std::string add(std::string_view kind = "pdf", std::string_view title = "A paper") {
    std::string id = base::new_uuid_v7();
    std::string hash = "hash-" + id;
    std::string path = "sources/" + id + "/paper.pdf";
    auto r = insert_file_source(db(), {id, kind, title, path, hash, "import"});
    EXPECT_TRUE(r) << r.error().display();
    return id;
  }

  // Runs a raw statement on the writer (test set-up only).
  void exec(std::string_view sql) {
    auto r = db().with_writer([&](sql::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().display() << " in " << sql;
  }
  template <class T, class... A>
  [[nodiscard]] std::optional<T> value(std::string_view sql, const A&... args) {
    auto r = db().with_writer([&](sql::Connection& c) { return c.query_value<T>(sql, args...); });
    EXPECT_TRUE(r) << r.error().display() << " in " << sql;
    return r ? *r : std::nullopt;
  }
  std::int64_t count(std::string_view sql) { return value<std::int64_t>(sql).value_or(-1); }

  // Makes the writer lock poisoned, as a panic while holding it would.
  void poison() {
    try {
      (void)db().with_writer(
          [](sql::Connection&) -> Result<void> { quilo::panic("test failure while writing"); });
    } catch (const quilo::Panic&) {}
  }

 private:
  std::filesystem::path dir_;
  std::optional<Db> db_;
};

// Expects an error of the kind with the text.
template <class T>
::testing::AssertionResult fails_with(const Result<T>& r, CoreErrorKind kind, std::string_view text) {
  if (r) return ::testing::AssertionFailure() << "succeeded, expected " << kind_name(kind) << " " << text;
  if (r.error().kind != kind || r.error().text != text)
    return ::testing::AssertionFailure() << "failed with " << r.error().kind_name() << " \"" << r.error().text
                                         << "\", expected " << kind_name(kind) << " \"" << text << "\"";
  return ::testing::AssertionSuccess();
}

}  // namespace quilo::core::testing
