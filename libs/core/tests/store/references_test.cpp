// Reference lists, their links to library sources, and duplicate notes.

#include "quilo/core/store/references.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixture.hpp"
#include "quilo/core/settings.hpp"

namespace quilo::core::testing {
namespace {

class References : public StoreTest {
 protected:
  [[nodiscard]] std::optional<std::string> dup(std::string_view self, std::string_view column,
                                               std::string_view value) {
    auto r = find_duplicate_source(db(), self, column, value);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::optional<std::string>("failed");
  }
  static SourceReference entry(std::string raw, std::optional<std::string> doi = {},
                               std::optional<std::string> title = {}) {
    SourceReference r;
    r.raw = std::move(raw);
    r.doi = std::move(doi);
    r.title = std::move(title);
    return r;
  }
};

TEST_F(References, ReplaceStoresTheWholeListInOrderAndReplacesTheOldOne) {
  auto id = add();
  SourceReference full = entry("Smith, J. (2019). Cats.", "10.1/x", "Cats and their ways");
  full.label = "1";
  full.authors = "Smith, J";
  full.year = 2019;
  full.page = 7;
  full.position = 99;  // positions come from the order
  ASSERT_EQ(replace_source_references(db(), id, {full, entry("second entry")}).value_or(0), 2u);
  auto stored = load_source_references(db(), id);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  full.source_id = id;
  full.position = 0;
  EXPECT_EQ((*stored)[0], full);
  EXPECT_EQ((*stored)[1].position, 1);
  EXPECT_EQ((*stored)[1].label, std::nullopt);
  ASSERT_EQ(replace_source_references(db(), id, {}).value_or(9), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_references"), 0);
}

TEST_F(References, AFailedReplaceKeepsTheStoredList) {
  auto id = add();
  ASSERT_TRUE(replace_source_references(db(), id, {entry("old one"), entry("old two")}));
  EXPECT_TRUE(fails_with(replace_source_references(db(), "missing", {entry("x")}), CoreErrorKind::NotFound,
                         "source missing"));
  poison();
  EXPECT_TRUE(fails_with(replace_source_references(db(), id, {entry("new")}), CoreErrorKind::Invalid,
                         "database lock poisoned"));
  auto kept = db().with_reader([](sql::Connection& c) {
    return c.query_value<std::int64_t>("SELECT COUNT(*) FROM source_references WHERE raw LIKE 'old%'");
  });
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::optional<std::int64_t>(2));
}

TEST_F(References, EntriesLinkByDoiFirstThenByTitleNeverToTheirOwnSource) {
  auto self = add("pdf", "Learning to rank with many examples at once");
  auto by_doi = add("pdf", "Something else entirely");
  auto by_title = add("pdf", "Learning to Rank with Many Examples at Once");
  auto trashed = add("pdf", "Counting sheep in the dark of the night");
  exec(fmt::format("UPDATE sources SET doi = '10.1/ABC' WHERE id = '{}'", by_doi));
  exec(fmt::format("UPDATE sources SET doi = '10.1/self' WHERE id = '{}'", self));
  exec(fmt::format("UPDATE sources SET deleted_at = '2026-01-01T00:00:00.000000Z' WHERE id = '{}'", trashed));
  std::vector<SourceReference> entries = {
      entry("a", "10.1/abc", "Learning to rank with many examples at once"),
      entry("b", std::nullopt, "Learning to rank, with many examples at once!"),
      entry("c", "10.1/self", "short"),
      entry("d", std::nullopt, "Counting sheep in the dark of the night"),
  };
  entries[2].cited_source_id = "stale";
  ASSERT_TRUE(resolve_cited_sources(db(), self, entries));
  EXPECT_EQ(entries[0].cited_source_id, by_doi);
  EXPECT_EQ(entries[1].cited_source_id, by_title);
  EXPECT_EQ(entries[2].cited_source_id, std::nullopt);
  EXPECT_EQ(entries[3].cited_source_id, std::nullopt);
}

TEST_F(References, LibraryPassQueriesFindWhatIsMissing) {
  auto with_segments = add(), parsed = add(), bare = add();
  for (const auto& id : {with_segments, parsed})
    exec(fmt::format("INSERT INTO source_segments (source_id, seq, kind, text) VALUES ('{}', 0, 'page', 't')",
                     id));
  ASSERT_TRUE(replace_source_references(db(), parsed, {entry("x")}));
  auto missing = db().read([](Conn& c) { return sources_without_references(c); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::vector<std::string>{with_segments});
  (void)bare;
}

TEST_F(References, DuplicatesPreferALiveSourceAndIgnoreCase) {
  auto self = add(), trashed = add(), live = add();
  exec(
      fmt::format("UPDATE sources SET doi = '10.1/x', arxiv_id = '2101.00001', deleted_at = "
                  "'2026-01-01T00:00:00.000000Z' WHERE id = '{}'",
                  trashed));
  exec(fmt::format("UPDATE sources SET arxiv_id = '2101.00001' WHERE id = '{}'", live));
  EXPECT_EQ(dup(self, "arxiv_id", "2101.00001"), std::optional<std::string>(live));
  EXPECT_EQ(dup(self, "doi", "10.1/X"), std::optional<std::string>(trashed));
  EXPECT_EQ(dup(trashed, "doi", "10.1/x"), std::optional<std::string>());
  // A column name other than the two is read as the arXiv column, never put into the query.
  EXPECT_EQ(dup(self, "title; DROP TABLE sources", "2101.00001"), std::optional<std::string>(live));
}

TEST_F(References, DuplicateNotesAreOnePerSourceInKeyOrder) {
  ASSERT_TRUE(record_duplicate(db(), "b", "a", "doi", "10.1/x"));
  ASSERT_TRUE(record_duplicate(db(), "a", "c", "arxiv_id", "2101.00001"));
  ASSERT_TRUE(record_duplicate(db(), "b", "c", "arxiv_id", "2101.00002"));
  exec("INSERT INTO settings (key, value_json) VALUES ('identity_duplicate:z', '\"not a note\"')");
  exec("INSERT INTO settings (key, value_json) VALUES ('identity_duplicatf', '{}')");
  auto notes = read_metadata_settings(db());
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 2u);
  EXPECT_EQ((*notes)[0].source_id, "a");
  EXPECT_EQ((*notes)[1].duplicate_of, "c");
  EXPECT_EQ((*notes)[1].value, "2101.00002");
  auto stored = value<std::string>("SELECT value_json FROM settings WHERE key = 'identity_duplicate:a'");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(
      stored->starts_with(R"({"source_id":"a","duplicate_of":"c","by":"arxiv_id","value":"2101.00001",)"))
      << *stored;
  EXPECT_TRUE(stored->ends_with("Z\"}")) << *stored;
}

}  // namespace
}  // namespace quilo::core::testing
