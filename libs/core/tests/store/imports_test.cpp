// Import accounts, links, folder mappings and the merge of duplicates.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixture.hpp"
#include "quilo/core/store/imports.hpp"
#include "quilo/core/store/organize.hpp"

namespace quilo::core::testing {
namespace {

class Imports : public StoreTest {};

TEST_F(Imports, AccountsAreFoundAgainByProviderAndLocation) {
  auto first =
      ensure_import_account(db(), "zotero_local", "Zotero on this computer", "/home/u/Zotero").value();
  ASSERT_TRUE(set_import_account_watch(db(), first.id, false));
  auto again = ensure_import_account(db(), "zotero_local", "Renamed", "/home/u/Zotero").value();
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.created_at, first.created_at);
  EXPECT_EQ(again.label, "Renamed");
  EXPECT_FALSE(again.watch);
  EXPECT_NE(ensure_import_account(db(), "bib_file", "x", "/home/u/Zotero")->id, first.id);
  EXPECT_NE(ensure_import_account(db(), "zotero_local", "x", "/home/u/zotero")->id, first.id);
  for (std::string_view bad : {"Zotero_local", "unknown_provider", ""})
    EXPECT_TRUE(fails_with(ensure_import_account(db(), bad, "l", "loc"), CoreErrorKind::Invalid,
                           fmt::format("import provider {}", bad)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM import_accounts"), 3);
  exec(fmt::format("UPDATE import_accounts SET created_at = '2020-01-01T00:00:00.000000Z' WHERE id = '{}'",
                   again.id));
  auto all = list_import_accounts(db()).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], get_import_account(db(), first.id).value());  // oldest first
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].created_at, all[i].created_at);
  EXPECT_TRUE(fails_with(get_import_account(db(), "nope"), CoreErrorKind::NotFound, "import account nope"));
  EXPECT_TRUE(fails_with(set_import_account_watch(db(), "nope", true), CoreErrorKind::NotFound,
                         "import account nope"));
}

TEST_F(Imports, SyncResultsKeepTheCursorAndReplaceTheError) {
  auto a = ensure_import_account(db(), "zotero_web", "user", "12345").value();
  ASSERT_TRUE(update_import_account_sync(db(), a.id, "v1", "timed out"));
  ASSERT_TRUE(update_import_account_sync(db(), a.id, std::nullopt, std::nullopt));
  auto back = get_import_account(db(), a.id).value();
  EXPECT_EQ(back.cursor, "v1");
  EXPECT_EQ(back.last_error, std::nullopt);
  EXPECT_TRUE(back.last_sync_at);
  EXPECT_TRUE(update_import_account_sync(db(), "nope", "x", std::nullopt));
}

TEST_F(Imports, LinksAndMappings) {
  auto a = ensure_import_account(db(), "bib_file", "refs.bib", "/home/u/refs.bib").value();
  auto s1 = add(), s2 = add();
  ASSERT_TRUE(upsert_import_link(db(), a.id, "key1", {s1, "v1", "file1"}));
  ASSERT_TRUE(upsert_import_link(db(), a.id, "key1", {s2, std::nullopt, "file2"}));
  EXPECT_EQ(find_import_link(db(), a.id, "key1").value(), (ImportLink{s2, std::nullopt, "file2"}));
  EXPECT_FALSE(upsert_import_link(db(), a.id, "key2", {"ghost", {}, {}}));
  // A link to a trashed source is still found; a purged source takes its links along.
  ASSERT_TRUE(soft_delete_source(db(), s2));
  EXPECT_TRUE(find_import_link(db(), a.id, "key1").value());
  exec(fmt::format("DELETE FROM sources WHERE id = '{}'", s2));
  EXPECT_EQ(find_import_link(db(), a.id, "key1").value(), std::nullopt);

  auto f = insert_folder(db(), "Collection", std::nullopt).value();
  ASSERT_TRUE(upsert_import_folder(db(), a.id, "lib/col", f.id));
  EXPECT_EQ(find_import_folder(db(), a.id, "lib/col").value(), f.id);
  exec(fmt::format("UPDATE folders SET deleted_at = 'x' WHERE id = '{}'", f.id));
  EXPECT_EQ(find_import_folder(db(), a.id, "lib/col").value(), std::nullopt);
  exec(fmt::format("UPDATE folders SET deleted_at = NULL WHERE id = '{}'", f.id));
  EXPECT_EQ(find_import_folder(db(), a.id, "lib/col").value(), f.id);
  EXPECT_FALSE(upsert_import_folder(db(), a.id, "lib/x", "ghost"));
}

