// The library list and its start-of-run housekeeping, retry, a source's file, reading
// credits and removal, called through the dispatcher.
#include <gtest/gtest.h>

#include <chrono>

#include "quilo/base/time.hpp"
#include "support/source_commands_harness.hpp"

namespace quilo::desktop::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> ids;
  for (const auto& item : list) ids.push_back(item["id"].get<std::string>());
  return ids;
}

class SourceLibraryTest : public SourceCommandsTest {
 protected:
  void SetUp() override {
    SourceCommandsTest::SetUp();
    sign_in();
  }
  void trash(const std::string& id, std::string_view when = "") {
    std::string at = when.empty() ? base::now_rfc3339() : std::string(when);
    exec(fmt::format("UPDATE sources SET deleted_at = '{}' WHERE id = '{}'", at, id));
  }
  std::int64_t count(std::string_view sql) {
    auto n = db().with_writer([&](core::sql::Connection& c) { return c.query_value<std::int64_t>(sql); });
    EXPECT_TRUE(n && *n);
    return n && *n ? **n : -1;
  }
  bool row_exists(const std::string& id) {
    return count(fmt::format("SELECT count(*) FROM sources WHERE id = '{}'", id)) == 1;
  }
  void add_draft(const std::string& draft_id, const std::string& cited) {
    exec(fmt::format(
        "INSERT INTO drafts (id, kind, title, path, created_at, updated_at) VALUES ('{0}', 'latex', "
        "'Draft', '/drafts/{0}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        draft_id));
    exec(fmt::format("INSERT INTO draft_citations (draft_id, source_id) VALUES ('{}', '{}')", draft_id,
                     cited));
  }
};

TEST_F(SourceLibraryTest, TheFirstListingEmptiesTheTrashAndStartsTheBackgroundWork) {
  std::string live = add_stored("live.pdf", "%PDF-1.4 live");
  std::string gone = add_stored("gone.pdf", "%PDF-1.4 gone");
  fs::path gone_folder = db().dir() / "sources" / gone;
  base::write_atomic(gone_folder / "notes-beside.txt", "kept in the source's folder").value();
  exec(
      fmt::format("INSERT INTO reading_sessions (id, source_id, started_at, ended_at, active_seconds) VALUES "
                  "('s1', '{}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 30)",
                  gone));
  trash(gone);
  // A linked file is the person's own: its rows go, the file stays where it is.
  fs::path own = dir_ / "mine" / "own.pdf";
  fs::create_directories(own.parent_path());
  base::write_atomic(own, "%PDF-1.4 own").value();
  std::string linked = add_stored("linked.pdf", "%PDF-1.4 linked");
  exec(fmt::format("UPDATE sources SET link_path = '{}', file_path = NULL WHERE id = '{}'", own.string(),
                   linked));
  trash(linked);
  // Drafts and code folders are never purged; a deletion time ahead of now waits.
  std::string draft = add_stored("draft.tex", "draft", "draft");
  trash(draft, "2020-01-01T00:00:00Z");
  std::string later = add_stored("later.pdf", "%PDF-1.4 later");
  trash(later, base::format_rfc3339(base::now_utc() + 1min));

  auto first = call("list_sources");
  ASSERT_TRUE(first.ok) << first.message();
  EXPECT_EQ(ids_of(first.json()), std::vector<std::string>{live});
  EXPECT_FALSE(row_exists(gone));
  EXPECT_EQ(count("SELECT count(*) FROM reading_sessions"), 0);
  EXPECT_FALSE(fs::exists(gone_folder));
  EXPECT_FALSE(row_exists(linked));
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(row_exists(draft));
  EXPECT_TRUE(row_exists(later));
  EXPECT_EQ(services_->collects(), 1);
  EXPECT_EQ(services_->catch_ups(), 1);

  // Later listings do no housekeeping; while the model is missing they ask for the catch-up.
  std::string trashed_now = add_stored("now.pdf", "%PDF-1.4 now");
  trash(trashed_now);
  auto second = call("list_sources");
  ASSERT_TRUE(second.ok) << second.message();
  EXPECT_EQ(ids_of(second.json()), std::vector<std::string>{live});
  EXPECT_TRUE(row_exists(trashed_now));
  EXPECT_EQ(services_->collects(), 1);
  EXPECT_EQ(services_->catch_ups(), 2);
  services_->set_downloaded(true);
  ASSERT_TRUE(call("list_sources").ok);
  EXPECT_EQ(services_->catch_ups(), 2);
}

TEST_F(SourceLibraryTest, ASourceADraftCitesHoldsBackTheWholePurgeSilently) {
  std::string cited = add_stored("cited.pdf", "%PDF-1.4 cited");
  std::string other = add_stored("other.pdf", "%PDF-1.4 other");
  add_draft("d1", cited);
  trash(cited);
  trash(other);
  services_->set_collect_fails(true);
  auto listed = call("list_sources");
  ASSERT_TRUE(listed.ok) << listed.message();
  EXPECT_TRUE(listed.json().empty());
  EXPECT_TRUE(row_exists(cited));
  EXPECT_TRUE(row_exists(other));
  EXPECT_TRUE(fs::exists(db().dir() / "sources" / other / "other.pdf"));
  EXPECT_EQ(services_->catch_ups(), 1);
}

TEST_F(SourceLibraryTest, ListItemsDescribeTheRowAndTheFileAsTheyAreNow) {
  std::string web = base::new_uuid_v7();
  exec(
      fmt::format("INSERT INTO sources (id, kind, title, storage_mode, url, origin, added_at, index_status, "
                  "authors_json) VALUES ('{}', 'web', 'A page', 'copy', 'https://example.org/a', 'link', "
                  "'2026-01-01T00:00:00Z', 'Ready', '[{{\"given\":\" \",\"family\":\"\"}}]')",
                  web));
  std::string copied = add_stored("copied.pdf", "%PDF-1.4 copied");
  fs::remove(db().dir() / "sources" / copied / "copied.pdf");
  std::string moved = add_stored("moved.pdf", "%PDF-1.4 moved");
  exec(
      fmt::format("UPDATE sources SET link_path = '/nowhere/moved-away.pdf', read_override = 'read', "
                  "authors_json = '[{{\"given\":\"Ada\",\"family\":\"Lovelace\"}}]' WHERE id = '{}'",
                  moved));
  std::string present = add_stored("present.pdf", "%PDF-1.4 present!");

  auto listed = call("list_sources");
  ASSERT_TRUE(listed.ok) << listed.message();
  const Json& items = listed.json();
  ASSERT_EQ(ids_of(items), (std::vector<std::string>{present, moved, copied, web}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : items[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "kind",
                                            "title",
                                            "file_name",
                                            "size_bytes",
                                            "url",
                                            "site_name",
                                            "duration_seconds",
                                            "added_at",
                                            "active_seconds",
                                            "text_status",
                                            "index_status",
                                            "error",
                                            "year",
                                            "read_override",
                                            "folder_ids",
                                            "tag_ids",
                                            "authors",
                                            "venue",
                                            "section",
                                            "language",
                                            "linked",
                                            "file_missing"}));
  EXPECT_EQ(items[0]["size_bytes"], 17);
  EXPECT_EQ(items[0]["file_name"], "present.pdf");
  // A linked file that moved away: its name stays, its size is unknown, it is missing.
  EXPECT_EQ(items[1]["file_name"], "moved-away.pdf");
  EXPECT_TRUE(items[1]["size_bytes"].is_null());
  EXPECT_EQ(items[1]["linked"], true);
  EXPECT_EQ(items[1]["file_missing"], true);
  EXPECT_EQ(items[1]["read_override"], true);
  EXPECT_EQ(items[1]["authors"], Json::array({"Ada Lovelace"}));
  // A copy that was deleted is not "missing": only a person's own file can be.
  EXPECT_TRUE(items[2]["size_bytes"].is_null());
  EXPECT_EQ(items[2]["file_missing"], false);
  EXPECT_TRUE(items[2]["read_override"].is_null());
  EXPECT_EQ(items[3]["file_name"], "");
  EXPECT_EQ(items[3]["linked"], false);
  EXPECT_EQ(items[3]["file_missing"], false);
  EXPECT_EQ(items[3]["index_status"], "pending");
  EXPECT_EQ(items[3]["authors"], Json::array());
}

TEST_F(SourceLibraryTest, ReadingCreditsAddUpPerSessionWithinTheirLimits) {
  std::string a = add_stored("a.pdf", "%PDF-1.4 a");
  std::string b = add_stored("b.pdf", "%PDF-1.4 b");
  auto credit = [&](const std::string& source, const std::string& session, Json seconds) {
    return call("record_reading", Json{{"sourceId", source}, {"sessionId", session}, {"seconds", seconds}});
  };
  auto first = credit(a, "s1", 10);
  ASSERT_TRUE(first.ok) << first.message();
  EXPECT_TRUE(first.json().is_null());
  auto first_start = db().with_writer([](core::sql::Connection& c) {
    return c.query_value<std::string>("SELECT started_at FROM reading_sessions");
  });
  ASSERT_TRUE(first_start && *first_start);
  std::string started = **first_start;
  ASSERT_TRUE(credit(a, "s1", 15).ok);
  ASSERT_TRUE(credit(a, "s2", 60).ok);
  EXPECT_EQ(count("SELECT active_seconds FROM reading_sessions WHERE id = 's1'"), 25);
  EXPECT_EQ(
      count(fmt::format("SELECT count(*) FROM reading_sessions WHERE id = 's1' AND started_at = '{}' AND "
                        "device_id IS NOT NULL",
                        started)),
      1);

  for (std::int64_t bad : {61, 0, -1}) {
    auto refused = credit(a, "s1", bad);
    EXPECT_EQ(refused.kind(), "invalid") << bad;
    EXPECT_EQ(refused.message(), fmt::format("invalid input: reading credit of {} s", bad));
  }
  auto other = credit(b, "s1", 5);
  EXPECT_EQ(other.kind(), "invalid");
  EXPECT_EQ(other.message(), "invalid input: session s1 belongs to another source");
  auto nobody = credit("no-such-source", "s9", 5);
  EXPECT_EQ(nobody.kind(), "not_found");
  EXPECT_EQ(nobody.message(), "not found: source no-such-source");
  EXPECT_EQ(count("SELECT active_seconds FROM reading_sessions WHERE id = 's1'"), 25);

  // A fraction is refused by the argument decoding, before any work.
  auto fraction = credit(a, "s1", 2.0);
  EXPECT_FALSE(fraction.ok);
  ASSERT_TRUE(fraction.rejection.is_string());
  EXPECT_TRUE(fraction.message().starts_with("invalid args `seconds` for command `record_reading`"))
      << fraction.message();
  EXPECT_EQ(count("SELECT active_seconds FROM reading_sessions WHERE id = 's1'"), 25);
}

TEST_F(SourceLibraryTest, RetryPutsTheSourceBackInTheQueue) {
  std::string id = add_stored("failed.pdf", "%PDF-1.4 failed");
  exec(fmt::format("UPDATE sources SET index_status = 'failed', error = 'it broke' WHERE id = '{}'", id));
  auto retried = call("retry_source", Json{{"id", id}});
  ASSERT_TRUE(retried.ok) << retried.message();
  EXPECT_EQ(retried.json()["index_status"], "pending");
  EXPECT_TRUE(retried.json()["error"].is_null());
  auto started = services_->started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].id, id);
  EXPECT_FALSE(started[0].restart);
  EXPECT_EQ(started[0].slot_class, 1);

