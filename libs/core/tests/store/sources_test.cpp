// The writers and lookups of source rows, where their files are, and the trash.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "fixture.hpp"
#include "quilo/core/store/organize.hpp"

namespace quilo::core::testing {
namespace {

class Sources : public StoreTest {};

TEST_F(Sources, DuplicateFileIsAConflictNamingTheHashAndAddsNoRow) {
  ASSERT_TRUE(insert_file_source(db(), {"a", "pdf", "A", "sources/a/a.pdf", "h1", "import"}));
  auto r = insert_file_source(db(), {"b", "pdf", "B", "sources/b/b.pdf", "h1", "watch"});
  EXPECT_TRUE(fails_with(r, CoreErrorKind::Conflict, "source with hash h1"));
  EXPECT_EQ(r.error().display(), "already exists: source with hash h1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 1);
  // The caller finds the row that is already there by its hash.
  auto existing = find_source_by(db(), "s.file_hash", "h1");
  ASSERT_TRUE(existing && *existing);
  EXPECT_EQ((*existing)->id, "a");
}

TEST_F(Sources, StorageColumnsFollowTheLink) {
  ASSERT_TRUE(insert_file_source(db(), {"a", "pdf", "A", "sources/a/a.pdf", "h1", "import"}));
  // A path whose bytes are not UTF-8 is stored with U+FFFD in their place.
  FileLink link{std::filesystem::path("/home/u/Papers/r\xE9sum\xE9.pdf"), 123456789012ull};
  ASSERT_TRUE(insert_file_source(db(), {"b", "pdf", "B", "sources/b/b.pdf", "h2", "link"}, link));
  EXPECT_EQ(value<std::string>("SELECT storage_mode FROM sources WHERE id = 'a'"), "copy");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE id = 'a' AND link_path IS NULL AND link_size IS NULL"),
            1);
  EXPECT_EQ(value<std::string>("SELECT storage_mode FROM sources WHERE id = 'b'"), "link");
  EXPECT_EQ(value<std::string>("SELECT link_path FROM sources WHERE id = 'b'"),
            "/home/u/Papers/r\uFFFDsum\uFFFD.pdf");
  EXPECT_EQ(value<std::int64_t>("SELECT link_size FROM sources WHERE id = 'b'"), 123456789012);
  auto added = value<std::string>("SELECT added_at FROM sources WHERE id = 'a'").value_or("");
  EXPECT_EQ(added.size(), 27u) << added;  // 2025-11-22T10:11:12.123456Z
  EXPECT_EQ(added.back(), 'Z');
}

TEST_F(Sources, UpdateFieldsKeepsAbsentColumnsAndReportsMissingRows) {
  auto id = add();
  SourceFieldUpdate u;
  u.venue = "Venue";
  u.year = 2020;
  ASSERT_TRUE(update_source_fields(db(), id, u));
  // Nothing present: the row still counts as changed, and nothing can be cleared.
  ASSERT_TRUE(update_source_fields(db(), id, SourceFieldUpdate{}));
  EXPECT_EQ(value<std::string>("SELECT venue FROM sources"), "Venue");
  EXPECT_EQ(value<std::int64_t>("SELECT year FROM sources"), 2020);
  EXPECT_TRUE(fails_with(update_source_fields(db(), "nope", u), CoreErrorKind::NotFound, "source nope"));
}

TEST_F(Sources, DoiClashesAreConflictsAndLeaveTheRow) {
  auto a = add(), b = add();
  SourceFieldUpdate u;
  u.doi = "10.1/x";
  ASSERT_TRUE(update_source_fields(db(), a, u));
  u.title = "Changed";
  EXPECT_TRUE(
      fails_with(update_source_fields(db(), b, u), CoreErrorKind::Conflict, "another source has DOI 10.1/x"));
  EXPECT_EQ(value<std::string>(fmt::format("SELECT title FROM sources WHERE id = '{}'", b)), "A paper");

  Metadata m{"T", {}, {}, {}, "10.1/x", {}, {}, "matched"};
  EXPECT_TRUE(
      fails_with(set_source_metadata(db(), b, m), CoreErrorKind::Conflict, "another source has DOI 10.1/x"));
}

TEST_F(Sources, SetMetadataOverwritesEveryDetailAndMarksItManual) {
  auto id = add();
  SourceFieldUpdate u;
  u.doi = "10.1/x";
  u.venue = "V";
  ASSERT_TRUE(update_source_fields(db(), id, u));
  Metadata m{"New title", {{"Kel", "Varno"}, {"", "Example Institute"}}, 1999, {}, {}, {}, {}, "pending"};
  ASSERT_TRUE(set_source_metadata(db(), id, m));
  auto back = get_source_metadata(db(), id).value();
  EXPECT_EQ(back.title, "New title");
  EXPECT_EQ(back.authors, m.authors);
  EXPECT_FALSE(back.doi);
  EXPECT_FALSE(back.venue);
  EXPECT_EQ(back.metadata_status, "manual");
  EXPECT_EQ(value<std::string>("SELECT authors_json FROM sources"),
            R"([{"given":"Kel","family":"Varno"},{"given":"","family":"Example Institute"}])");
  EXPECT_TRUE(fails_with(set_source_metadata(db(), "nope", m), CoreErrorKind::NotFound, "source nope"));
}

TEST_F(Sources, UnreadableAuthorsReadAsNone) {
  auto id = add();
  for (std::string_view stored : {"not json", "{}", "[1]", "[{\"given\":\"A\"}] trailing"}) {
    exec(fmt::format("UPDATE sources SET authors_json = '{}'", stored));
    EXPECT_TRUE(get_source_metadata(db(), id)->authors.empty()) << stored;
  }
  // A missing key reads as empty text.
  exec(R"(UPDATE sources SET authors_json = '[{"family":"Varno"}]')");
  EXPECT_EQ(get_source_metadata(db(), id)->authors, (std::vector<Author>{{"", "Varno"}}));
  EXPECT_TRUE(fails_with(get_source_metadata(db(), "nope"), CoreErrorKind::NotFound, "source nope"));
}

TEST_F(Sources, TitlesAreCleanedAndRequired) {
  auto id = add();
  auto s = set_source_title(db(), id, "  A \t title\n with\u00A0runs  ");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->title, "A title with runs");
  // The check comes before the lock: an empty title fails the same on a poisoned lock.
  poison();
  EXPECT_TRUE(
      fails_with(set_source_title(db(), id, " \t\r\n\u3000"), CoreErrorKind::Invalid, "a title is required"));
}

TEST_F(Sources, SectionSetsOwnWorkOnlyForMine) {
  auto id = add();
  for (auto [section, own] : {std::pair{"mine", 1}, {"Mine", 0}, {"paper", 0}}) {
    ASSERT_TRUE(set_source_section(db(), id, section));
    EXPECT_EQ(value<std::int64_t>("SELECT is_own_work FROM sources"), own) << section;
  }
  EXPECT_TRUE(fails_with(set_source_section(db(), "nope", "mine"), CoreErrorKind::NotFound, "source nope"));
  EXPECT_TRUE(fails_with(set_source_kind(db(), "nope", "web"), CoreErrorKind::NotFound, "source nope"));
  EXPECT_TRUE(fails_with(set_index_status(db(), "nope", IndexStatus::Failed), CoreErrorKind::NotFound,
                         "source nope"));
  // The language write does not look at the changed rows.
  EXPECT_TRUE(set_source_language(db(), "nope", "de"));
}

TEST_F(Sources, IndexStatusClearsAnEarlierError) {
  auto id = add();
  ASSERT_TRUE(set_index_status(db(), id, IndexStatus::Failed, "tokenizer broke"));
  EXPECT_EQ(source_by_id(db(), id)->error, "tokenizer broke");
  ASSERT_TRUE(set_index_status(db(), id, IndexStatus::Pending));
  auto s = source_by_id(db(), id).value();
  EXPECT_EQ(s.index_status, "pending");
  EXPECT_FALSE(s.error);
}

TEST_F(Sources, ReadOverrideIsAllOrNothing) {
  auto a = add(), b = add();
  auto r = update_read_override(db(), {a, "missing", b}, ReadOverride::Read);
  EXPECT_TRUE(fails_with(r, CoreErrorKind::NotFound, "source missing"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE read_override IS NOT NULL"), 0);
  ASSERT_TRUE(update_read_override(db(), {a, b}, ReadOverride::Unread));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE read_override = 'unread'"), 2);
  ASSERT_TRUE(update_read_override(db(), {a}, std::nullopt));
  EXPECT_EQ(source_by_id(db(), a)->read_override, std::nullopt);
  EXPECT_TRUE(update_read_override(db(), {}, ReadOverride::Read));
}

TEST_F(Sources, DoiLookupIgnoresCaseAndTheTrash) {
  auto a = add(), b = add();
  exec(fmt::format("UPDATE sources SET doi = '10.5555/ABC' WHERE id = '{}'", a));
  exec(fmt::format("UPDATE sources SET doi = '10.5555/gone' WHERE id = '{}'", b));
  ASSERT_TRUE(soft_delete_source(db(), b));
  EXPECT_EQ(find_source_by_doi(db(), "10.5555/abc").value(), a);
  EXPECT_EQ(find_source_by_doi(db(), "10.5555/gone").value(), std::nullopt);
  EXPECT_EQ(find_source_by_doi(db(), " 10.5555/abc").value(), std::nullopt);
}

TEST_F(Sources, ImportedDetailsKeepAClashingDoiAndAStoredUrl) {
  auto a = add(), b = add();
  exec(fmt::format("UPDATE sources SET doi = '10.1/TAKEN' WHERE id = '{}'", a));
  ASSERT_TRUE(soft_delete_source(db(), a));  // trashed rows still hold their DOI
  exec(
      fmt::format("UPDATE sources SET url = 'https://kept.example', doi = '10.1/mine', abstract = 'old' "
                  "WHERE id = '{}'",
                  b));
  ImportedMetadata m{"Imported",   {{"A", "B"}}, 2001, {},
                     "10.1/taken", "2101.00001", {},   "https://new.example"};
  ASSERT_TRUE(apply_imported_metadata(db(), b, m));
  auto meta = get_source_metadata(db(), b).value();
  EXPECT_EQ(meta.title, "Imported");
  EXPECT_EQ(meta.doi, "10.1/mine");
  EXPECT_EQ(meta.arxiv_id, "2101.00001");
  EXPECT_EQ(meta.abstract, "old");
  EXPECT_EQ(meta.metadata_status, "manual");
  EXPECT_EQ(value<std::string>(fmt::format("SELECT url FROM sources WHERE id = '{}'", b)),
            "https://kept.example");
  // Without a clash the DOI is taken.
  m.doi = "10.1/free";
  ASSERT_TRUE(apply_imported_metadata(db(), b, m));
  EXPECT_EQ(get_source_metadata(db(), b)->doi, "10.1/free");
  EXPECT_TRUE(fails_with(apply_imported_metadata(db(), "nope", m), CoreErrorKind::NotFound, "source nope"));
}

TEST_F(Sources, ReadingPositionsRefuseNegativeValues) {
  auto id = add();
  auto bad = save_source_position(db(), id, {-1, {}, {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, CoreErrorKind::Invalid);
  EXPECT_TRUE(bad.error().text.starts_with("reading position Position")) << bad.error().text;
  EXPECT_FALSE(save_source_position(db(), id, {{}, -5, {}}));
  ASSERT_TRUE(save_source_position(db(), id, {0, {}, "intro"}));
  EXPECT_EQ(value<std::string>("SELECT last_position_json FROM sources"),
            R"({"page":0,"ms":null,"anchor":"intro"})");
  EXPECT_TRUE(
      fails_with(save_source_position(db(), "nope", {1, {}, {}}), CoreErrorKind::NotFound, "source nope"));
}

TEST_F(Sources, TitleAndDoiChangesLinkOtherSourcesReferences) {
  auto citing = add(), cited = add();
  exec(
      fmt::format("INSERT INTO source_references (source_id, position, raw, doi, title) VALUES "
                  "('{0}', 0, 'r0', '10.7/abc', NULL), "
                  "('{0}', 1, 'r1', NULL, 'Quiet Libraries and the People Who Read in Them'), "
                  "('{0}', 2, 'r2', NULL, 'Something else entirely, not this paper at all')",
                  citing));
  SourceFieldUpdate u;
  u.doi = "10.7/ABC";
  ASSERT_TRUE(update_source_fields(db(), cited, u));
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM source_references WHERE cited_source_id = '{}'", cited)),
            1);
  ASSERT_TRUE(set_source_title(db(), cited, "Quiet libraries and the people who read in them."));
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM source_references WHERE cited_source_id = '{}'", cited)),
            2);
}

TEST_F(Sources, LookupColumnsAreLimitedToTheThreeKeys) {
  EXPECT_FALSE(find_source_by(db(), "s.id = s.id OR 1", "x"));
  EXPECT_TRUE(find_source_by(db(), "s.url_key", "youtube:x").value() == std::nullopt);
}

TEST_F(Sources, FolderIdsOfASourceLeaveOutTrashedFolders) {
  auto id = add();
  exec(
      "INSERT INTO folders (id, name, position, created_at) VALUES ('f1', 'A', 0, 'x'), ('f2', 'B', 1, 'x')");
  exec(fmt::format("INSERT INTO source_folders VALUES ('{0}', 'f1'), ('{0}', 'f2')", id));
  exec("UPDATE folders SET deleted_at = 'x' WHERE id = 'f2'");
  EXPECT_EQ(source_by_id(db(), id)->folder_ids, std::vector<std::string>{"f1"});
}

TEST_F(Sources, ReadingTotalComesFromTheSessions) {
  auto id = add();
  exec(
      fmt::format("INSERT INTO reading_sessions (id, source_id, started_at, active_seconds) VALUES "
                  "('r1', '{0}', '2025-01-01T00:00:00Z', 120), ('r2', '{0}', '2025-01-02T00:00:00Z', 30)",
                  id));
  EXPECT_EQ(source_by_id(db(), id)->total_active_seconds, 150);
}

// ---- files and trash ----

TEST_F(Sources, FilePathsByStorage) {
  auto copy = add(), linked = add(), code = add("code"), reference = add("reference");
  exec(fmt::format(
      "UPDATE sources SET link_path = '/nowhere/paper.pdf', storage_mode = 'link' WHERE id = '{}'", linked));
  exec(fmt::format("UPDATE sources SET file_path = '/home/u/code/project' WHERE id = '{}'", code));
  exec(fmt::format("UPDATE sources SET file_path = NULL WHERE id = '{}'", reference));
  EXPECT_EQ(source_file_path(db(), copy).value(), dir() / ("sources/" + copy + "/paper.pdf"));
  EXPECT_EQ(source_file_path(db(), linked).value(), std::filesystem::path("/nowhere/paper.pdf"));
  EXPECT_EQ(source_file_path(db(), code).value(), std::filesystem::path("/home/u/code/project"));
  EXPECT_EQ(source_file_path(db(), reference).value(), std::nullopt);
  EXPECT_TRUE(fails_with(source_file_path(db(), "nope"), CoreErrorKind::NotFound, "source nope"));
}

TEST_F(Sources, ARelativeFilePathMayNotLeaveTheDataFolder) {
  auto id = add();
  for (std::string_view path :
       {"sources/../../../etc/passwd", "../elsewhere/paper.pdf", "sources/a/../../.."}) {
    exec(fmt::format("UPDATE sources SET file_path = '{}' WHERE id = '{}'", path, id));
    auto r = source_file_path(db(), id);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, CoreErrorKind::Invalid) << path;
  }
  // Climbing back down inside the folder is still inside it.
  exec(fmt::format("UPDATE sources SET file_path = 'sources/a/../b/paper.pdf' WHERE id = '{}'", id));
  EXPECT_EQ(source_file_path(db(), id).value(), dir() / "sources/a/../b/paper.pdf");
}

TEST_F(Sources, CopiesStayReachableWhenTheUserKeepsThemOnAnotherDisk) {
  // The user moved the stored copies elsewhere and left a symbolic link in their place.
  auto elsewhere = dir().parent_path() / (dir().filename().string() + ".elsewhere");
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, dir() / "sources");
  auto id = add();
  auto r = source_file_path(db(), id);
  std::filesystem::remove_all(elsewhere);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, dir() / ("sources/" + id + "/paper.pdf"));
}

