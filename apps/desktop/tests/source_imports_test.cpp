// Import accounts and what every import ends with: the outcome recorded on the account, the
// new sources handed to intake, and "imports-changed" told to the interface.
#include <gtest/gtest.h>

#include <atomic>

#include "commands/source_commands/imports.hpp"
#include "support/source_commands_harness.hpp"

namespace quilo::desktop::testing {
namespace {

namespace sc = cmd::source_commands;

// A host whose syncs answer what the test scripts and record themselves through the
// shared step, as the real host does.
class FakeHost : public sc::ImportHost {
 public:
  explicit FakeHost(std::shared_ptr<FakeServices> services) : services_(std::move(services)) {}
  core::Result<sc::ImportResult> scan_import_sources(shell::AppHandle& app, const core::Db& db,
                                                     std::string_view account_id) override {
    ++scans;
    return sc::record_import_scan(app, db, *services_, account_id, next_scan());
  }
  void start_bib_watch(shell::AppHandle&) override { ++watch_rebuilds; }
  core::Result<core::ImportAccount> zotero_web_sign_in(shell::AppHandle&) override {
    return std::unexpected(core::CoreError::invalid("Zotero sign-in was cancelled."));
  }
  void cancel_sign_in() override { ++cancels; }
  core::Result<std::pair<core::ImportAccount, sc::ImportResult>> import_bibliography_file(
      const core::Db& db, const fs::path& path) override {
    if (path.filename() == "broken.bib")
      return std::unexpected(core::CoreError::invalid("broken.bib: line 3"));
    auto account =
        QUILO_TRY(core::ensure_import_account(db, "bib_file", path.filename().string(), path.string()));
    sc::ImportResult result;
    result.added = 1;
    result.titles = {path.stem().string()};
    result.sources.push_back(QUILO_TRY(core::source_by_id(db, pending_source)));
    return std::pair{account, result};
  }
  void forget_credentials(std::string_view location) override { forgotten.emplace_back(location); }

  std::function<core::Result<sc::ImportScan>()> next_scan = [] { return sc::ImportScan{}; };
  std::string pending_source;
  std::atomic<int> scans{0}, watch_rebuilds{0}, cancels{0};
  std::vector<std::string> forgotten;