  auto missing = call("retry_source", Json{{"id", "nope"}});
  EXPECT_EQ(missing.kind(), "not_found");
  EXPECT_EQ(missing.message(), "not found: source nope");
  auto no_key = call("retry_source");
  ASSERT_TRUE(no_key.rejection.is_string());
  EXPECT_EQ(no_key.message(),
            "invalid args `id` for command `retry_source`: command retry_source missing required key id");
}

TEST_F(SourceLibraryTest, ASourcesFileIsReadWholeAndItsIntakeGoesFirst) {
  std::string id = add_stored("paper.pdf", "%PDF-1.4 the paper's bytes");
  auto read = call("read_source_file", Json{{"id", id}});
  ASSERT_TRUE(read.ok) << read.message();
  std::string text(read.bytes().begin(), read.bytes().end());
  EXPECT_EQ(text, "%PDF-1.4 the paper's bytes");
  EXPECT_EQ(services_->prioritized(), std::vector<std::string>{id});

  std::string web = base::new_uuid_v7();
  exec(fmt::format(
      "INSERT INTO sources (id, kind, title, storage_mode, origin, added_at) VALUES ('{}', 'web', "
      "'Page', 'copy', 'link', '2026-01-01T00:00:00Z')",
      web));
  auto no_file = call("read_source_file", Json{{"id", web}});
  EXPECT_EQ(no_file.message(), fmt::format("not found: file for source {}", web));
  exec(fmt::format("UPDATE sources SET link_path = '{}' WHERE id = '{}'", (dir_ / "moved.pdf").string(), id));
  auto moved = call("read_source_file", Json{{"id", id}});
  EXPECT_EQ(moved.kind(), "io");
  EXPECT_TRUE(moved.message().starts_with("io error: ")) << moved.message();
  EXPECT_EQ(call("read_source_file", Json{{"id", "nope"}}).message(), "not found: source nope");
}

