// Intake jobs: the life of a job, its reports, retries and cancellation, and the step runner.
#include "quilo/ingest/intake/jobs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "intake_support.hpp"
#include "library_fixture.hpp"
#include "quilo/base/json.hpp"
#include "quilo/ingest/intake/registry.hpp"
#include "quilo/ingest/intake/store.hpp"

namespace quilo::ingest::testing {
namespace {

[[nodiscard]] core::Result<void> fail_with(core::CoreError e) { return std::unexpected(std::move(e)); }

class JobsTest : public LibraryTest {
 protected:
  void TearDown() override {
    if (jobs_) (void)jobs_->shutdown(5s);
    jobs_.reset();
    rt_.reset();
    LibraryTest::TearDown();
  }
  Jobs& jobs(StepRegistry registry, JobsConfig config = {}) {
    jobs_ = Jobs::create(*rt_, std::move(registry), reports.sink(), config);
    return *jobs_;
  }
  std::string pending(std::string_view kind = "web") {
    static std::atomic<int> n{0};
    return add_link("https://example.org/" + std::to_string(n++), kind);
  }
  bool start(const std::string& id, std::uint8_t priority = kPriorityUser) {
    return jobs_->start_source(db(), source(id), false, priority);
  }
  [[nodiscard]] std::optional<std::string> status(const std::string& id) {
    return value<std::string>("SELECT index_status FROM sources WHERE id = ?1", id);
  }
  [[nodiscard]] std::optional<std::string> error_of(const std::string& id) {
    auto v = value<std::optional<std::string>>("SELECT error FROM sources WHERE id = ?1", id);
    return v ? *v : std::nullopt;
  }