TEST_F(Sources, StorageModeAndHashes) {
  auto a = add(), b = add();
  ASSERT_TRUE(set_storage_mode(db(), a, FileLink{"/home/u/a.pdf", 10}));
  ASSERT_TRUE(set_storage_mode(db(), a, std::nullopt));
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM sources WHERE id = '{}' AND storage_mode = 'copy' "
                              "AND link_path IS NULL AND link_size IS NULL",
                              a)),
            1);
  EXPECT_TRUE(
      fails_with(set_storage_mode(db(), "nope", std::nullopt), CoreErrorKind::NotFound, "source nope"));

  EXPECT_TRUE(fails_with(set_source_file_hash(db(), a, "hash-" + b), CoreErrorKind::Conflict,
                         "source with hash hash-" + b));
  EXPECT_EQ(value<std::string>(fmt::format("SELECT file_hash FROM sources WHERE id = '{}'", a)), "hash-" + a);
  EXPECT_TRUE(fails_with(set_source_file_hash(db(), "nope", "x"), CoreErrorKind::NotFound, "source nope"));

  ASSERT_TRUE(set_source_pdf_hash(db(), a, "first"));
  ASSERT_TRUE(set_source_pdf_hash(db(), a, "second"));
  EXPECT_EQ(value<std::string>(fmt::format("SELECT pdf_hash FROM sources WHERE id = '{}'", a)), "first");
  exec("UPDATE sources SET pdf_hash = ''");
  ASSERT_TRUE(set_source_pdf_hash(db(), a, "third"));
  EXPECT_EQ(value<std::string>(fmt::format("SELECT pdf_hash FROM sources WHERE id = '{}'", a)), "third");
  EXPECT_TRUE(set_source_pdf_hash(db(), "nope", "x"));
}

