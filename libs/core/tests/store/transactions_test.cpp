// Store calls composed in one transaction, writes that are kept whole or not at all, and
// reads that run beside a writer.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "fixture.hpp"
#include "quilo/core/settings.hpp"
#include "quilo/core/store/details_gaps.hpp"
#include "quilo/core/store/drafts.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/organize.hpp"
#include "quilo/core/store/reading_stats.hpp"

namespace quilo::core::testing {
namespace {

class Transactions : public StoreTest {};

// Success or the error, the value left aside.
template <class T>
[[nodiscard]] Result<void> outcome(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

std::int64_t rows(Conn& c, std::string_view sql) {
  auto n = c.query_value<std::int64_t>(sql);
  EXPECT_TRUE(n) << n.error().display();
  return n ? n->value_or(-1) : -1;
}

TEST_F(Transactions, ADetailsChangeAndItsRelinkingAreKeptTogetherOrNotAtAll) {
  const std::string doi = "10.7/quiet";
  const std::string title = "Quiet Libraries and the People Who Read in Them";
  Metadata details{title, {{"Kel", "Varno"}}, 2021, "Journal of Rooms", doi, {}, {}, ""};
  ImportedMetadata imported{title, {{"Kel", "Varno"}}, 2021, {}, doi, {}, {}, {}};
  SourceFieldUpdate new_doi;
  new_doi.doi = doi;
  SourceFieldUpdate new_title;
  new_title.title = title;
  struct Case {
    std::string name;
    std::function<Result<void>(const Db&, const std::string&)> write;
  };
  std::vector<Case> cases = {
      {"fields with a DOI",
       [&](const Db& db, const std::string& id) { return update_source_fields(db, id, new_doi); }},
      {"fields with a title",
       [&](const Db& db, const std::string& id) { return update_source_fields(db, id, new_title); }},
      {"title",
       [&](const Db& db, const std::string& id) -> Result<void> {
         QUILO_TRY_VOID(set_source_title(db, id, title));
         return {};
       }},
      {"metadata", [&](const Db& db, const std::string& id) { return set_source_metadata(db, id, details); }},
      {"imported",
       [&](const Db& db, const std::string& id) { return apply_imported_metadata(db, id, imported); }},
  };
  auto citing = add("pdf", "The citing paper");
  exec(
      fmt::format("INSERT INTO source_references (source_id, position, raw, doi, title) VALUES "
                  "('{0}', 0, 'r0', '{1}', NULL), ('{0}', 1, 'r1', NULL, '{2}')",
                  citing, doi, title));
  // The second half of each write, pointing those entries at the source, fails.
  exec(
      "CREATE TRIGGER refuse_links BEFORE UPDATE OF cited_source_id ON source_references "
      "BEGIN SELECT RAISE(ABORT, 'relinking refused'); END");
  for (const auto& c : cases) {
    auto id = add("pdf", "Old title");
    auto r = c.write(db(), id);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, CoreErrorKind::Database) << c.name;
    EXPECT_EQ(r.error().text, "relinking refused") << c.name;
    auto m = get_source_metadata(db(), id).value();
    EXPECT_EQ(m.title, "Old title") << c.name;
    EXPECT_EQ(m.doi, std::nullopt) << c.name;
    EXPECT_EQ(m.metadata_status, "pending") << c.name;
    EXPECT_TRUE(m.authors.empty()) << c.name;
  }
  // Without the failure the same write keeps both halves.
  exec("DROP TRIGGER refuse_links");
  auto id = add("pdf", "Old title");
  ASSERT_TRUE(set_source_metadata(db(), id, details));
  EXPECT_EQ(get_source_metadata(db(), id)->title, title);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM source_references WHERE cited_source_id = '{}'", id)), 2);
}

TEST_F(Transactions, StoreCallsComposedInOneWriteCommitTogether) {
  auto folder = insert_folder(db(), "Reading", std::nullopt).value();
  auto tag = insert_tag(db(), "quiet", std::nullopt).value();
  auto r = db().write([&](Tx& tx) -> Result<std::string> {
    QUILO_TRY_VOID(insert_file_source(tx, {"s1", "pdf", "A paper", "sources/s1/a.pdf", "h1", "import"}));
    QUILO_TRY_VOID(file_sources_in_folder(tx, folder.id, {"s1"}, true));
    QUILO_TRY_VOID(add_tag_to_sources(tx, tag.id, {"s1"}));
    // Reads through the transaction see its rows; the reader pool sees only what is committed.
    EXPECT_TRUE(fails_with(source_by_id(db(), "s1"), CoreErrorKind::NotFound, "source s1"));
    auto inside = QUILO_TRY(source_by_id(tx, "s1"));
    return inside.title;
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "A paper");
  auto s = source_by_id(db(), "s1").value();
  EXPECT_EQ(s.folder_ids, std::vector<std::string>{folder.id});
  EXPECT_EQ(s.tag_ids, std::vector<std::string>{tag.id});
}

TEST_F(Transactions, AFailingLastCallLeavesNothingOfTheEarlierOnes) {
  auto folder = insert_folder(db(), "Reading", std::nullopt).value();
  auto r = db().write([&](Tx& tx) -> Result<void> {
    QUILO_TRY_VOID(insert_file_source(tx, {"s1", "pdf", "A paper", "sources/s1/a.pdf", "h1", "import"}));
    QUILO_TRY_VOID(file_sources_in_folder(tx, folder.id, {"s1"}, true));
    return add_tag_to_sources(tx, "no-such-tag", {"s1"});
  });
  EXPECT_TRUE(fails_with(r, CoreErrorKind::NotFound, "tag no-such-tag"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_folders"), 0);
}

TEST_F(Transactions, AFailedCallInsideATransactionUndoesOnlyItsOwnRows) {
  auto a = add(), b = add();
  auto kept = insert_folder(db(), "Kept", std::nullopt).value();
  auto other = insert_folder(db(), "Other", std::nullopt).value();
  ASSERT_TRUE(file_sources_in_folder(db(), kept.id, {a}, true));
  auto r = db().write([&](Tx& tx) -> Result<void> {
    QUILO_TRY_VOID(set_source_kind(tx, a, "web"));
    // Each fails part-way, after changing the rows of the first id.
    EXPECT_TRUE(fails_with(update_read_override(tx, {b, "missing"}, ReadOverride::Read),
                           CoreErrorKind::NotFound, "source missing"));
    EXPECT_TRUE(fails_with(file_sources_in_folder(tx, other.id, {a, "missing"}, false),
                           CoreErrorKind::NotFound, "source missing"));
    EXPECT_EQ(rows(tx, "SELECT COUNT(*) FROM sources WHERE read_override IS NOT NULL"), 0);
    return set_source_section(tx, b, "mine");
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(source_by_id(db(), a)->kind, "web");
  EXPECT_EQ(source_by_id(db(), a)->folder_ids, std::vector<std::string>{kept.id});
  EXPECT_EQ(source_by_id(db(), b)->section, "mine");
  EXPECT_EQ(source_by_id(db(), b)->read_override, std::nullopt);
}

TEST_F(Transactions, ReadsDoNotWaitForAHeldWriter) {
  auto id = add();
  auto folder = insert_folder(db(), "Reading", std::nullopt).value();
  auto tag = insert_tag(db(), "quiet", std::nullopt).value();
  ASSERT_TRUE(file_sources_in_folder(db(), folder.id, {id}, true));
  ASSERT_TRUE(add_tag_to_sources(db(), tag.id, {id}));
  ASSERT_TRUE(put_setting(db(), "reading_goal", "3"));

  auto held = db().writer();  // another writer is in the middle of its work
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->exec("BEGIN; UPDATE sources SET title = 'uncommitted'"));
  std::vector<std::pair<std::string, std::function<Result<void>()>>> reads = {
      {"source",
       [&]() -> Result<void> {
         auto s = QUILO_TRY(source_by_id(db(), id));
         EXPECT_EQ(s.title, "A paper");  // the committed title
         EXPECT_EQ(s.folder_ids.size(), 1u);
         return {};
       }},
      {"metadata", [&]() -> Result<void> { return outcome(get_source_metadata(db(), id)); }},
      {"doi", [&]() -> Result<void> { return outcome(find_source_by_doi(db(), "10.1/x")); }},
      {"file", [&]() -> Result<void> { return outcome(source_file_path(db(), id)); }},
      {"folders", [&]() -> Result<void> { return outcome(query_folders(db())); }},
      {"tags", [&]() -> Result<void> { return outcome(query_tags(db())); }},
      {"folder scope",
       [&]() -> Result<void> {
         EXPECT_EQ(QUILO_TRY(scope_source_ids(db(), scope::Folder{folder.id})).size(), 1u);
         return {};
       }},
      {"tag scope",
       [&]() -> Result<void> {
         EXPECT_EQ(QUILO_TRY(scope_source_ids(db(), scope::Tag{tag.id})).size(), 1u);
         return {};
       }},
      {"chunks", [&]() -> Result<void> { return outcome(load_chunks(db(), id)); }},
      {"drafts", [&]() -> Result<void> { return outcome(query_drafts(db())); }},
      {"goal",
       [&]() -> Result<void> {
         EXPECT_EQ(QUILO_TRY(get_reading_goal(db())), 3);
         return {};
       }},
  };
  auto done = std::async(std::launch::async, [&] {
    for (const auto& [name, read] : reads) {
      auto r = read();
      EXPECT_TRUE(r) << name << ": " << r.error().display();
    }
  });
  // Reads that waited for the writer would still be waiting when the time is up.
  bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  (void)(*held)->exec("ROLLBACK");
  { auto release = std::move(*held); }
  done.get();
  EXPECT_TRUE(finished) << "the reads waited for the held writer";
}

TEST_F(Transactions, APoisonedLockFailsWritesAndWriterReadsWithItsTextButNotThePoolLists) {
  auto id = add();
  auto folder = insert_folder(db(), "Reading", std::nullopt).value();
  poison();
  bool ran = false;
  auto w = db().write([&](Tx&) -> Result<void> {
    ran = true;
    return {};
  });
  EXPECT_TRUE(fails_with(w, CoreErrorKind::Invalid, "database lock poisoned"));
  EXPECT_FALSE(ran);
  EXPECT_EQ(w.error().display(), "invalid input: database lock poisoned");
  std::vector<std::pair<std::string, std::function<Result<void>()>>> refused = {
      {"metadata", [&]() -> Result<void> { return outcome(get_source_metadata(db(), id)); }},
      {"folders", [&]() -> Result<void> { return outcome(query_folders(db())); }},
      {"folder scope",
       [&]() -> Result<void> { return outcome(scope_source_ids(db(), scope::Folder{folder.id})); }},
      {"chunks", [&]() -> Result<void> { return outcome(load_chunks(db(), id)); }},
      {"setting", [&]() -> Result<void> { return outcome(get_setting(db(), "reading_goal")); }},
      {"read", [&]() { return db().read([&](Conn&) -> Result<void> { return {}; }); }},
  };
  for (const auto& [name, op] : refused)
    EXPECT_TRUE(fails_with(op(), CoreErrorKind::Invalid, "database lock poisoned")) << name;
  // The lists that read on the pool answer as before.
  EXPECT_EQ(scope_source_ids(db(), scope::Library{})->size(), 1u);
  EXPECT_TRUE(list_linked_sources(db()));
  EXPECT_TRUE(details_gap_candidates(db()));
}

}  // namespace
}  // namespace quilo::core::testing