TEST_F(SourceLibraryTest, RemovingASourceStopsItsJobAndDeletesItsRowsAndFiles) {
  std::string id = add_stored("paper.pdf", "%PDF-1.4 paper");
  fs::path folder = db().dir() / "sources" / id;
  base::write_atomic(folder / "cover.jpg", "jpeg").value();
  auto removed = call("remove_source", Json{{"id", id}});
  ASSERT_TRUE(removed.ok) << removed.message();
  EXPECT_TRUE(removed.json().is_null());
  EXPECT_FALSE(row_exists(id));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(services_->cancelled(), std::vector<std::string>{id});
  EXPECT_EQ(services_->refreshes(), 1);

  // A second removal finds nothing, but the job is still told to stop.
  auto again = call("remove_source", Json{{"id", id}});
  EXPECT_EQ(again.kind(), "not_found");
  EXPECT_EQ(again.message(), fmt::format("not found: source {}", id));
  EXPECT_EQ(services_->cancelled().size(), 2u);
  EXPECT_EQ(services_->refreshes(), 1);
}

TEST_F(SourceLibraryTest, RemovalThatCannotCompleteLeavesTheSourceTrashed) {
  std::string cited = add_stored("cited.pdf", "%PDF-1.4 cited");
  add_draft("d1", cited);
  auto refused = call("remove_source", Json{{"id", cited}});
  EXPECT_EQ(refused.kind(), "database");
  EXPECT_TRUE(refused.message().starts_with("database error: ")) << refused.message();
  EXPECT_TRUE(row_exists(cited));
  EXPECT_TRUE(fs::exists(db().dir() / "sources" / cited / "cited.pdf"));
  EXPECT_EQ(services_->refreshes(), 0);
  auto listed = call("list_sources");
  ASSERT_TRUE(listed.ok);
  EXPECT_TRUE(listed.json().empty());

  std::string draft = add_stored("draft.tex", "draft", "draft");
  auto kept = call("remove_source", Json{{"id", draft}});
  EXPECT_EQ(kept.message(), fmt::format("not found: removed source {}", draft));
  EXPECT_EQ(
      count(fmt::format("SELECT count(*) FROM sources WHERE id = '{}' AND deleted_at IS NOT NULL", draft)),
      1);
}