TEST_F(Sources, CopiedAndLinkedLists) {
  auto keep = add(), trashed = add(), linked = add(), outside = add(), no_hash = add(), upper = add();
  ASSERT_TRUE(soft_delete_source(db(), trashed));
  exec(fmt::format("UPDATE sources SET link_path = '/x/l.pdf', link_size = -5 WHERE id = '{}'", linked));
  exec(fmt::format("UPDATE sources SET file_path = 'elsewhere/x.pdf' WHERE id = '{}'", outside));
  exec(fmt::format("UPDATE sources SET file_hash = '' WHERE id = '{}'", no_hash));
  exec(fmt::format("UPDATE sources SET file_path = 'SOURCES/x.pdf' WHERE id = '{}'", upper));
  auto copied = list_copied_sources(db()).value();
  std::vector<std::string> ids;
  for (const auto& c : copied) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{keep, upper}));  // the LIKE prefix ignores ASCII case

  exec(fmt::format("UPDATE sources SET link_path = '/x/o.pdf' WHERE id = '{}'", outside));
  auto links = list_linked_sources(db()).value();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].id, linked);
  EXPECT_EQ(links[0].link_size, 0u);
  EXPECT_EQ(links[0].link_path, std::filesystem::path("/x/l.pdf"));
  EXPECT_EQ(links[1].link_size, std::nullopt);
  // Reader connections go back to the pool, at most two idle.
  EXPECT_LE(db().idle_readers(), 2u);
}

