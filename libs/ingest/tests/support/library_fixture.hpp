#pragma once
// A fresh library in its own folder for each test, and a step context over it.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/step.hpp"

namespace quilo::ingest::testing {

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(QUILO_TEST_TMP) / "ingest" /
           (std::string(info->test_suite_name()) + "." + info->name() + "." + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    auto opened = core::Db::open(dir_);
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const core::Db& db() const { return *db_; }
  const std::filesystem::path& dir() const { return dir_; }

  void exec(std::string_view sql) {
    auto r = db().with_writer([&](core::sql::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().display() << " in " << sql;
  }
  template <class T, class... A>
  [[nodiscard]] std::optional<T> value(std::string_view sql, const A&... args) {
    auto r = db().with_writer([&](core::sql::Connection& c) { return c.query_value<T>(sql, args...); });
    EXPECT_TRUE(r) << r.error().display() << " in " << sql;
    return r ? *r : std::nullopt;
  }

  // A source added from a link, as the add-link command leaves it.
  std::string add_link(std::string_view url, std::string_view kind = "web",
                       std::string_view title = "a link") {
    std::string id = base::new_uuid_v7();
    auto r = db().with_writer([&](core::sql::Connection& c) -> core::Result<void> {
      QUILO_TRY(c.execute(
          "INSERT INTO sources (id, kind, title, file_path, storage_mode, url, url_key, origin, added_at) "
          "VALUES (?1, ?2, ?3, NULL, 'copy', ?4, ?5, 'link', '2026-01-01T00:00:00.000000Z')",
          id, kind, title, url, std::string(url) + "#" + id));
      return {};
    });
    EXPECT_TRUE(r) << r.error().display();
    return id;
  }

  core::Source source(std::string_view id) {
    auto s = core::find_source_by(db(), "s.id", id);
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : core::Source{};
  }

  StepContext context(std::string_view id, rt::CancellationToken cancel = {}) {
    return StepContext{db(), source(id), std::move(cancel), [this](float f) { progress.push_back(f); }};
  }

  std::vector<core::Segment> segments(std::string_view id) {
    auto s = core::load_segments(db(), id);
    EXPECT_TRUE(s);
    return s ? *s : std::vector<core::Segment>{};
  }

  std::vector<float> progress;

 private:
  std::filesystem::path dir_;
  std::optional<core::Db> db_;
};

}  // namespace quilo::ingest::testing
