// Putting back into intake the work a previous run left, and one source on request.
#include "quilo/ingest/intake/resume.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "intake_support.hpp"
#include "library_fixture.hpp"

namespace quilo::ingest::testing {
namespace {
namespace fs = std::filesystem;

class ResumeTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    registry_.by_kind["pdf"] = {steps.step(
                                    "read", 2,
                                    [&](const StepContext& ctx) -> core::Result<void> {
                                      if (ctx.source.kind == "pdf" && hold.load()) gate.wait();
                                      return {};
                                    },
                                    true),
                                steps.step("meta", 2)};
    registry_.by_kind["image"] = {steps.step("thumb", 2)};  // no text step
    registry_.common = {steps.step("index", 3)};
  }
  void TearDown() override {
    gate.open();
    if (jobs_) (void)jobs_->shutdown(5s);
    jobs_.reset();
    rt_.reset();
    LibraryTest::TearDown();
  }
  Jobs& jobs() {
    if (!jobs_) jobs_ = Jobs::create(*rt_, registry_, reports.sink());
    return *jobs_;
  }
  std::string add(std::string_view kind, std::string_view index_status = "pending",
                  std::string_view text_status = "pending") {
    static std::atomic<int> n{0};
    std::string id = add_link("https://example.org/r" + std::to_string(n++), kind);
    exec(fmt::format("UPDATE sources SET index_status = '{}', text_status = '{}' WHERE id = '{}'",
                     index_status, text_status, id));
    return id;
  }
  std::string status(const std::string& id) {
    return value<std::string>("SELECT index_status FROM sources WHERE id = ?1", id).value_or("?");
  }
  std::vector<std::string> runs_of(const std::string& name) {
    std::vector<std::string> out;
    for (auto& r : steps.runs())
      if (r.starts_with(name + ":")) out.push_back(r.substr(name.size() + 1));
    return out;
  }

  std::unique_ptr<rt::Runtime> rt_ = make_runtime();
  StepRegistry registry_;
  std::shared_ptr<Jobs> jobs_;
  Reports reports;
  StepLog steps;
  Gate gate;
  std::atomic<bool> hold{false};
};

TEST_F(ResumeTest, ResumesPendingSourcesOldestFirstAndReopensUnreadOnes) {
  const std::string a = add("web"), b = add("web"), c = add("web");
  const std::string unread_pdf = add("pdf", "ready", "pending");
  const std::string read_pdf = add("pdf", "ready", "ok");
  const std::string unread_image = add("image", "ready", "pending");
  const std::string trashed = add("web");
  exec(fmt::format("UPDATE sources SET deleted_at = '2026-01-02T00:00:00Z' WHERE id = '{}'", trashed));
  const std::string failed = add("web", "failed");

  auto started = collect_pending_sources(jobs(), db());
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(*started, 4u);
  for (const auto& id : {a, b, c, unread_pdf})
    ASSERT_TRUE(eventually([&] { return reports.finished(id); })) << id;
  // Oldest first: jobs are queued in the order the sources were added.
  std::vector<std::string> queued;
  for (const auto& r : reports.all())
    if (r.stage == SourceStage::queued) queued.push_back(r.source_id);
  EXPECT_EQ(queued, (std::vector<std::string>{a, b, c, unread_pdf}));
  EXPECT_EQ(runs_of("read"), std::vector<std::string>{unread_pdf});
  for (const auto& id : {read_pdf, unread_image}) EXPECT_EQ(status(id), "ready");
  EXPECT_EQ(status(trashed), "pending");
  EXPECT_EQ(status(failed), "failed");
}

TEST_F(ResumeTest, SourcesWithAJobAreNotStartedTwiceAndReadySourcesWithoutChunksAreIndexed) {
  hold = true;
  const std::string running = add("pdf");
  ASSERT_TRUE(jobs().start_source(db(), source(running), false, kPriorityUser));
  ASSERT_TRUE(eventually([&] { return gate.arrived() == 1; }));
  const std::string unchunked = add("pdf", "ready", "ok");
  exec(fmt::format(
      "INSERT INTO source_segments (source_id, seq, kind, text) VALUES ('{}', 0, 'page', 'words')",
      unchunked));
  auto started = collect_pending_sources(jobs(), db());
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(*started, 1u);
  ASSERT_TRUE(eventually([&] { return reports.finished(unchunked); }));
  // Only the common steps ran for it.
  EXPECT_EQ(runs_of("index"), std::vector<std::string>{unchunked});
  EXPECT_TRUE(runs_of("read") == std::vector<std::string>{running});
  EXPECT_EQ(status(unchunked), "ready");
  gate.open();
  EXPECT_TRUE(eventually([&] { return reports.finished(running); }));
}

TEST_F(ResumeTest, RetryCancelsTheRunningJobAndQueuesANewOne) {
  hold = true;
  const std::string id = add("pdf");
  ASSERT_TRUE(jobs().start_source(db(), source(id), false, kPriorityUser));
  ASSERT_TRUE(eventually([&] { return gate.arrived() == 1; }));
  hold = false;
  auto retried = retry_source_job(jobs(), db(), id);
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(retried->index_status, "pending");
  ASSERT_TRUE(eventually([&] { return reports.finished(id); }));
  gate.open();
  ASSERT_TRUE(eventually([&] { return jobs().running() == 0; }));
  EXPECT_EQ(runs_of("read").size(), 2u);
  EXPECT_EQ(runs_of("index").size(), 1u);  // the old run stopped before indexing
  EXPECT_EQ(status(id), "ready");
}

TEST_F(ResumeTest, RequeueClearsTheErrorAndRefusesAnUnknownSource) {
  const std::string id = add("web", "failed");
  exec(fmt::format("UPDATE sources SET error = 'old failure' WHERE id = '{}'", id));
  auto requeued = requeue_source(jobs(), db(), id);
  ASSERT_TRUE(requeued);
  EXPECT_EQ(requeued->error, std::nullopt);
  ASSERT_TRUE(eventually([&] { return reports.finished(id); }));
  EXPECT_EQ(status(id), "ready");
  auto missing = requeue_source(jobs(), db(), "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "not found: source 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
}

TEST_F(ResumeTest, ARunLeftByAnEarlierProcessFailsItsSourceInsteadOfResumingIt) {
  const std::string crashed = add("pdf"), other = add("web");
  const fs::path folder = dir() / kRunningFolder;
  fs::create_directories(folder);
  std::ofstream(folder / "0190a1b2-0000-7000-8000-000000000000.3") << crashed;
  std::ofstream(folder / "garbage") << "'; DROP TABLE sources; --";
  auto started = collect_pending_sources(jobs(), db());
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(*started, 1u);
  EXPECT_EQ(status(crashed), "failed");
  EXPECT_EQ(value<std::string>("SELECT error FROM sources WHERE id = ?1", crashed),
            std::string(kInterruptedRead));
  EXPECT_FALSE(fs::exists(folder / "garbage"));
  ASSERT_TRUE(eventually([&] { return reports.finished(other); }));
  EXPECT_TRUE(runs_of("read").empty());
  // This process's own records are never taken for a crash.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(folder); }));
}

}  // namespace
}  // namespace quilo::ingest::testing