TEST_F(Sources, TrashTwiceAndRestoreTwice) {
  auto id = add();
  ASSERT_TRUE(soft_delete_source(db(), id));
  auto stamp = value<std::string>("SELECT deleted_at FROM sources");
  EXPECT_TRUE(fails_with(soft_delete_source(db(), id), CoreErrorKind::NotFound, "source " + id));
  EXPECT_EQ(value<std::string>("SELECT deleted_at FROM sources"), stamp);
  EXPECT_TRUE(restore_source(db(), id).value());
  EXPECT_FALSE(restore_source(db(), id).value());
  EXPECT_FALSE(restore_source(db(), "nope").value());
  EXPECT_TRUE(fails_with(soft_delete_source(db(), "nope"), CoreErrorKind::NotFound, "source nope"));
}

TEST_F(Sources, APoisonedLockFailsEveryWriterAndChangesNothing) {
  auto id = add();
  poison();
  std::vector<std::pair<std::string, std::function<Result<void>()>>> ops = {
      {"insert",
       [&] {
         return insert_file_source(db(), {"z", "pdf", "Z", "sources/z/z.pdf", "hz", "import"});
       }},
      {"update", [&] { return update_source_fields(db(), id, SourceFieldUpdate{}); }},
      {"status", [&] { return set_index_status(db(), id, IndexStatus::Ready); }},
      {"language", [&] { return set_source_language(db(), id, "en"); }},
      {"section", [&] { return set_source_section(db(), id, "mine"); }},
      {"override", [&] { return update_read_override(db(), {id}, ReadOverride::Read); }},
      {"position",
       [&] {
         return save_source_position(db(), id, {1, {}, {}});
       }},
      {"trash", [&] { return soft_delete_source(db(), id); }},
      {"storage", [&] { return set_storage_mode(db(), id, std::nullopt); }},
      {"lookup",
       [&]() -> Result<void> {
         QUILO_TRY_VOID(source_by_id(db(), id));
         return {};
       }},
      {"copied",
       [&]() -> Result<void> {
         QUILO_TRY_VOID(source_file_path(db(), id));
         return {};
       }},
  };
  for (const auto& [name, op] : ops)
    EXPECT_TRUE(fails_with(op(), CoreErrorKind::Invalid, "database lock poisoned")) << name;
  // The lists read on the reader pool and still work.
  EXPECT_TRUE(list_copied_sources(db()));
  auto opened = Db::open(dir());  // a fresh handle sees the untouched row
  ASSERT_TRUE(opened);
  auto s = source_by_id(*opened, id).value();
  EXPECT_EQ(s.index_status, "pending");
  EXPECT_FALSE(s.section);
}

