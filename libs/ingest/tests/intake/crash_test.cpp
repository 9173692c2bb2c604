// A process killed while it reads a source: the next start does not read that source again
// on its own (a document that brings the program down would do it at every start), leaves no
// half-written text, and the user's retry reads it once more.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include "intake_support.hpp"
#include "library_fixture.hpp"
#include "quilo/base/error.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/ingest/intake/resume.hpp"
#include "quilo/platform/process.hpp"
#include "quilo/platform/testing.hpp"

namespace quilo::ingest::testing {
namespace {

// Stores the source's text in one transaction, as the extraction steps do.
[[nodiscard]] core::Result<void> store_text(const StepContext& ctx) {
  core::Segment page;
  page.kind = core::SegmentKind::Page;
  page.page = 1;
  page.text = "The whole text of the page.";
  QUILO_TRY_VOID(core::replace_segments(ctx.db, ctx.source.id, {page}));
  core::SourceFieldUpdate read;
  read.text_status = "ok";
  return core::update_source_fields(ctx.db, ctx.source.id, read);
}

class CrashTest : public LibraryTest {};

TEST_F(CrashTest, TheSourceBeingReadWhenTheProcessWasKilledIsFailedNotResumed) {
  const std::string victim = add_link("https://example.org/crashes", "pdf");
  const std::string bystander = add_link("https://example.org/fine", "web");
  const std::filesystem::path folder = dir();

  // The child reads the source and is killed (SIGKILL, from outside the process) halfway
  // through the step, before it stores anything.
  platform::ExitStatus ended = platform::testing::run_in_child([&] {
    auto db = core::Db::open(folder);
    if (!db) return 2;
    auto rt = make_runtime();
    StepLog log;
    StepRegistry registry;
    registry.by_kind["pdf"] = {log.step(
        "read", 2,
        [](const StepContext&) -> core::Result<void> {
          platform::SpawnOptions kill;
          kill.argv = {"sh", "-c", "kill -KILL $PPID"};
          if (auto child = platform::spawn(kill)) (void)child->wait();
          std::this_thread::sleep_for(10s);
          return {};
        },
        true)};
    auto jobs = Jobs::create(*rt, registry, {});
    auto source = core::find_source_by(*db, "s.id", victim);
    if (!source || !*source) return 3;
    if (!jobs->start_source(*db, **source, false, kPriorityUser)) return 4;
    std::this_thread::sleep_for(10s);
    return 5;  // not killed
  });
  ASSERT_EQ(ended.signal, 9) << "exit code " << ended.code.value_or(-1);

  // The next start.
  auto rt = make_runtime();
  Reports reports;
  StepLog log;
  StepRegistry registry;
  registry.by_kind["pdf"] = {log.step("read", 2, store_text, true)};
  registry.by_kind["web"] = {log.step("fetch", 2, store_text, true)};
  auto jobs = Jobs::create(*rt, registry, reports.sink());
  auto started = collect_pending_sources(*jobs, db());
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(*started, 1u);  // the bystander only
  ASSERT_TRUE(eventually([&] { return reports.finished(bystander); }));
  EXPECT_EQ(source(victim).index_status, "failed");
  EXPECT_EQ(source(victim).error, std::string(kInterruptedRead));
  EXPECT_TRUE(segments(victim).empty());
  // Listing again starts nothing for it.
  auto again = collect_pending_sources(*jobs, db());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);

  // The user retries: read once more, to the end.
  auto retried = retry_source_job(*jobs, db(), victim);
  ASSERT_TRUE(retried) << retried.error().display();
  ASSERT_TRUE(eventually([&] { return reports.finished(victim); }));
  EXPECT_EQ(source(victim).index_status, "ready");
  EXPECT_EQ(segments(victim).size(), 1u);
  EXPECT_TRUE(jobs->shutdown(5s));
}

}  // namespace
}  // namespace quilo::ingest::testing
