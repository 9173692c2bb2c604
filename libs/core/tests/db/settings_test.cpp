#include <gtest/gtest.h>

#include "quilo/core/db.hpp"
#include "quilo/core/settings.hpp"
#include "test_util.hpp"

namespace quilo::core {
namespace {

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Db::open(testing::scratch_dir());
    ASSERT_TRUE(db.has_value()) << db.error().display();
    db_.emplace(std::move(*db));
  }
  // Stores a raw text, or removes the key.
  void store(std::string_view key, std::optional<std::string_view> raw) {
    auto w = db_->writer();
    ASSERT_TRUE(set_setting(**w, key, raw).has_value());
  }
  template <class F>
  auto with(F&& f) {
    auto w = db_->writer();
    return f(**w);
  }
  std::optional<Db> db_;
};

TEST_F(Settings, WritesReplaceAndNoneRemoves) {
  EXPECT_EQ(get_setting(*db_, "k").value(), std::nullopt);
  ASSERT_TRUE(put_setting(*db_, "k", "1").has_value());
  ASSERT_TRUE(put_setting(*db_, "k", "[2]").has_value());
  EXPECT_EQ(get_setting(*db_, "k").value(), "[2]");
  store("k", std::nullopt);
  EXPECT_EQ(get_setting(*db_, "k").value(), std::nullopt);
  EXPECT_TRUE(with([](sql::Connection& c) { return insert_setting_if_missing(c, "k", "3"); }).value());
  EXPECT_FALSE(with([](sql::Connection& c) { return insert_setting_if_missing(c, "k", "4"); }).value());
  EXPECT_EQ(get_setting(*db_, "k").value(), "3");
}

TEST_F(Settings, DetailsTriedReadsOnlyAnArrayOfStrings) {
  struct Case {
    std::optional<std::string_view> raw;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, {}}, {R"(["a","b","a"])", {"a", "b"}}, {R"([])", {}},       {R"(["a",1])", {}},
      {R"({"a":1})", {}}, {R"(["a"] trailing)", {}},        {R"(not json)", {}},
  };
  for (const auto& c : cases) {
    store("details_tried", c.raw);
    auto got = get_details_tried(*db_);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, c.want) << c.raw.value_or("<none>");
  }
}

TEST_F(Settings, WrongShapesReadAsAbsent) {
  struct Case {
    std::optional<std::string_view> raw;
    std::optional<int> goal;
    std::string style;
    bool memory;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "apa", true},
      {"7", 7, "apa", true},
      {"50", 50, "apa", true},
      {"0", 0, "apa", true},
      {"51", 51, "apa", true},
      {"18446744073709551615", std::nullopt, "apa", true},
      {"7.5", std::nullopt, "apa", true},
      {"\"7\"", std::nullopt, "7", true},
      {"\"  \"", std::nullopt, "apa", true},
      {"\"ieee\"", std::nullopt, "ieee", true},
      {"false", std::nullopt, "apa", false},
      {"{", std::nullopt, "apa", true},
  };
  for (const auto& c : cases) {
    store("reading_goal", c.raw);
    store("citation_style", c.raw);
    store("memory_enabled", c.raw);
    const auto label = c.raw.value_or("<none>");
    EXPECT_EQ(with([](sql::Connection& x) { return get_reading_goal(x); }).value(), c.goal) << label;
    EXPECT_EQ(with([](sql::Connection& x) { return get_citation_style(x); }).value(), c.style) << label;
    EXPECT_EQ(with([](sql::Connection& x) { return get_memory_enabled(x); }).value(), c.memory) << label;
  }
}

TEST_F(Settings, TypedWritersStoreCompactJson) {
  ASSERT_TRUE(with([](sql::Connection& c) { return set_bibliographies_folder(c, "f-1"); }).has_value());
  EXPECT_EQ(get_setting(*db_, "bibliographies_folder").value(), "\"f-1\"");
  EXPECT_EQ(with([](sql::Connection& c) { return get_bibliographies_folder(c); }).value(), "f-1");

  ASSERT_TRUE(with([](sql::Connection& c) { return set_reading_goal(c, 12); }).has_value());
  EXPECT_EQ(get_setting(*db_, "reading_goal").value(), "12");
  ASSERT_TRUE(with([](sql::Connection& c) { return set_reading_goal(c, std::nullopt); }).has_value());
  EXPECT_EQ(get_setting(*db_, "reading_goal").value(), std::nullopt);
  ASSERT_TRUE(with([](sql::Connection& c) { return set_reading_goal(c, 12); }).has_value());
  for (std::int64_t goal :
       {std::int64_t{0}, std::int64_t{51}, std::int64_t{-1}, (std::int64_t{1} << 32) + 1}) {
    auto bad = with([&](sql::Connection& c) { return set_reading_goal(c, goal); });
    ASSERT_FALSE(bad.has_value()) << goal;
    EXPECT_EQ(bad.error().display(), "invalid input: the reading goal is 1 to 50 papers a week");
  }
  EXPECT_EQ(get_setting(*db_, "reading_goal").value(), "12");  // a refused goal writes nothing
}

TEST_F(Settings, DeviceIdIsMadeOnceAndKept) {
  auto first = with([](sql::Connection& c) { return get_device_id(c); });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ(with([](sql::Connection& c) { return get_device_id(c); }).value(), *first);
  EXPECT_EQ(get_setting(*db_, "device_id").value(), "\"" + *first + "\"");
}

TEST_F(Settings, PaperStorageIsCopyUnlessLink) {
  for (auto [raw, want] :
       {std::pair<std::optional<std::string_view>, PaperStorage>{std::nullopt, PaperStorage::Copy},
        {"\"link\"", PaperStorage::Link},
        {"\"copy\"", PaperStorage::Copy},
        {"\"LINK\"", PaperStorage::Copy}}) {
    store("paper_storage", raw);
    EXPECT_EQ(with([](sql::Connection& c) { return get_paper_storage(c); }).value(), want);
  }
}

TEST_F(Settings, DegreeLastUpdateIsACalendarDayOrNone) {
  struct Case {
    std::optional<std::string_view> raw;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {R"("2025-03-01")", "2025-03-01"},
      {R"("2024-02-29")", "2024-02-29"},
      {R"("2025-02-29")", std::nullopt},
      {R"("2025-13-01")", std::nullopt},
      {R"("2025-04-31")", std::nullopt},
      {R"("2025-3-1")", std::nullopt},
      {R"(" 2025-03-01")", std::nullopt},
      {R"("2025-03-01T00:00:00Z")", std::nullopt},
      {R"("yesterday")", std::nullopt},
      {R"(20250301)", std::nullopt},
  };
  for (const auto& c : cases) {
    store("degree_last_update", c.raw);
    EXPECT_EQ(with([](sql::Connection& x) { return get_degree_last_update(x); }).value(), c.want)
        << c.raw.value_or("<none>");
  }
}

TEST_F(Settings, ABlankCitationStyleIsBlankInAnyWhiteSpace) {
  for (std::string_view raw : {R"("\u00a0")", R"("\u3000\t")", R"("\u000b")"}) {
    store("citation_style", raw);
    EXPECT_EQ(with([](sql::Connection& x) { return get_citation_style(x); }).value(), "apa") << raw;
  }
  store("citation_style", R"(" ieee ")");
  EXPECT_EQ(with([](sql::Connection& x) { return get_citation_style(x); }).value(),
            " ieee ");  // kept as stored
}

}  // namespace
}  // namespace quilo::core