TEST_F(Sources, ReadOnlyListsRunBesideAHeldWriter) {
  auto id = add();
  auto held = db().writer();  // another writer is in the middle of its work
  ASSERT_TRUE(held);
  auto copied = list_copied_sources(db());
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(copied->size(), 1u);
  EXPECT_TRUE(list_linked_sources(db()));
  EXPECT_EQ(scope_source_ids(db(), scope::Library{})->size(), 1u);
  (void)id;
}

TEST_F(Sources, LibraryListsLiveSourcesNewestFirstWithReadingAndMemberships) {
  ASSERT_TRUE(insert_file_source(db(), {"01", "pdf", "Paper", "sources/01/a.pdf", "h1", "import"}));
  ASSERT_TRUE(insert_file_source(db(), {"02", "web", "Page", "sources/02/a.html", "h2", "import"}));
  ASSERT_TRUE(insert_file_source(db(), {"03", "draft", "Mine", "sources/03/a.docx", "h3", "draft"}));
  ASSERT_TRUE(insert_file_source(db(), {"04", "code", "Repo", "/src/repo", "h4", "code"}));
  ASSERT_TRUE(insert_file_source(db(), {"05", "pdf", "Binned", "sources/05/a.pdf", "h5", "import"}));
  ASSERT_TRUE(soft_delete_source(db(), "05"));
  auto folder = insert_folder(db(), "Reading", std::nullopt);
  auto gone = insert_folder(db(), "Old", std::nullopt);
  auto tag = insert_tag(db(), "later", std::nullopt);
  ASSERT_TRUE(folder && gone && tag);
  ASSERT_TRUE(file_sources_in_folder(db(), folder->id, {"01", "02"}, true));
  ASSERT_TRUE(file_sources_in_folder(db(), gone->id, {"01"}, true));
  ASSERT_TRUE(soft_delete_folder(db(), gone->id));
  ASSERT_TRUE(add_tag_to_sources(db(), tag->id, {"02"}));
  exec(
      "INSERT INTO reading_sessions (id, source_id, started_at, active_seconds) VALUES "
      "('r1', '01', '2026-01-01T00:00:00Z', 400), ('r2', '01', '2026-01-02T00:00:00Z', 250)");

  auto listed = list_library_sources(db());
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  const Source& page = (*listed)[0];
  const Source& paper = (*listed)[1];
  EXPECT_EQ(page.id, "02");
  EXPECT_EQ(paper.id, "01");
  EXPECT_EQ(paper.total_active_seconds, 650);
  EXPECT_EQ(page.total_active_seconds, 0);
  EXPECT_EQ(paper.folder_ids, std::vector<std::string>{folder->id});  // the trashed folder is left out
  EXPECT_EQ(page.tag_ids, std::vector<std::string>{tag->id});
  EXPECT_TRUE(paper.tag_ids.empty());

  auto drafts = list_sources_where(db(), "s.deleted_at IS NULL AND s.kind = 'draft'");
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 1u);
  EXPECT_EQ((*drafts)[0].title, "Mine");
  auto read = list_sources_where(db(), "r.total_active_seconds >= 600");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].id, "01");
  poison();
  EXPECT_TRUE(fails_with(list_library_sources(db()), CoreErrorKind::Invalid, "database lock poisoned"));
}

TEST(CoreErrorDisplay, PrefixesAndEngineMessages) {
  EXPECT_EQ(CoreError::not_found("source 0193").display(), "not found: source 0193");
  EXPECT_EQ(CoreError::unreadable("This video hasn't premiered yet. Add it again once it has.").display(),
            "This video hasn't premiered yet. Add it again once it has.");
}

}  // namespace
}  // namespace quilo::core::testing
