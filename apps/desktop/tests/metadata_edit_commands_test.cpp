// A source's details edited by hand, and duplicates listed and settled, through the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "commands/metadata_commands/duplicate_services.hpp"
#include "library_commands.hpp"
#include "quilo/core/settings.hpp"
#include "quilo/core/store/references.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::desktop::testing {
namespace {

using cmd::metadata_commands::DuplicateServices;

// Stands in for the intake and the library profile: removes a trashed source's row as the
// intake's purge does (what hangs on it goes with it), and records what it was asked.
class FakeDuplicateServices final : public DuplicateServices {
 public:
  core::Result<void> purge_source(const core::Db& db, std::string_view id) override {
    record("purge " + std::string(id));
    if (purge_failure) return std::unexpected(*purge_failure);
    auto deleted = db.write([&](core::Tx& tx) -> core::Result<std::int64_t> {
      QUILO_TRY_VOID(tx->execute("DELETE FROM source_annotations WHERE source_id = ?1", id));
      return tx->execute("DELETE FROM sources WHERE id = ?1 AND deleted_at IS NOT NULL", id);
    });
    if (!deleted) return std::unexpected(deleted.error());
    if (*deleted == 0)
      return std::unexpected(core::CoreError::not_found("removed source " + std::string(id)));
    return {};
  }
  void cancel_source_job(std::string_view id) override { record("cancel " + std::string(id)); }
  void note_library_changed() override { record("library changed"); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<core::CoreError> purge_failure;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class MetadataEdits : public LibraryCommands {
 protected:
  void SetUp() override {
    LibraryCommands::SetUp();
    services_ = std::make_shared<FakeDuplicateServices>();
    if (fake_services()) app_->manage<DuplicateServices>(services_);
  }

  virtual bool fake_services() const { return true; }
  std::string add_source(const std::string& id, const std::string& title, const std::string& kind = "pdf") {
    const std::string file = "sources/" + id + "/paper.pdf";
    auto added = core::insert_file_source(db(), core::NewFileSource{id, kind, title, file, id, ""});
    EXPECT_TRUE(added) << (added ? "" : added.error().display());
    return id;
  }
  [[nodiscard]] std::optional<std::string> text(const std::string& query) {
    auto value = db().read([&](core::Conn& c) { return c.query_value<std::string>(query); });
    EXPECT_TRUE(value) << query;
    return value ? *value : std::nullopt;
  }
  std::int64_t count(const std::string& query) {
    auto value = db().read([&](core::Conn& c) { return c.query_value<std::int64_t>(query); });
    EXPECT_TRUE(value && *value) << query;
    return value && *value ? **value : -1;
  }
  void record(const std::string& source, const std::string& of, const std::string& by = "doi",
              const std::string& value = "10.1000/x") {
    ASSERT_TRUE(core::record_duplicate(db(), source, of, by, value));
  }

  std::shared_ptr<FakeDuplicateServices> services_;
};

constexpr const char* kA = "0192a000-0000-7000-8000-00000000000a";
constexpr const char* kB = "0192a000-0000-7000-8000-00000000000b";
constexpr const char* kC = "0192a000-0000-7000-8000-00000000000c";

// ---- details ----

TEST_F(MetadataEdits, DetailsAreReadWithTheirStoredNamesAndAuthorsReadLeniently) {
  add_source(kA, "A paper");
  sql(std::string(
          "UPDATE sources SET authors_json = '[{\"family\":\"Curie\"},{\"given\":\"Ada\",\"family\":"
          "\"Lovelace\"}]', year = 1843, venue = 'Notes', doi = '10.1000/a', arxiv_id = '2101.00001', "
          "abstract = 'About it.', metadata_status = 'matched' WHERE id = '") +
      kA + "'");
  EXPECT_EQ(
      call("get_metadata", {{"id", kA}}).dump(),
      R"({"ok":{"title":"A paper","authors":[{"given":"","family":"Curie"},{"given":"Ada","family":"Lovelace"}],)"
      R"("year":1843,"venue":"Notes","doi":"10.1000/a","arxiv_id":"2101.00001","abstract":"About it.",)"
      R"("metadata_status":"matched"}})");

  for (const char* stored : {"[]", "not json", "{\"given\":\"x\"}"}) {
    sql(std::string("UPDATE sources SET authors_json = '") + stored + "' WHERE id = '" + kA + "'");
    EXPECT_EQ(call("get_metadata", {{"id", kA}})["ok"]["authors"], Json::array()) << stored;
  }
  // A source in the trash still has its details.
  ASSERT_TRUE(core::soft_delete_source(db(), kA));
  EXPECT_EQ(call("get_metadata", {{"id", kA}})["ok"]["title"], "A paper");
  EXPECT_EQ(call("get_metadata", {{"id", "nope"}}), not_found("source nope"));
}

TEST_F(MetadataEdits, AnEditReplacesEveryDetailAndMarksThemAsTypedByHand) {
  add_source(kA, "Old");
  sql(std::string("UPDATE sources SET authors_json = '[{\"given\":\"A\",\"family\":\"B\"}]', year = 2001, "
                  "venue = 'V', doi = '10.1/old', arxiv_id = '2101.00001', abstract = 'x' WHERE id = '") +
      kA + "'");

  Json full = call("update_metadata", {{"id", kA},
                                       {"edit",
                                        {{"title", "  A \t new\n title "},
                                         {"authors", {"Ada Lovelace", "   "}},
                                         {"year", 1843},
                                         {"venue", "  Some   venue "},
                                         {"doi", "HTTPS://DOI.ORG/10.1000/ABC"},
                                         {"arxiv_id", "arXiv:2101.00001v2"},
                                         {"abstract", "  Line one.\n  Line two.  "},
                                         {"unknown", 1}}}});
  ASSERT_TRUE(full.contains("ok")) << full;
  EXPECT_EQ(full["ok"]["title"], "A new title");
  EXPECT_EQ(full["ok"]["authors"].size(), 1u) << full;  // the blank name gives none
  EXPECT_EQ(full["ok"]["year"], 1843);
  EXPECT_EQ(full["ok"]["venue"], "Some venue");
  EXPECT_EQ(full["ok"]["doi"], "10.1000/abc");
  EXPECT_EQ(full["ok"]["arxiv_id"], "2101.00001");
  EXPECT_EQ(full["ok"]["abstract"], "Line one.\n  Line two.");
  EXPECT_EQ(full["ok"]["metadata_status"], "manual");
  EXPECT_EQ(call("get_metadata", {{"id", kA}}), full);

  // Only a title: everything else is cleared; a null year clears it too.
  EXPECT_EQ(call("update_metadata", {{"id", kA}, {"edit", {{"title", "T"}, {"year", nullptr}}}}).dump(),
            R"({"ok":{"title":"T","authors":[],"year":null,"venue":null,"doi":null,"arxiv_id":null,)"
            R"("abstract":null,"metadata_status":"manual"}})");
}

TEST_F(MetadataEdits, AnEditThatFailsItsChecksChangesNothing) {
  add_source(kA, "Kept title");
  add_source(kB, "Other");
  sql(std::string("UPDATE sources SET doi = '10.1000/taken' WHERE id = '") + kB + "'");
  const Json before = call("get_metadata", {{"id", kA}});

  struct Case {
    Json edit;
    Json answer;
  };
  const Case cases[] = {
      {{{"title", " \n "}}, invalid("a title is required")},
      {{{"title", "T"}, {"year", 999}}, invalid("year 999")},
      {{{"title", "T"}, {"year", 10000}}, invalid("year 10000")},
      {{{"title", "T"}, {"doi", "10.1000/abc."}}, invalid("10.1000/abc. isn't a DOI (10.xxxx/...)")},
      {{{"title", "T"}, {"doi", " 10.1000 "}}, invalid("10.1000 isn't a DOI (10.xxxx/...)")},
      {{{"title", "T"}, {"arxiv_id", "2101.00001 and more"}},
       invalid("2101.00001 and more isn't an arXiv ID")},
      {{{"title", "T"}, {"doi", "doi:10.1000/TAKEN"}},
       Json{{"err",
             {{"kind", "conflict"}, {"message", "already exists: another source has DOI 10.1000/taken"}}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("update_metadata", {{"id", kA}, {"edit", c.edit}}), c.answer) << c.edit;
    EXPECT_EQ(call("get_metadata", {{"id", kA}}), before) << c.edit;
  }
  // The years at the ends of the range are taken.
  for (int year : {1000, 9999})
    EXPECT_EQ(call("update_metadata", {{"id", kA}, {"edit", {{"title", "T"}, {"year", year}}}})["ok"]["year"],
              year);

  // For an unknown source, a bad edit reports what is wrong with it, a good one the source.
  EXPECT_EQ(call("update_metadata", {{"id", "nope"}, {"edit", {{"title", ""}}}}),
            invalid("a title is required"));
  EXPECT_EQ(call("update_metadata", {{"id", "nope"}, {"edit", {{"title", "T"}}}}), not_found("source nope"));
}

TEST_F(MetadataEdits, AnEditOfTheWrongShapeIsRefusedBeforeAnythingRuns) {
  add_source(kA, "Kept title");
  const Json before = call("get_metadata", {{"id", kA}});
  const Json shapes[] = {
      Json{{"authors", Json::array()}},                         // no title
      Json{{"title", nullptr}},                                 // null title
      Json{{"title", "T"}, {"authors", nullptr}},               // null authors
      Json{{"title", "T"}, {"authors", {1}}},                   // not names
      Json{{"title", "T"}, {"year", 2001.5}},                   // a fraction
      Json{{"title", "T"}, {"year", 18446744073709551615ull}},  // past the signed range
      Json{{"title", "T"}, {"doi", 10}},
      Json("T"),
  };
  for (const Json& edit : shapes) {
    Json answer = call("update_metadata", {{"id", kA}, {"edit", edit}});
    ASSERT_TRUE(answer["err"].is_string()) << edit << answer;
    EXPECT_TRUE(
        answer["err"].get<std::string>().starts_with("invalid args `edit` for command `update_metadata`: "))
        << answer;
  }
  EXPECT_EQ(call("get_metadata", {{"id", kA}}), before);
}

TEST_F(MetadataEdits, ARenameChangesOnlyTheTitleAndAnswersTheListRow) {
  add_source(kA, "Old title");
  sql(std::string("UPDATE sources SET metadata_status = 'matched', year = 2001 WHERE id = '") + kA + "'");
  Json row = call("rename_source", {{"id", kA}, {"title", " \t A  new\n\ttitle  "}});
  ASSERT_TRUE(row.contains("ok")) << row;
  EXPECT_EQ(row["ok"]["id"], kA);
  EXPECT_EQ(row["ok"]["title"], "A new title");
  EXPECT_EQ(row["ok"]["year"], 2001);
  EXPECT_EQ(row["ok"]["file_name"], "paper.pdf");
  Json details = call("get_metadata", {{"id", kA}})["ok"];
  EXPECT_EQ(details["title"], "A new title");
  EXPECT_EQ(details["metadata_status"], "matched");  // a rename is not an edit of the details

  EXPECT_EQ(call("rename_source", {{"id", kA}, {"title", "   "}}), invalid("a title is required"));
  EXPECT_EQ(call("get_metadata", {{"id", kA}})["ok"]["title"], "A new title");
  EXPECT_EQ(call("rename_source", {{"id", "nope"}, {"title", "T"}}), not_found("source nope"));
  Json missing = call("rename_source", {{"id", kA}});
  ASSERT_TRUE(missing["err"].is_string()) << missing;
  EXPECT_TRUE(
      missing["err"].get<std::string>().starts_with("invalid args `title` for command `rename_source`"));
}

// ---- duplicates ----

TEST_F(MetadataEdits, OpenDuplicatesAreListedWhileBothSourcesAreInTheLibrary) {
  EXPECT_EQ(call("list_duplicates"), Json::parse(R"({"ok":[]})"));
  add_source(kA, "Original");
  add_source(kB, "Copy");
  add_source(kC, "Another copy");
  record(kC, kA, "arxiv_id", "2101.00001");
  record(kB, kA);
  // A stored value that is not a finding is never listed, nor can it be settled.
  ASSERT_TRUE(db().with_writer([](core::sql::Connection& c) {
    return core::put_setting(c, "identity_duplicate:garbled", R"({"source_id":1})");
  }));

  Json listed = call("list_duplicates")["ok"];
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0]["source_id"], kB);  // in key order
  EXPECT_EQ(listed[1]["source_id"], kC);
  EXPECT_EQ(listed[1]["by"], "arxiv_id");
  EXPECT_EQ(listed[1]["value"], "2101.00001");
  EXPECT_EQ(listed[0]["duplicate_of_title"], "Original");
  const std::string found_at = listed[0]["found_at"];
  EXPECT_EQ(listed[0].dump(), std::string(R"({"source_id":")") + kB + R"(","duplicate_of":")" + kA +
                                  R"(","by":"doi","value":"10.1000/x","found_at":")" + found_at +
                                  R"(","duplicate_of_title":"Original"})");
  EXPECT_EQ(call("resolve_duplicate", {{"sourceId", "garbled"}, {"resolution", "keep_both"}}),
            not_found("duplicate of source garbled"));

  // The title is read when listing: a rename shows at once.
  sql(std::string("UPDATE sources SET title = 'Renamed' WHERE id = '") + kA + "'");
  EXPECT_EQ(call("list_duplicates")["ok"][0]["duplicate_of_title"], "Renamed");

  // Hidden while either source is out of the library, listed again unchanged once back.
  ASSERT_TRUE(core::soft_delete_source(db(), kA));
  EXPECT_EQ(call("list_duplicates"), Json::parse(R"({"ok":[]})"));
  ASSERT_TRUE(core::restore_source(db(), kA));
  ASSERT_TRUE(core::soft_delete_source(db(), kB));
  EXPECT_EQ(call("list_duplicates")["ok"].size(), 1u);
  ASSERT_TRUE(core::restore_source(db(), kB));
  EXPECT_EQ(call("list_duplicates")["ok"][0]["found_at"], found_at);
  for (const char* kind : {"draft", "code"}) {
    sql(std::string("UPDATE sources SET kind = '") + kind + "' WHERE id = '" + kB + "'");
    EXPECT_EQ(call("list_duplicates")["ok"].size(), 1u) << kind;
  }
  sql(std::string("DELETE FROM sources WHERE id = '") + kC + "'");
  EXPECT_EQ(call("list_duplicates"), Json::parse(R"({"ok":[]})"));
  EXPECT_TRUE(services_->calls().empty());
}

TEST_F(MetadataEdits, KeepingBothForgetsOnlyTheFinding) {
  add_source(kA, "Original");
  add_source(kB, "Copy");
  record(kB, kA);
  ASSERT_TRUE(core::soft_delete_source(db(), kA));
  EXPECT_EQ(call("resolve_duplicate", {{"sourceId", kB}, {"resolution", "keep_both"}}),
            Json::parse(R"({"ok":null})"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'identity_duplicate:%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE deleted_at IS NOT NULL"), 1);  // still in the trash
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 2);
  EXPECT_EQ(services_->calls(), std::vector<std::string>{"library changed"});
  // A second settling finds nothing.
  EXPECT_EQ(call("resolve_duplicate", {{"sourceId", kB}, {"resolution", "merge"}}),
            not_found(std::string("duplicate of source ") + kB));
}

TEST_F(MetadataEdits, AMergeKeepsEverythingMadeOnTheDuplicate) {
  add_source(kA, "Original");
  add_source(kB, "Copy");
  record(kB, kA);
  const std::string now = "2025-01-31T09:15:02Z";
  sql("INSERT INTO folders (id, name, created_at) VALUES ('f1', 'Thesis', '" + now +
      "'), ('f2', 'Reading', '" + now + "')");
  sql("INSERT INTO tags (id, name) VALUES ('t1', 'method'), ('t2', 'cited')");
  sql(std::string("INSERT INTO source_folders VALUES ('") + kA + "', 'f1'), ('" + kB + "', 'f1'), ('" + kB +
      "', 'f2')");
  sql(std::string("INSERT INTO source_tags VALUES ('") + kB + "', 't1'), ('" + kB + "', 't2')");
  sql(std::string(
          "INSERT INTO notes (id, title, source_id, created_at, updated_at) VALUES ('n1', 'On the copy', '") +
      kB + "', '" + now + "', '" + now + "')");
  // Both have annotations: the kept document gains the copy's items it lacks, by id.
  ASSERT_EQ(call("save_annotations",
                 {{"sourceId", kA},
                  {"annotations", Json::parse(R"({"v":1,"highlights":[{"id":"h1","text":"kept"}]})")}}),
            Json::parse(R"({"ok":null})"));
  ASSERT_EQ(
      call("save_annotations",
           {{"sourceId", kB},
            {"annotations",
             Json::parse(R"({"v":1,"highlights":[{"id":"h1","text":"copy"},{"id":"h2","text":"only copy"}],)"
                         R"("strokes":[{"id":"s1","w":2}]})")}}),
      Json::parse(R"({"ok":null})"));
  ASSERT_TRUE(core::soft_delete_source(db(), kA));  // the kept source may be in the trash

  EXPECT_EQ(call("resolve_duplicate", {{"sourceId", kB}, {"resolution", "merge"}}),
            Json::parse(R"({"ok":null})"));
  EXPECT_EQ(services_->calls(), (std::vector<std::string>{"cancel " + std::string(kB),
                                                          "purge " + std::string(kB), "library changed"}));
  EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM sources WHERE id = '") + kB + "'"), 0);
  EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM sources WHERE id = '") + kA + "' AND deleted_at IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'identity_duplicate:%'"), 0);
  EXPECT_EQ(text(std::string("SELECT group_concat(folder_id, ',') FROM (SELECT folder_id FROM source_folders "
                             "WHERE source_id = '") +
                 kA + "' ORDER BY folder_id)"),
            "f1,f2");
  EXPECT_EQ(text(std::string("SELECT group_concat(tag_id, ',') FROM (SELECT tag_id FROM source_tags "
                             "WHERE source_id = '") +
                 kA + "' ORDER BY tag_id)"),
            "t1,t2");
  EXPECT_EQ(text("SELECT source_id FROM notes WHERE id = 'n1'"), kA);
  EXPECT_EQ(call("get_annotations", {{"sourceId", kA}})["ok"].dump(),
            R"({"highlights":[{"id":"h1","text":"kept"},{"id":"h2","text":"only copy"}],)"
            R"("strokes":[{"id":"s1","w":2}],"v":1})");
}

TEST_F(MetadataEdits, AMergeIntoASourceWithoutAnnotationsTakesTheDuplicatesDocumentWhole) {
  add_source(kA, "Original");
  add_source(kB, "Copy");
  record(kB, kA);
  const Json document = Json::parse(R"({"v":1,"highlights":[{"id":"h9"}],"other":{"k":true}})");
  ASSERT_EQ(call("save_annotations", {{"sourceId", kB}, {"annotations", document}}),
            Json::parse(R"({"ok":null})"));
  EXPECT_EQ(call("resolve_duplicate", {{"sourceId", kB}, {"resolution", "merge"}}),
            Json::parse(R"({"ok":null})"));
  EXPECT_EQ(call("get_annotations", {{"sourceId", kA}})["ok"].dump(),
            R"({"highlights":[{"id":"h9"}],"other":{"k":true},"v":1})");
}

TEST_F(MetadataEdits, AMergeCompletesWhateverStateTheDuplicateIsIn) {
  add_source(kA, "Original");
  add_source(kB, "Copy");
  add_source(kC, "Copy two");
  record(kB, kA);
  record(kC, kA);
  ASSERT_TRUE(core::soft_delete_source(db(), kB));                  // already in the trash
  sql(std::string("DELETE FROM sources WHERE id = '") + kC + "'");  // already gone
  for (const char* id : {kB, kC})
    EXPECT_EQ(call("resolve_duplicate", {{"sourceId", id}, {"resolution", "merge"}}),
              Json::parse(R"({"ok":null})"))
        << id;
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'identity_duplicate:%'"), 0);
}

TEST_F(MetadataEdits, AMergeThatCannotRunSaysWhyAndLeavesWhatItHadNotDone) {
  add_source(kB, "Copy");
  record(kB, kA);  // the source it copies no longer exists
  EXPECT_EQ(call("resolve_duplicate", {{"sourceId", kB}, {"resolution", "merge"}}),
            not_found(std::string("source ") + kA));
  EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM sources WHERE id = '") + kB + "' AND deleted_at IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'identity_duplicate:%'"), 1);

  // A finding that names one source twice must not trash and purge the only copy.
  record(kB, kB);
  EXPECT_EQ(call("resolve_duplicate", {{"sourceId", kB}, {"resolution", "merge"}}),
            invalid("the two sources are the same"));
  EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM sources WHERE id = '") + kB + "' AND deleted_at IS NULL"),
            1);

  // A purge that fails is reported; the finding is gone and the duplicate waits in the trash.
  add_source(kA, "Original");
  record(kB, kA);
  services_->purge_failure = core::CoreError::database(1, "disk I/O error");
  EXPECT_EQ(call("resolve_duplicate", {{"sourceId", kB}, {"resolution", "merge"}}),
            Json::parse(R"({"err":{"kind":"database","message":"database error: disk I/O error"}})"));
  EXPECT_EQ(
      count(std::string("SELECT COUNT(*) FROM sources WHERE id = '") + kB + "' AND deleted_at IS NOT NULL"),
      1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'identity_duplicate:%'"), 0);
  for (const auto& call : services_->calls()) EXPECT_NE(call, "library changed");
}

TEST_F(MetadataEdits, AResolutionMustBeOneOfTheTwo) {
  add_source(kA, "Original");
  add_source(kB, "Copy");
  record(kB, kA);
  for (const Json& resolution : {Json("Merge"), Json("delete"), Json(1), Json(nullptr)}) {
    Json answer = call("resolve_duplicate", {{"sourceId", kB}, {"resolution", resolution}});
    ASSERT_TRUE(answer["err"].is_string()) << answer;
    EXPECT_TRUE(answer["err"].get<std::string>().starts_with(
        "invalid args `resolution` for command `resolve_duplicate`: unknown resolution " + resolution.dump() +
        "; expected `merge` or `keep_both`"))
        << answer;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'identity_duplicate:%'"), 1);
  EXPECT_TRUE(services_->calls().empty());
}

// The merge as this build runs it: the intake's own purge removes the duplicate and its file.
class IntakeMerge : public MetadataEdits {
 protected:
  bool fake_services() const override { return false; }
};

TEST_F(IntakeMerge, TheDuplicateAndItsFileGoWhileWhatWasMadeOnItStays) {
  add_source(kA, "Original");
  add_source(kB, "Copy");
  record(kB, kA);
  const auto folder = db().dir() / "sources" / kB;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "paper.pdf") << "%PDF-1.4";
  sql("INSERT INTO tags (id, name) VALUES ('t1', 'method')");
  sql(std::string("INSERT INTO source_tags VALUES ('") + kB + "', 't1')");
  ASSERT_EQ(call("save_annotations",
                 {{"sourceId", kB}, {"annotations", Json::parse(R"({"highlights":[{"id":"h1"}]})")}}),
            Json::parse(R"({"ok":null})"));

  EXPECT_EQ(call("resolve_duplicate", {{"sourceId", kB}, {"resolution", "merge"}}),
            Json::parse(R"({"ok":null})"));
  EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM sources WHERE id = '") + kB + "'"), 0);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(text(std::string("SELECT tag_id FROM source_tags WHERE source_id = '") + kA + "'"), "t1");
  EXPECT_EQ(call("get_annotations", {{"sourceId", kA}})["ok"],
            Json::parse(R"({"highlights":[{"id":"h1"}]})"));
  EXPECT_EQ(call("get_annotations", {{"sourceId", kB}})["ok"], Json(nullptr));
}

// ---- the citation-file switch ----

TEST_F(MetadataEdits, CitationFilesAreImportedUntilTurnedOff) {
  EXPECT_EQ(call("import_citation_files"), Json::parse(R"({"ok":true})"));
  // A stored value that is not a truth value reads as on.
  for (const char* stored : {"1", "\"false\"", "null"}) {
    ASSERT_TRUE(db().with_writer(
        [&](core::sql::Connection& c) { return core::put_setting(c, "import_citation_files", stored); }));
    EXPECT_EQ(call("import_citation_files"), Json::parse(R"({"ok":true})")) << stored;
  }
  for (bool on : {false, false, true, false}) {
    EXPECT_EQ(call("set_import_citation_files", {{"on", on}}), Json::parse(R"({"ok":null})"));
    EXPECT_EQ(call("import_citation_files")["ok"], Json(on));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'import_citation_files'"), 1);
  EXPECT_EQ(text("SELECT value_json FROM settings WHERE key = 'import_citation_files'"), "false");
  Json wrong = call("set_import_citation_files", {{"on", "yes"}});
  ASSERT_TRUE(wrong["err"].is_string()) << wrong;
  EXPECT_TRUE(wrong["err"].get<std::string>().starts_with(
      "invalid args `on` for command `set_import_citation_files`"));
}

}  // namespace
}  // namespace quilo::desktop::testing