TEST_F(Imports, DisconnectingForgetsLinksButKeepsSourcesAndFolders) {
  auto a = ensure_import_account(db(), "bib_file", "refs.bib", "/r.bib").value();
  auto s = add();
  auto f = insert_folder(db(), "C", std::nullopt).value();
  ASSERT_TRUE(upsert_import_link(db(), a.id, "k", {s, {}, {}}));
  ASSERT_TRUE(upsert_import_folder(db(), a.id, "lib", f.id));
  ASSERT_TRUE(upsert_import_link(db(), "file", "k", {s, {}, {}}));
  ASSERT_TRUE(delete_import_account(db(), a.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM import_links"), 1);  // the "file" link is not this account's
  EXPECT_EQ(count("SELECT COUNT(*) FROM import_folders"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 1);
  // An unknown id still loses the links filed under it, and says so.
  EXPECT_TRUE(
      fails_with(delete_import_account(db(), "file"), CoreErrorKind::NotFound, "import account file"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM import_links"), 0);
}

TEST_F(Imports, MergeMovesMembershipsAndLinksThenRemovesTheDuplicate) {
  auto kept = add(), dup = add();
  auto f1 = insert_folder(db(), "Both", std::nullopt).value();
  auto f2 = insert_folder(db(), "OnlyDup", std::nullopt).value();
  auto tag = insert_tag(db(), "t", std::nullopt).value();
  ASSERT_TRUE(file_sources_in_folder(db(), f1.id, {kept, dup}, true));
  ASSERT_TRUE(file_sources_in_folder(db(), f2.id, {dup}, true));
  ASSERT_TRUE(add_tag_to_sources(db(), tag.id, {kept, dup}));
  ASSERT_TRUE(upsert_import_link(db(), "file", "entry", {dup, {}, {}}));
  exec(
      fmt::format("INSERT INTO source_references (source_id, position, raw, cited_source_id) "
                  "VALUES ('{}', 0, 'r', '{}')",
                  kept, dup));
  ASSERT_TRUE(merge_duplicate_source(db(), kept, dup));
  EXPECT_TRUE(fails_with(source_by_id(db(), dup), CoreErrorKind::NotFound, "source " + dup));
  auto s = source_by_id(db(), kept).value();
  EXPECT_EQ(s.folder_ids.size(), 2u);
  EXPECT_EQ(s.tag_ids, std::vector<std::string>{tag.id});
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_folders"), 2);
  EXPECT_EQ(find_import_link(db(), "file", "entry")->value().source_id, kept);
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_references WHERE cited_source_id IS NULL"), 1);
  EXPECT_TRUE(merge_duplicate_source(db(), kept, "already-gone"));
}

TEST_F(Imports, AMergeBlockedByReadingSessionsChangesNothing) {
  auto kept = add(), dup = add();
  auto f = insert_folder(db(), "F", std::nullopt).value();
  ASSERT_TRUE(file_sources_in_folder(db(), f.id, {dup}, true));
  ASSERT_TRUE(upsert_import_link(db(), "file", "e", {dup, {}, {}}));
  exec(fmt::format("INSERT INTO reading_sessions (id, source_id, started_at) VALUES ('r', '{}', 'x')", dup));
  auto r = merge_duplicate_source(db(), kept, dup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::Database);
  EXPECT_EQ(source_by_id(db(), dup)->folder_ids, std::vector<std::string>{f.id});
  EXPECT_TRUE(source_by_id(db(), kept)->folder_ids.empty());
  EXPECT_EQ(find_import_link(db(), "file", "e")->value().source_id, dup);
  // Merging a source into itself would delete it: refused.
  EXPECT_EQ(merge_duplicate_source(db(), kept, kept).error().kind, CoreErrorKind::Invalid);
  EXPECT_TRUE(source_by_id(db(), kept));
}

}  // namespace
}  // namespace quilo::core::testing
