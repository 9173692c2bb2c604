// Reading statistics, fingerprints, author names and the drafts list.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

#include "fixture.hpp"
#include "quilo/core/store/author_names.hpp"
#include "quilo/core/store/drafts.hpp"
#include "quilo/core/store/fingerprints.hpp"
#include "quilo/core/store/reading_stats.hpp"

namespace quilo::core::testing {
namespace {

using namespace std::chrono;

// Runs the body with TZ set, restoring it afterwards.
template <class F>
void in_zone(const char* zone, F&& body) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", zone, 1);
  tzset();
  body();
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

class Reading : public StoreTest {
 protected:
  void session(const std::string& source, std::string_view id, std::string_view started,
               std::optional<std::string_view> ended, std::int64_t seconds) {
    exec(
        fmt::format("INSERT INTO reading_sessions (id, source_id, started_at, ended_at, active_seconds) "
                    "VALUES ('{}', '{}', '{}', {}, {})",
                    id, source, started, ended ? fmt::format("'{}'", *ended) : "NULL", seconds));
  }
};

TEST_F(Reading, APaperCountsOnTheDayItsReadingReachesTenMinutes) {
  in_zone("UTC", [&] {
    auto slow = add("pdf", "Slow");
    session(slow, "s1", "2026-03-01T10:00:00Z", "2026-03-01T10:05:00Z", 300);
    session(slow, "s2", "2026-03-02T10:00:00Z", "2026-03-02T10:04:00Z", 200);
    session(slow, "s3", "2026-03-03T10:00:00Z", std::nullopt, 150);
    auto exact = add("pdf", "Exact");
    session(exact, "e1", "2026-03-03T08:00:00Z", "2026-03-03T08:10:00Z", 600);
    auto short_ = add("pdf", "Short");
    session(short_, "x1", "2026-03-03T08:00:00Z", "2026-03-03T08:10:00Z", 599);
    auto before = add("pdf", "Before");
    session(before, "b1", "2026-02-20T08:00:00Z", "2026-02-20T09:00:00Z", 900);
    session(before, "b2", "2026-03-02T08:00:00Z", "2026-03-02T09:00:00Z", 900);
    auto draft = add("draft", "Draft");
    session(draft, "d1", "2026-03-02T08:00:00Z", "2026-03-02T09:00:00Z", 900);
    auto trashed = add("pdf", "Trashed");
    session(trashed, "t1", "2026-03-02T08:00:00Z", "2026-03-02T09:00:00Z", 900);
    ASSERT_TRUE(soft_delete_source(db(), trashed));
    auto papers = papers_read_between(db(), 2026y / 3 / 1, 2026y / 3 / 7).value();
    EXPECT_EQ(papers, (std::vector<ReadPaper>{{exact, "Exact", "2026-03-03"}, {slow, "Slow", "2026-03-03"}}));
  });
}

TEST_F(Reading, ACrossingLateInTheEveningDependsOnTheTimeZone) {
  auto id = add("pdf", "Late");
  session(id, "l1", "2026-03-07T23:00:00Z", "2026-03-07T23:50:00Z", 900);
  in_zone("UTC", [&] { EXPECT_EQ(papers_read_between(db(), 2026y / 3 / 1, 2026y / 3 / 7)->size(), 1u); });
  in_zone("Asia/Tokyo",
          [&] { EXPECT_TRUE(papers_read_between(db(), 2026y / 3 / 1, 2026y / 3 / 7)->empty()); });
}

TEST_F(Reading, TheGoalIsABareInteger) {
  EXPECT_EQ(get_reading_goal(db()).value(), std::nullopt);
  exec("INSERT INTO settings (key, value_json) VALUES ('reading_goal', ' 5 ')");
  EXPECT_EQ(get_reading_goal(db()).value(), 5);
  for (std::string_view bad : {"5.0", "\"5\"", "null", "5 x", "99999999999999999999"}) {
    exec(fmt::format("UPDATE settings SET value_json = '{}'", bad));
    EXPECT_EQ(get_reading_goal(db()).value(), std::nullopt) << bad;
  }
  poison();
  EXPECT_TRUE(fails_with(get_reading_goal(db()), CoreErrorKind::Invalid, "database lock poisoned"));
}

TEST(ReadingHelpers, GoalClause) {
  std::map<std::string, std::string> pieces = {
      {"reading.goal", " (goal: {goal} a week, {target} for this period)"}};
  EXPECT_EQ(reading_goal_clause(std::nullopt, 2.0, pieces, ""), "");
  EXPECT_EQ(reading_goal_clause(3, 2.0, pieces, ""), " (goal: 3 a week, 6 for this period)");
  EXPECT_EQ(reading_goal_clause(3, 10.0 / 7, pieces, ""), " (goal: 3 a week, 4 for this period)");
  EXPECT_EQ(reading_goal_clause(5, 3.0 / 7, pieces, ""), " (goal: 5 a week, 2 for this period)");
  EXPECT_EQ(reading_goal_clause(1, 2.5, pieces, ""), " (goal: 1 a week, 3 for this period)");
  EXPECT_EQ(reading_goal_clause(2, 1.0, {}, "unused"), "");
}

TEST(ReadingHelpers, DatesNumbersAndOrder) {
  EXPECT_EQ(group_thousands(-1234), "-1,234");
  EXPECT_EQ(group_thousands(1000), "1,000");
  EXPECT_EQ(group_thousands(999), "999");
  EXPECT_EQ(group_thousands(0), "0");
  EXPECT_EQ(group_thousands(1234567), "1,234,567");
  EXPECT_EQ(group_thousands(std::numeric_limits<std::int64_t>::min()), "-9,223,372,036,854,775,808");
  EXPECT_EQ(format_long_date(2025y / 3 / 5), "5 March 2025");
  EXPECT_EQ(days_since(2025y / 3 / 1, 2025y / 2 / 1), 28);
  EXPECT_EQ(days_since(2025y / 2 / 1, 2025y / 3 / 1), -28);

  std::vector<TopicGroup> groups = {{"a", {"s1"}}, {"b", {"s2", "s3"}}};
  EXPECT_EQ(top_topic_by_reading(groups, {}), std::nullopt);
  auto top = top_topic_by_reading(groups, {{"s1", 120}, {"s2", 100}, {"s3", 20}});
  ASSERT_TRUE(top);
  EXPECT_EQ(top->first, "b");
  EXPECT_EQ(top->second, 120);

  std::vector<WritingRow> rows = {{"d1", "beta", 10, 0}, {"d2", "alpha", 10, 0}, {"d3", "gamma", 50, 0}};
  sort_writing_rows(rows);
  EXPECT_EQ(writing_row_pairs(rows), (std::vector<std::pair<std::string, std::string>>{
                                         {"d3", "gamma"}, {"d2", "alpha"}, {"d1", "beta"}}));

  in_zone("UTC", [] {
    std::vector<std::string> times = {"2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z", "garbage",
                                      "2026-03-09T00:00:00Z", "2026-03-02T00:00:00+01:00"};
    EXPECT_EQ(count_dates_in_range(times, 2026y / 3 / 1, 2026y / 3 / 7), 3);
    EXPECT_EQ(local_dates_in_range(times, 2026y / 3 / 1, 2026y / 3 / 7), (std::set<Date>{2026y / 3 / 1}));
  });
}

// ---- fingerprints ----

class Fingerprints : public StoreTest {};

TEST_F(Fingerprints, StoredOncePerSourceAndFoundWhileLive) {
  auto older = add(), newer = add();
  Fingerprint fp{300, {5, 9, 11, 40}};
  ASSERT_TRUE(upsert_source_fingerprint(db(), older, {1, {1}}));
  ASSERT_TRUE(upsert_source_fingerprint(db(), older, fp));
  ASSERT_TRUE(upsert_source_fingerprint(db(), newer, fp));
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_fingerprints"), 2);
  EXPECT_EQ(
      value<std::int64_t>(fmt::format("SELECT runs FROM source_fingerprints WHERE source_id = '{}'", older)),
      300);
  EXPECT_EQ(find_similar_source(db(), fp).value(), older);
  ASSERT_TRUE(soft_delete_source(db(), older));
  EXPECT_EQ(find_similar_source(db(), fp).value(), newer);
  ASSERT_TRUE(restore_source(db(), older));
  EXPECT_EQ(find_similar_source(db(), fp).value(), older);
  EXPECT_EQ(find_similar_source(db(), {300, {100, 200}}).value(), std::nullopt);
  EXPECT_FALSE(upsert_source_fingerprint(db(), "ghost", fp));
}

TEST_F(Fingerprints, EmptySketchesAndDamagedBlobs) {
  auto id = add();
  ASSERT_TRUE(upsert_source_fingerprint(db(), id, {0, {}}));
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM source_fingerprints WHERE typeof(sketch) = 'blob' AND length(sketch) = 0"),
      1);
  EXPECT_EQ(find_similar_source(db(), {0, {}}).value(), std::nullopt);
  // A blob with a trailing partial word: the whole words still count.
  exec(fmt::format(
      "UPDATE source_fingerprints SET runs = 1, sketch = x'0700000000000000AA' WHERE source_id = '{}'", id));
  EXPECT_EQ(find_similar_source(db(), {1, {7}}).value(), id);
  exec(fmt::format("UPDATE source_fingerprints SET runs = -4 WHERE source_id = '{}'", id));
  EXPECT_EQ(find_similar_source(db(), {0, {7}}).value(), std::nullopt);
  EXPECT_DOUBLE_EQ(fingerprint_similarity({0, {1, 2}}, {0, {1, 2}}), 0.0);
  EXPECT_DOUBLE_EQ(fingerprint_similarity({4, {1, 2, 3, 4}}, {4, {1, 2, 3, 4}}), 1.0);
}

// ---- author names ----

TEST(AuthorNames, Initials) {
  for (std::string_view yes : {"JM", "J-M", "VI", "VARNO", "\u00C9M"})
    EXPECT_TRUE(looks_like_initials(yes)) << yes;
  for (std::string_view no : {"J", "J.M.", "Jm", "III", "IV", "JR", "\u00C9"})
    EXPECT_FALSE(looks_like_initials(no)) << no;
}

TEST(AuthorNames, OneNameAsText) {
  struct Case {
    std::string_view text;
    std::optional<Author> name;
  };
  const Case cases[] = {
      {"Kel Varno", Author{"Kel", "Varno"}},
      {"  Varno,   Kel  L. ", Author{"Kel L.", "Varno"}},
      {"Ludwig van der Berg", Author{"Ludwig", "van der Berg"}},
      {"Varno KL", Author{"KL", "Varno"}},
      {"Kel Varno Jr.", Author{"Kel", "Varno Jr."}},
      {"Plato", Author{"", "Plato"}},
      {"\u5C71\u7530 \u592A\u90CE", Author{"\u592A\u90CE", "\u5C71\u7530"}},
      {"\uAE40\uBBFC\uC900", Author{"\uBBFC\uC900", "\uAE40"}},
      {"  ", std::nullopt},
      {"1999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_author_names(c.text), c.name) << c.text;
}

TEST(AuthorNames, JsonLists) {
  auto list = JsonValue::parse(R"([
    {"given":" Kel ","family":" Varno "},
    {"name":"Example Institute"},
    {"given":"Ann","family":"","name":"Ignored"},
    {"given":"Ann Lee"},
    42, "text", null,
    {"given":"   "}
  ])");
  EXPECT_EQ(collect_names(author_names_from_json(list)),
            (std::vector<Author>{{"Kel", "Varno"}, {"", "Example Institute"}, {"Ann", ""}, {"Ann", "Lee"}}));
  EXPECT_TRUE(collect_names(author_names_from_json(JsonValue::array())).empty());
  // Produced on demand: the first name comes before the rest is looked at.
  auto seq = author_names_from_json(list);
  EXPECT_EQ(seq.next(), (Author{"Kel", "Varno"}));
}

TEST(AuthorNames, Pieces) {
  std::vector<std::string> pieces = {" Kel Varno ", ",", "  ", "&", "Ann Lee"};
  EXPECT_EQ(collect_names(author_names_from_pieces(pieces)),
            (std::vector<Author>{{"Kel", "Varno"}, {"Ann", "Lee"}}));
}

// ---- drafts ----

class Drafts : public StoreTest {
 protected:
  void draft(std::string_view id, std::string_view kind, std::string_view updated,
             std::optional<std::string_view> opened, bool trashed = false,
             std::string_view created = "2020-01-01T00:00:00Z") {
    exec(fmt::format(
        "INSERT INTO drafts (id, kind, title, path, created_at, updated_at, opened_at, deleted_at) "
        "VALUES ('{0}', '{1}', 'T {0}', '{2}/{0}', '{3}', '{4}', {5}, {6})",
        id, kind, dir().string(), created, updated, opened ? fmt::format("'{}'", *opened) : "NULL",
        trashed ? "'x'" : "NULL"));
  }
  std::vector<std::string> order() {
    std::vector<std::string> ids;
    auto list = query_drafts(db());
    EXPECT_TRUE(list) << list.error().display();
    if (list)
      for (const auto& d : *list) ids.push_back(d.id);
    return ids;
  }
};

TEST_F(Drafts, MostRecentlyActiveFirst) {
  EXPECT_TRUE(order().empty());
  draft("a", "latex", "2026-03-01T00:00:00Z", "2026-03-09T00:00:00Z");  // opened yesterday
  draft("b", "latex", "2026-03-08T00:00:00Z", std::nullopt);            // changed two days ago
  draft("c", "latex", "2026-03-05T00:00:00Z", std::nullopt);
  draft("d", "latex", "2026-03-05T00:00:00Z", std::nullopt);  // tie with c: greater id first
  draft("e", "latex", "garbage", std::nullopt);
  draft("f", "latex", "also garbage", "nope");
  draft("g", "latex", "2026-03-10T00:00:00Z", std::nullopt, true);
  EXPECT_EQ(order(), (std::vector<std::string>{"a", "b", "d", "c", "f", "e"}));
}

TEST_F(Drafts, MissingFilesAndMilestoneLinks) {
  draft("saved", "docx", "2026-03-02T00:00:00Z", std::nullopt);
  draft("fresh", "docx", "2026-03-01T00:00:00Z", std::nullopt, false, "2026-03-01T00:00:00Z");
  draft("gone", "latex", "2026-03-01T00:00:00Z", std::nullopt, true);
  auto list = query_drafts(db()).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].missing);   // no file at its path
  EXPECT_FALSE(list[1].missing);  // a Word draft never saved is not missing

  EXPECT_TRUE(check_milestone_links(db(), std::nullopt, std::nullopt));
  EXPECT_TRUE(check_milestone_links(db(), "saved", std::nullopt));
  EXPECT_TRUE(
      fails_with(check_milestone_links(db(), "gone", std::nullopt), CoreErrorKind::NotFound, "draft gone"));
  EXPECT_TRUE(
      fails_with(check_milestone_links(db(), std::nullopt, "c1"), CoreErrorKind::NotFound, "course c1"));
  poison();
  EXPECT_TRUE(check_milestone_links(db(), std::nullopt, std::nullopt));
  EXPECT_TRUE(fails_with(query_drafts(db()), CoreErrorKind::Invalid, "database lock poisoned"));
}

}  // namespace
}  // namespace quilo::core::testing