TEST_F(SourceLibraryTest, RemovingALinkedSourceLeavesThePersonsFile) {
  fs::path own = dir_ / "mine" / "own.pdf";
  fs::create_directories(own.parent_path());
  base::write_atomic(own, "%PDF-1.4 own").value();
  std::string id = add_stored("linked.pdf", "%PDF-1.4 linked");
  exec(
      fmt::format("UPDATE sources SET link_path = '{}', file_path = NULL WHERE id = '{}'", own.string(), id));
  fs::create_directories(db().dir() / "sources" / id / "previews");
  base::write_atomic(db().dir() / "sources" / id / "previews" / "1.webp", "webp").value();
  ASSERT_TRUE(call("remove_source", Json{{"id", id}}).ok);
  EXPECT_FALSE(row_exists(id));
  EXPECT_FALSE(fs::exists(db().dir() / "sources" / id / "previews"));
  EXPECT_TRUE(fs::exists(own));
}

class SourceCommandsWithoutProfileTest : public SourceCommandsTest {};

TEST_F(SourceCommandsWithoutProfileTest, LibraryCommandsAnswerThatNobodyIsSignedIn) {
  const std::vector<std::pair<std::string, Json>> calls = {
      {"list_sources", Json::object()},
      {"retry_source", Json{{"id", "x"}}},
      {"read_source_file", Json{{"id", "x"}}},
      {"record_reading", Json{{"sourceId", "x"}, {"sessionId", "s"}, {"seconds", 5}}},
      {"remove_source", Json{{"id", "x"}}},
      {"upload_begin", Json{{"name", "a.pdf"}}},
      {"import_source_path", Json{{"path", "/tmp/a.pdf"}}},
  };
  for (const auto& [name, args] : calls) {
    auto answer = call(name, args);
    EXPECT_EQ(answer.kind(), "not_found") << name;
    EXPECT_EQ(answer.message(), "not found: signed-in profile") << name;
  }
  EXPECT_EQ(services_->collects(), 0);
}

}  // namespace
}  // namespace quilo::desktop::testing