  std::unique_ptr<rt::Runtime> rt_ = make_runtime();
  std::shared_ptr<Jobs> jobs_;
  Reports reports;
  StepLog steps;
};

TEST_F(JobsTest, ASuccessfulJobReportsEveryStageAndEndsReady) {
  StepRegistry registry;
  registry.by_kind["slides"] = {steps.step("convert", 1), steps.step("read", 2), steps.step("figures", 2),
                                steps.step("meta", 2)};
  registry.common = {steps.step("sort", 3), steps.step("index", 3)};
  auto& j = jobs(registry);
  const std::string id = pending("slides");
  ASSERT_TRUE(start(id));
  ASSERT_TRUE(eventually([&] { return reports.finished(id); }));

  std::vector<std::pair<std::string, float>> seen;
  for (const auto& r : reports.of(id)) seen.emplace_back(std::string(stage_name(r.stage)), r.progress);
  const std::vector<std::pair<std::string, float>> expected{
      {"queued", 0.0f},         {"converting", 0.0f},   {"extracting", 1.0f / 6}, {"extracting", 2.0f / 6},
      {"extracting", 3.0f / 6}, {"indexing", 4.0f / 6}, {"indexing", 5.0f / 6},   {"ready", 1.0f}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(source_progress_json(reports.of(id).back()).dump(),
            fmt::format(R"({{"source_id":"{}","stage":"ready","progress":1.0}})", id));
  EXPECT_EQ(status(id), "ready");
  EXPECT_EQ(error_of(id), std::nullopt);
  EXPECT_TRUE(eventually([&] { return !j.has_job(id); }));
  EXPECT_EQ(j.running(), 0u);
}

TEST_F(JobsTest, TheSameSourceIsAcceptedOnceWhileItsJobLasts) {
  Gate gate;
  StepRegistry registry;
  registry.common = {steps.step("wait", 3, [&](const StepContext&) -> core::Result<void> {
    gate.wait();
    return {};
  })};
  jobs(registry);
  const std::string id = pending();
  EXPECT_TRUE(start(id));
  EXPECT_FALSE(start(id));
  EXPECT_EQ(reports.of(id).size(), 1u);  // one "queued", none for the refused start
  gate.open();
  ASSERT_TRUE(eventually([&] { return reports.finished(id); }));
  EXPECT_EQ(steps.runs().size(), 1u);
}

// How a step's error becomes the run's outcome.
TEST_F(JobsTest, StepErrorsBecomeOutcomesByKind) {
  struct Case {
    core::CoreError error;
    JobOutcome outcome;
  };
  const std::vector<Case> cases{
      {core::CoreError::not_found("source abc"), JobOutcome::failed("not found: source abc")},
      {core::CoreError::invalid("the page is empty"), JobOutcome::failed("the page is empty")},
      {core::CoreError::unreadable("The PDF is damaged."), JobOutcome::unreadable("The PDF is damaged.")},
      {core::CoreError::conflict("source with hash x"),
       JobOutcome::failed("already exists: source with hash x")},
      {core::CoreError::database(1, "no such table: x"),
       JobOutcome::failed("database error: no such table: x")},
  };
  for (const auto& c : cases) {
    StepRegistry registry;
    registry.by_kind["web"] = {steps.step("fail", 2, [&](const StepContext&) { return fail_with(c.error); })};
    registry.common = {steps.step("never", 3)};
    auto& j = jobs(registry);
    const std::string id = pending();
    EXPECT_EQ(run_source_steps(j, db(), source(id), {}, false), c.outcome) << c.error.display();
  }
  for (const auto& run : steps.runs()) EXPECT_FALSE(run.starts_with("never")) << run;
}

TEST_F(JobsTest, RunnerPicksTheStepListAndClampsProgress) {
  StepRegistry registry;
  registry.by_kind["web"] = {steps.step("fetch", 2, [](const StepContext& ctx) -> core::Result<void> {
    ctx.report(1.5f);
    ctx.report(-1.0f);
    ctx.report(0.5f);
    return {};
  })};
  registry.common = {steps.step("index", 3)};
  auto& j = jobs(registry);
  const std::string web = pending("web"), image = pending("image");
  EXPECT_EQ(run_source_steps(j, db(), source(web), {}, false), JobOutcome::done());
  std::vector<float> fractions;
  for (const auto& r : reports.of(web)) fractions.push_back(r.progress);
  EXPECT_EQ(fractions, (std::vector<float>{0.0f, 0.5f, 0.0f, 0.25f, 0.5f}));
  // An index-only run and a kind without steps of its own run the common steps alone.
  EXPECT_EQ(run_source_steps(j, db(), source(web), {}, true), JobOutcome::done());
  EXPECT_EQ(run_source_steps(j, db(), source(image), {}, false), JobOutcome::done());
  EXPECT_EQ(steps.runs(),
            (std::vector<std::string>{"fetch:" + web, "index:" + web, "index:" + web, "index:" + image}));
  // No steps at all: done, without a step report.
  auto& empty = jobs(StepRegistry{});
  EXPECT_EQ(run_source_steps(empty, db(), source(image), {}, false), JobOutcome::done());
}

TEST_F(JobsTest, CancellingDuringTheThirdOfFiveStepsStopsBeforeTheFourth) {
  rt::CancellationToken cancel;
  StepRegistry registry;
  registry.by_kind["web"] = {steps.step("1", 2), steps.step("2", 2),
                             steps.step("3", 2,
                                        [&](const StepContext&) -> core::Result<void> {
                                          cancel.cancel();
                                          return {};
                                        }),
                             steps.step("4", 2), steps.step("5", 2)};
  auto& j = jobs(registry);
  const std::string id = pending();
  EXPECT_EQ(run_source_steps(j, db(), source(id), cancel, false), JobOutcome::cancelled());
  EXPECT_EQ(steps.runs().size(), 3u);
  // Cancelled while the last step ran: still cancelled.
  rt::CancellationToken late;
  StepRegistry one;
  one.common = {steps.step("last", 3, [&](const StepContext&) -> core::Result<void> {
    late.cancel();
    return {};
  })};
  EXPECT_EQ(run_source_steps(jobs(one), db(), source(id), late, false), JobOutcome::cancelled());
}

TEST_F(JobsTest, AFailedRunIsRepeatedOnceAfterTheDelayThenTheSourceFails) {
  std::vector<std::chrono::steady_clock::time_point> at;
  std::mutex at_mutex;
  StepRegistry registry;
  registry.common = {steps.step("fail", 3, [&](const StepContext&) {
    std::lock_guard<std::mutex> lock(at_mutex);
    at.push_back(std::chrono::steady_clock::now());
    return fail_with(core::CoreError::invalid("no text in this page"));
  })};
  jobs(registry);
  const std::string id = pending();
  ASSERT_TRUE(start(id));
  ASSERT_TRUE(eventually([&] { return reports.finished(id); }));
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[1] - at[0], 1s);
  const SourceProgress last = reports.of(id).back();
  EXPECT_EQ(last, (SourceProgress{id, SourceStage::failed, 0.0f, "no text in this page"}));
  EXPECT_EQ(
      source_progress_json(last).dump(),
      fmt::format(R"({{"source_id":"{}","stage":"failed","progress":0.0,"error":"no text in this page"}})",
                  id));
  EXPECT_EQ(status(id), "failed");
  EXPECT_EQ(error_of(id), "no text in this page");
}

TEST_F(JobsTest, UnreadableIsNeverRetriedAndACrashIsAFailure) {
  std::atomic<int> unreadable_runs{0}, crash_runs{0};
  StepRegistry registry;
  registry.by_kind["pdf"] = {steps.step("damaged", 2, [&](const StepContext&) {
    ++unreadable_runs;
    return fail_with(core::CoreError::unreadable("This PDF is damaged."));
  })};
  registry.by_kind["web"] = {steps.step("crash", 2, [&](const StepContext&) -> core::Result<void> {
    ++crash_runs;
    throw std::runtime_error("bad page tree");
  })};
  auto& j = jobs(registry, JobsConfig{.retry_delay = 10ms});
  const std::string pdf = pending("pdf"), web = pending("web");
  ASSERT_TRUE(start(pdf));
  ASSERT_TRUE(start(web));
  ASSERT_TRUE(eventually([&] { return reports.finished(pdf) && reports.finished(web); }));
  EXPECT_EQ(unreadable_runs.load(), 1);
  EXPECT_EQ(error_of(pdf), "This PDF is damaged.");
  EXPECT_EQ(crash_runs.load(), 2);
  const auto error = reports.of(web).back().error.value_or("");
  EXPECT_TRUE(error.starts_with("the pipeline crashed: ")) << error;
  EXPECT_NE(error.find("bad page tree"), std::string::npos) << error;
  EXPECT_EQ(status(web), "failed");
  EXPECT_EQ(j.running(), 0u);
}

TEST_F(JobsTest, TwoJobsRunAtOnceAndTheRestWaitInOrder) {
  Gate gate;
  std::atomic<int> inside{0}, most{0};
  StepRegistry registry;
  registry.common = {steps.step("work", 3, [&](const StepContext&) -> core::Result<void> {
    int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
    gate.wait();
    --inside;
    return {};
  })};
  jobs(registry);
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(pending());
  // Many adds at once from several threads.
  std::vector<std::thread> adders;
  for (int t = 0; t < 3; ++t)
    adders.emplace_back([&, t] {
      for (int i = t; i < 12; i += 3) EXPECT_TRUE(start(ids[i]));
    });
  for (auto& a : adders) a.join();
  ASSERT_TRUE(eventually([&] { return gate.arrived() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.arrived(), 2);
  for (const auto& id : ids) EXPECT_EQ(reports.of(id).front().stage, SourceStage::queued);
  gate.open();
  ASSERT_TRUE(eventually([&] {
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return reports.finished(id); });
  }));
  EXPECT_EQ(most.load(), 2);
}

TEST_F(JobsTest, WaitingJobsAreServedByPriorityAndAPromotedOneFirst) {
  Gate gate;
  StepRegistry registry;
  registry.common = {steps.step("work", 3, [&](const StepContext& ctx) -> core::Result<void> {
    if (ctx.source.kind == "gate") gate.wait();
    return {};
  })};
  jobs(registry, JobsConfig{.slot_count = 1});
  const std::string a = pending("gate");
  ASSERT_TRUE(start(a));
  ASSERT_TRUE(eventually([&] { return gate.arrived() == 1; }));
  const std::string c = pending(), d = pending(), e = pending(), f = pending();
  ASSERT_TRUE(start(c, kPriorityBackground));
  ASSERT_TRUE(start(d));
  ASSERT_TRUE(start(e, kPriorityBackground));
  ASSERT_TRUE(start(f));
  ASSERT_TRUE(eventually([&] { return jobs_->slots()->waiting_count() == 4; }));
  jobs_->prioritize_source(e);
  jobs_->prioritize_source(a);  // holds the slot: nothing changes
  gate.open();
  ASSERT_TRUE(eventually([&] { return reports.finished(c); }));
  EXPECT_EQ(steps.runs(),
            (std::vector<std::string>{"work:" + a, "work:" + e, "work:" + d, "work:" + f, "work:" + c}));
}

TEST_F(JobsTest, CancellingAWaitingJobMeansItNeverRunsNorWrites) {
  Gate gate;
  StepRegistry registry;
  registry.common = {steps.step("work", 3, [&](const StepContext& ctx) -> core::Result<void> {
    if (ctx.source.kind == "gate") gate.wait();
    return {};
  })};
  auto& j = jobs(registry);
  const std::string a = pending("gate"), b = pending("gate"), waiting = pending(), next = pending();
  for (const auto& id : {a, b, waiting, next}) ASSERT_TRUE(start(id));
  ASSERT_TRUE(eventually([&] { return gate.arrived() == 2; }));
  j.cancel_source_job(waiting);
  EXPECT_FALSE(j.has_job(waiting));
  gate.open();
  ASSERT_TRUE(eventually([&] { return reports.finished(next); }));
  std::this_thread::sleep_for(50ms);
  for (const auto& run : steps.runs()) EXPECT_NE(run, "work:" + waiting);
  EXPECT_EQ(reports.of(waiting).size(), 1u);
  EXPECT_EQ(status(waiting), "pending");
  EXPECT_TRUE(eventually([&] { return j.slots()->free_slots() == 2; }));
}

TEST_F(JobsTest, ARestartedSourceKeepsItsNewJobWhenTheOldStepFinishes) {
  Gate first_run;
  std::atomic<int> runs{0};
  StepRegistry registry;
  registry.by_kind["web"] = {steps.step("slow", 2, [&](const StepContext&) -> core::Result<void> {
    if (++runs == 1) first_run.wait();
    return {};
  })};
  registry.common = {steps.step("index", 3)};
  auto& j = jobs(registry);
  const std::string id = pending();
  ASSERT_TRUE(start(id));
  ASSERT_TRUE(eventually([&] { return first_run.arrived() == 1; }));
  j.cancel_source_job(id);
  ASSERT_TRUE(start(id));  // accepted at once, while the old step still runs
  ASSERT_TRUE(eventually([&] { return reports.finished(id); }));
  EXPECT_TRUE(eventually([&] { return !j.has_job(id); }));
  first_run.open();
  ASSERT_TRUE(eventually([&] { return j.running() == 0; }));
  // The old run stopped before its next step and reported nothing more.
  const auto all = steps.runs();
  EXPECT_EQ(std::count(all.begin(), all.end(), "index:" + id), 1);
  EXPECT_EQ(reports.of(id).back().stage, SourceStage::ready);
}

TEST_F(JobsTest, ASourcePurgedWhileItsJobRunsIsLeftGoneAndNothingIsReported) {
  Gate gate;
  StepRegistry registry;
  registry.by_kind["web"] = {steps.step("store", 2, [&](const StepContext& ctx) -> core::Result<void> {
    gate.wait();
    core::Segment page;
    page.text = "late text";
    return core::replace_segments(ctx.db, ctx.source.id, {page});
  })};
  registry.common = {steps.step("index", 3)};
  auto& j = jobs(registry);
  const std::string id = pending();
  ASSERT_TRUE(start(id));
  ASSERT_TRUE(eventually([&] { return gate.arrived() == 1; }));
  // What the removal commands do: stop the job, trash the source, remove it for good.
  j.cancel_source_job(id);
  ASSERT_TRUE(core::soft_delete_source(db(), id));
  ASSERT_TRUE(purge_source(db(), id));
  gate.open();
  ASSERT_TRUE(eventually([&] { return j.running() == 0; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM sources"), 0);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM source_segments"), 0);
  EXPECT_EQ(reports.of(id).size(), 2u);  // queued, and the step's stage before the purge
  for (const auto& run : steps.runs()) EXPECT_NE(run, "index:" + id);
}

TEST_F(JobsTest, AJobCancelledWhileItsFailingStepRunsWritesNothing) {
  Gate gate;
  std::atomic<int> runs{0};
  StepRegistry registry;
  registry.common = {steps.step("fail", 3, [&](const StepContext& ctx) {
    if (++runs == 1) gate.wait();
    return ctx.source.kind == "web" && runs == 1 ? fail_with(core::CoreError::unreadable("damaged"))
                                                 : core::Result<void>{};
  })};
  auto& j = jobs(registry);
  const std::string id = pending();
  ASSERT_TRUE(start(id));
  ASSERT_TRUE(eventually([&] { return gate.arrived() == 1; }));
  // The user retries: the old job is cancelled and a new one queued at once.
  j.cancel_source_job(id);
  ASSERT_TRUE(start(id));
  ASSERT_TRUE(eventually([&] { return reports.finished(id); }));
  gate.open();
  ASSERT_TRUE(eventually([&] { return j.running() == 0; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reports.of(id).back().stage, SourceStage::ready);
  EXPECT_EQ(status(id), "ready");
  EXPECT_EQ(error_of(id), std::nullopt);
}

TEST_F(JobsTest, ShutdownWaitsForRunningStepsOnlyUpToItsLimit) {
  Gate gate;
  StepRegistry registry;
  registry.common = {steps.step("stuck", 3, [&](const StepContext&) -> core::Result<void> {
    gate.wait();
    return {};
  })};
  auto& j = jobs(registry);
  EXPECT_TRUE(j.shutdown(100ms));  // nothing running: at once
  const std::string id = pending(), queued = pending(), third = pending();
  for (const auto& s : {id, queued, third}) ASSERT_TRUE(start(s));
  ASSERT_TRUE(eventually([&] { return gate.arrived() == 2; }));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(j.shutdown(100ms));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[exit] background jobs were still running at exit\n");
  EXPECT_FALSE(j.has_job(id));
  // A normal end: the steps still running are not taken for a crash at the next start.
  EXPECT_TRUE(std::filesystem::is_empty(dir() / kRunningFolder));
  gate.open();
  EXPECT_TRUE(eventually([&] { return j.running() == 0; }));
  EXPECT_EQ(status(third), "pending");  // stopped jobs write nothing
}

TEST(ProgressCell, DropsReportsUntilSetAndKeepsTheFirstSink) {
  auto cell = std::make_shared<ProgressCell>();
  ProgressSink forward = forward_to(cell);
  forward(SourceProgress{"early", SourceStage::queued, 0.0f, std::nullopt});
  std::vector<std::string> first, second;
  EXPECT_TRUE(cell->set([&](SourceProgress r) { first.push_back(r.source_id); }));
  EXPECT_FALSE(cell->set([&](SourceProgress r) { second.push_back(r.source_id); }));
  forward(SourceProgress{"late", SourceStage::indexing, 0.5f, std::nullopt});
  EXPECT_EQ(first, std::vector<std::string>{"late"});
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(source_progress_json(SourceProgress{"s", SourceStage::indexing, 0.5f, std::nullopt}).dump(),
            R"({"source_id":"s","stage":"indexing","progress":0.5})");
}

TEST(StepRegistry, KindsGetTheirStepsInOrderAndMissingStepsAreLeftOut) {
  std::map<const IngestStep*, std::string> names;
  StepLog log;
  auto named = [&](std::string name, std::uint8_t stage) {
    auto step = log.step(name, stage);
    names[step.get()] = std::move(name);
    return step;
  };
  RegistrySteps parts;
  parts.fetch = [&] { return named("fetch", 2); };
  parts.pdf_reading = [&] { return named("pdf", 2); };
  parts.metadata = named("meta", 2);
  parts.pdf_convert = [&] { return named("convert", 1); };
  parts.office = [&] { return named("office", 2); };
  parts.latex = named("latex", 2);
  parts.sort = named("sort", 3);
  parts.chunk = named("chunk", 3);
  const StepRegistry registry = build_step_registry(parts);
  auto list = [&](const std::vector<StepHandle>& steps) {
    std::string out;
    for (const auto& s : steps) out += (out.empty() ? "" : ",") + names.at(s.get());
    return out;
  };
  std::map<std::string, std::string> kinds;
  for (const auto& [kind, steps] : registry.by_kind) kinds[kind] = list(steps);
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"pdf", "fetch,pdf,meta"},
                                                       {"web", "fetch"},
                                                       {"gdoc", "fetch,pdf"},
                                                       {"gslides", "fetch,pdf"},
                                                       {"gsheet", "fetch,pdf"},
                                                       {"slides", "convert,office"},
                                                       {"docx", "convert,office"},
                                                       {"draft", "latex"}}));
  EXPECT_EQ(list(registry.common), "sort,chunk");
  // One fetch step object per kind.
  EXPECT_NE(registry.by_kind.at("web")[0], registry.by_kind.at("pdf")[0]);
  // Registering for a kind that has a list appends.
  StepRegistry more = add_fetch_step(registry, "web", named("second", 2));
  EXPECT_EQ(list(more.by_kind.at("web")), "fetch,second");
}

}  // namespace
}  // namespace quilo::ingest::testing