 private:
  std::shared_ptr<FakeServices> services_;
};

class ImportCommandsTest : public SourceCommandsTest {
 protected:
  void SetUp() override {
    SourceCommandsTest::SetUp();
    sign_in();
    host_ = std::make_shared<FakeHost>(services_);
    app_->manage<sc::ImportHost>(host_);
    app_->listen("imports-changed", [this](const Json& payload) {
      EXPECT_TRUE(payload.is_null());
      ++events_;
    });
  }
  core::ImportAccount account(std::string_view provider, std::string_view location) {
    auto made = core::ensure_import_account(db(), provider, "label", location);
    EXPECT_TRUE(made) << made.error().display();
    return made.value_or(core::ImportAccount{});
  }
  std::shared_ptr<FakeHost> host_;
  std::atomic<int> events_{0};
};

TEST(ImportResultTest, MergingKeepsTheFirstThreeTitlesAndSumsTheRest) {
  sc::ImportResult a{{"a1", "a2"}, {}, 2, 1, 0, 0};
  a.sources.push_back(core::Source{.id = "s1"});
  sc::ImportResult b{{"b1", "b2"}, {}, 2, 0, 1, 0};
  b.sources.push_back(core::Source{.id = "s2"});
  sc::ImportResult c{{"c1"}, {}, 1, 0, 0, 3};
  a.absorb(std::move(b));
  a.absorb(std::move(c));
  EXPECT_EQ(a.titles, (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(a.added, 5u);
  EXPECT_EQ(a.references, 1u);
  EXPECT_EQ(a.updated, 1u);
  EXPECT_EQ(a.matched, 3u);
  ASSERT_EQ(a.sources.size(), 2u);
  EXPECT_EQ(a.sources[1].id, "s2");
  EXPECT_EQ(Json(sc::import_summary(sc::ImportResult{})).dump(),
            R"({"added":0,"references":0,"updated":0,"matched":0,"titles":[]})");
}

TEST_F(ImportCommandsTest, ASyncIsRecordedAndOnlyItsWaitingSourcesAreQueued) {
  auto zotero = account("zotero_web", "12345");
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(add_stored(fmt::format("p{}.pdf", i), fmt::format("%PDF-1.4 {}", i)));
  exec(fmt::format("UPDATE sources SET index_status = 'ready' WHERE id IN ('{}', '{}')", ids[1], ids[3]));
  host_->next_scan = [&]() -> core::Result<sc::ImportScan> {
    sc::ImportScan scan;
    scan.cursor = "v42";
    scan.result.added = 5;
    scan.result.titles = {"First"};
    for (const auto& id : ids) scan.result.sources.push_back(*core::source_by_id(db(), id));
    return scan;
  };
  auto synced = call("import_sync", Json{{"id", zotero.id}});
  ASSERT_TRUE(synced.ok) << synced.message();
  EXPECT_EQ(synced.json(),
            Json::parse(R"({"added":5,"references":0,"updated":0,"matched":0,"titles":["First"]})"));
  auto started = services_->started();
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0].id, ids[0]);
  EXPECT_EQ(started[1].id, ids[2]);
  EXPECT_EQ(started[2].id, ids[4]);
  EXPECT_EQ(started[0].slot_class, 2);
  EXPECT_EQ(events_, 1);
  auto stored = core::get_import_account(db(), zotero.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->cursor, "v42");
  EXPECT_TRUE(stored->last_sync_at);
  EXPECT_FALSE(stored->last_error);

  // A failed sync keeps the cursor, records the error's text and is answered as it came.
  host_->next_scan = [] {
    return core::Result<sc::ImportScan>(std::unexpected(core::CoreError::invalid("offline")));
  };
  auto failed = call("import_sync", Json{{"id", zotero.id}});
  EXPECT_EQ(failed.message(), "invalid input: offline");
  stored = core::get_import_account(db(), zotero.id);
  EXPECT_EQ(stored->last_error, "invalid input: offline");
  EXPECT_EQ(stored->cursor, "v42");
  EXPECT_EQ(events_, 2);
  EXPECT_EQ(services_->started().size(), 3u);
}

TEST_F(ImportCommandsTest, ConnectingAZoteroFolderNeedsItsDatabase) {
  fs::path folder = dir_ / "Zotero";
  fs::create_directories(folder / "zotero.sqlite");  // a folder of that name is not a database
  auto refused = call("zotero_connect_local", Json{{"path", folder.string()}});
  EXPECT_EQ(refused.kind(), "invalid");
  EXPECT_EQ(refused.message(), fmt::format("invalid input: {} isn't a Zotero data folder", folder.string()));
  EXPECT_TRUE(call("import_accounts").json().empty());
  EXPECT_EQ(host_->watch_rebuilds, 0);

  fs::remove(folder / "zotero.sqlite");
  ASSERT_TRUE(base::write_atomic(folder / "zotero.sqlite", "SQLite format 3"));
  ASSERT_TRUE(call("zotero_connect_local", Json{{"path", folder.string()}}).ok);
  auto first = call("import_accounts").json();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(call("import_set_watch", Json{{"id", first[0]["id"]}, {"on", false}}).ok);
  ASSERT_TRUE(call("zotero_connect_local", Json{{"path", folder.string()}}).ok);
  auto again = call("import_accounts").json();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["id"], first[0]["id"]);
  EXPECT_EQ(again[0]["watch"], false);
  EXPECT_EQ(again[0]["label"], "Zotero on this computer");
  EXPECT_EQ(host_->scans, 2);
  EXPECT_EQ(host_->watch_rebuilds, 3);
}

TEST_F(ImportCommandsTest, DisconnectingRemovesTheAccountAndItsCredentials) {
  auto web = account("zotero_web", "777");
  auto missing = call("import_disconnect", Json{{"id", "nope"}});
  EXPECT_EQ(missing.kind(), "not_found");
  EXPECT_EQ(missing.message(), "not found: import account nope");
  EXPECT_EQ(events_, 0);
  auto gone = call("import_disconnect", Json{{"id", web.id}});
  ASSERT_TRUE(gone.ok) << gone.message();
  EXPECT_EQ(host_->forgotten, std::vector<std::string>{"777"});
  EXPECT_TRUE(call("import_accounts").json().empty());
  EXPECT_EQ(events_, 1);
  EXPECT_EQ(call("import_set_watch", Json{{"id", web.id}, {"on", true}}).message(),
            fmt::format("not found: import account {}", web.id));
  EXPECT_EQ(host_->watch_rebuilds, 1);
}

TEST_F(ImportCommandsTest, ReferenceFilesAreImportedInOrderAndTheFirstFailureStopsAll) {
  host_->pending_source = add_stored("ref.pdf", "%PDF-1.4 ref");
  auto none = call("import_reference_files", Json{{"paths", Json::array()}});
  ASSERT_TRUE(none.ok) << none.message();
  EXPECT_EQ(none.json()["added"], 0);
  EXPECT_EQ(events_, 1);
  EXPECT_EQ(host_->watch_rebuilds, 1);

  auto stopped = call("import_reference_files",
                      Json{{"paths", Json::array({(dir_ / "a.bib").string(), (dir_ / "broken.bib").string(),
                                                  (dir_ / "c.bib").string()})}});
  EXPECT_EQ(stopped.message(), "invalid input: broken.bib: line 3");
  EXPECT_EQ(call("import_accounts").json().size(), 1u);
  EXPECT_TRUE(services_->started().empty());
  EXPECT_EQ(events_, 1);

  auto two = call("import_reference_files",
                  Json{{"paths", Json::array({(dir_ / "x.bib").string(), (dir_ / "y.bib").string()})}});
  ASSERT_TRUE(two.ok) << two.message();
  EXPECT_EQ(two.json()["added"], 2);
  EXPECT_EQ(two.json()["titles"], Json::array({"x", "y"}));
  EXPECT_EQ(services_->started().size(), 2u);
  EXPECT_EQ(events_, 2);
  EXPECT_EQ(call("import_reference_files", Json{{"paths", Json::array({""})}}).message(),
            "io error: cannot make an empty path absolute");
}

TEST_F(ImportCommandsTest, SignInFailuresAndCancellingAreAnswered) {
  EXPECT_EQ(call("zotero_sign_in").message(), "invalid input: Zotero sign-in was cancelled.");
  auto cancelled = call("zotero_cancel_sign_in");
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.json().is_null());
  EXPECT_EQ(host_->cancels, 1);
  shell_.answer(std::nullopt);
  EXPECT_EQ(call("import_pick_files").json(), Json::array());
  shell_.answer(Json::array({"/a.bib", "/b.ris"}));
  EXPECT_EQ(call("import_pick_files").json(), Json::array({"/a.bib", "/b.ris"}));
  EXPECT_EQ(shell_.asked().back().title, "Import references");
}

}  // namespace
}  // namespace quilo::desktop::testing
