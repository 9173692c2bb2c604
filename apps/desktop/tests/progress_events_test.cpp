// The background services' reports on their way to the interface: what each emitter pokes and
// sends, and the order in which "source-progress" events of a running intake reach the shell.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/intake.hpp"
#include "app/progress_events.hpp"
#include "app/setup.hpp"
#include "app/state.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/json.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/settings.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/intake/store.hpp"
#include "quilo/net/testing/fake_server.hpp"
#include "quilo/platform/process.hpp"
#include "quilo/rt/runtime.hpp"
#include "quilo/shell/headless.hpp"

namespace quilo::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path scratch(std::string_view name) {
  fs::path d = fs::path(QUILO_TEST_TMP) /
               ("intake-events-" + std::to_string(platform::process_id()) + "-" + std::string(name));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(SourceProgressEmitter, PokesTheServicesThenEmits) {
  shell::HeadlessBackend backend;
  auto app = std::make_shared<shell::AppHandle>(
      backend, shell::AppConfig{scratch("hooks"), {}, "0.3.4", {"quilo"}}, nullptr);
  std::vector<std::string> trace;
  app->listen(std::string(kSourceProgressEvent),
              [&](const Json& payload) { trace.push_back("event " + payload.dump()); });
  SourceProgressHooks hooks{[&] { trace.push_back("refresh"); }, [&] { trace.push_back("wake"); },
                            [&](bool failed) { trace.push_back(failed ? "import error" : "import ok"); }};
  auto emit = source_progress_emitter(app, hooks);
  struct Case {
    ingest::SourceProgress report;
    std::vector<std::string> trace;
  };
  const std::vector<Case> cases{
      {{"s", ingest::SourceStage::queued, 0.0f, std::nullopt},
       {R"(event {"source_id":"s","stage":"queued","progress":0.0})"}},
      {{"s", ingest::SourceStage::extracting, 0.25f, std::nullopt},
       {R"(event {"source_id":"s","stage":"extracting","progress":0.25})"}},
      {{"s", ingest::SourceStage::ready, 1.0f, std::nullopt},
       {"refresh", "wake", "import ok", R"(event {"source_id":"s","stage":"ready","progress":1.0})"}},
      {{"s", ingest::SourceStage::failed, 0.0f, "This PDF is damaged."},
       {"import error",
        R"(event {"source_id":"s","stage":"failed","progress":0.0,"error":"This PDF is damaged."})"}},
  };
  for (const auto& c : cases) {
    trace.clear();
    emit(c.report);
    EXPECT_EQ(trace, c.trace) << ingest::stage_name(c.report.stage);
  }
  // Without services and after the application is gone, reports are dropped quietly.
  auto bare = source_progress_emitter(app, {});
  bare(ingest::SourceProgress{"s", ingest::SourceStage::ready, 1.0f, std::nullopt});
  std::weak_ptr<shell::AppHandle> gone;
  {
    auto short_lived = std::make_shared<shell::AppHandle>(backend, app->config(), nullptr);
    gone = short_lived;
  }
  source_progress_emitter(
      gone, hooks)(ingest::SourceProgress{"s", ingest::SourceStage::queued, 0.0f, std::nullopt});
}

TEST(IndexProgressEmitter, PayloadsByPhaseAndARefreshBeforeReady) {
  shell::HeadlessBackend backend;
  auto app = std::make_shared<shell::AppHandle>(
      backend, shell::AppConfig{scratch("index"), {}, "0.3.4", {"quilo"}}, nullptr);
  std::vector<std::string> trace;
  app->listen(std::string(kIndexProgressEvent),
              [&](const Json& payload) { trace.push_back(payload.dump()); });
  auto emit = index_progress_emitter(app, [&] { trace.push_back("refresh"); });
  const std::vector<std::pair<embed::EmbedEvent, std::vector<std::string>>> cases{
      {embed::EmbedDownloading{1024, std::nullopt},
       {R"({"phase":"downloading","received":1024,"total":null})"}},
      {embed::EmbedDownloading{10, 90}, {R"({"phase":"downloading","received":10,"total":90})"}},
      {embed::EmbedEmbedding{3, 7}, {R"({"phase":"embedding","done":3,"total":7})"}},
      {embed::EmbedReady{}, {"refresh", R"({"phase":"ready"})"}},
      {embed::EmbedFailed{"The model could not be downloaded."},
       {R"({"phase":"failed","error":"The model could not be downloaded."})"}},
  };
  for (const auto& [event, expected] : cases) {
    trace.clear();
    emit(event);
    EXPECT_EQ(trace, expected);
  }
}

TEST(LibraryProfileEmitter, SendsTheProfileWhole) {
  shell::HeadlessBackend backend;
  auto app = std::make_shared<shell::AppHandle>(
      backend, shell::AppConfig{scratch("profile"), {}, "0.3.4", {"quilo"}}, nullptr);
  std::vector<Json> seen;
  app->listen(std::string(kLibraryProfileChangedEvent),
              [&](const Json& payload) { seen.push_back(payload); });
  embed::LibraryProfile profile;
  profile.themes.push_back({"graphs", {"graph", "edge"}, {"a", "b"}, 2, 1});
  profile.source_count = 9;
  profile.computed_at = "2026-12-18T03:00:00.000000Z";
  library_profile_emitter(app)(profile);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].dump(), embed::library_profile_json(profile));
  EXPECT_EQ(embed::read_library_profile(seen[0].dump()), profile);
}

// A step that reports halfway through.
class HalfwayStep final : public ingest::IngestStep {
 public:
  explicit HalfwayStep(std::uint8_t stage) : stage_(stage) {}
  std::uint8_t stage() const override { return stage_; }
  bool reads_text() const override { return false; }
  core::Result<void> run(const ingest::StepContext& ctx) const override {
    ctx.report(0.5f);
    return {};
  }

 private:
  std::uint8_t stage_;
};

// A headless application with its state set up as at start, recording the source progress
// payloads the shell's event channel carries.
class IntakeEvents : public ::testing::Test {
 protected:
  void start(const std::string& name) {
    runtime_ = std::move(*rt::Runtime::build());
    dir_ = scratch(name);
    app_ = std::make_shared<shell::AppHandle>(backend_, shell::AppConfig{dir_, {}, "0.3.4", {"quilo"}},
                                              runtime_.get());
    StartContext context{*app_, SetupOptions{false}, dir_};
    for (const auto& module : start_modules())
      if (module.name == "application state") { ASSERT_TRUE(module.setup(context)); }
    state_ = app_->state<AppState>();
  }
  void TearDown() override {
    if (app_) on_run_event(*app_, RunEvent::Exit);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  [[nodiscard]] std::vector<Json> lines() {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    return lines_;
  }

  std::mutex lines_mutex_;
  std::vector<Json> lines_;
  shell::HeadlessBackend backend_{[this](const Json& l) {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    if (l.value("event", "") == kSourceProgressEvent) lines_.push_back(l["payload"]);
  }};
  std::unique_ptr<rt::Runtime> runtime_;
  fs::path dir_;
  std::shared_ptr<shell::AppHandle> app_;
  std::shared_ptr<AppState> state_;
};

TEST_F(IntakeEvents, ReachTheShellInOrderDuringAnIntake) {
  start("road");
  auto state = state_;
  ASSERT_TRUE(state->jobs);

  auto db = core::Db::open(dir_ / "library");
  ASSERT_TRUE(db);
  auto first = ingest::add_link_source(*db, "https://example.org/first", "link");
  ASSERT_TRUE(first) << first.error().display();
  // The application's own jobs: a kind without steps of its own runs the common steps only
  // (and nothing reaches outside this computer).
  ASSERT_TRUE(core::set_source_kind(*db, first->source.id, "image"));
  first->source.kind = "image";
  ASSERT_TRUE(state->jobs->start_source(*db, first->source, false, ingest::kPriorityUser));
  const std::string id = first->source.id;
  auto stages_of = [&](const std::string& source) {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l["source_id"] == source) out.push_back(l["stage"].get<std::string>() + " " + l["progress"].dump());
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !stages_of(id).empty() && stages_of(id).back() == "ready 1.0"; }));
  const auto first_stages = stages_of(id);
  EXPECT_EQ(first_stages.front(), "queued 0.0");
  for (std::size_t i = 1; i + 1 < first_stages.size(); ++i)
    EXPECT_TRUE(first_stages[i].starts_with("indexing ")) << first_stages[i];

  // Jobs over the same progress cell, with steps of every stage.
  ingest::StepRegistry registry;
  registry.by_kind["web"] = {std::make_shared<HalfwayStep>(1), std::make_shared<HalfwayStep>(2)};
  registry.common = {std::make_shared<HalfwayStep>(3)};
  auto jobs = ingest::Jobs::create(*runtime_, registry, ingest::forward_to(state->progress_cell));
  auto page = ingest::add_link_source(*db, "https://example.org/page", "link");
  ASSERT_TRUE(page);
  ASSERT_TRUE(jobs->start_source(*db, page->source, false, ingest::kPriorityUser));
  ASSERT_TRUE(eventually([&] { return stages_of(page->source.id).size() == 8; }));
  const std::vector<std::string> expected{"queued 0.0",
                                          "converting 0.0",
                                          "converting " + Json(0.5f / 3).dump(),
                                          "extracting " + Json(1.0f / 3).dump(),
                                          "extracting " + Json(1.5f / 3).dump(),
                                          "indexing " + Json(2.0f / 3).dump(),
                                          "indexing " + Json(2.5f / 3).dump(),
                                          "ready 1.0"};
  EXPECT_EQ(stages_of(page->source.id), expected);

  // The exit event stops the application's jobs.
  on_run_event(*app_, RunEvent::Exit);
  EXPECT_EQ(state->jobs->running(), 0u);
  EXPECT_TRUE(jobs->shutdown(5s));
}

TEST_F(IntakeEvents, AWebPageIsFetchedAndReadByTheApplicationsSteps) {
  // A page of Debian's developers reference (GPL-2+) in invented site furniture, from the web
  // extraction's test data, served on this computer.
  const fs::path page = fs::path(QUILO_TEST_PAPERS).parent_path() / "web" / "pages" / "devref-l10n.html";
  auto html = base::read_file(page);
  ASSERT_TRUE(html) << page;
  net::fake::Server server;
  server.route("GET", "/devref", net::fake::Reply::ok(*html, "text/html; charset=utf-8"));

  start("web-road");
  auto state = state_;
  auto db = core::Db::open(dir_ / "library");
  ASSERT_TRUE(db);
  // Pasted links on this computer are refused, so the source is written as a stored link.
  const std::string id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  auto inserted = db->with_writer([&](core::sql::Connection& c) -> core::Result<void> {
    QUILO_TRY_VOID(
        c.execute("INSERT INTO sources (id, kind, title, storage_mode, url, url_key, origin, added_at) "
                  "VALUES (?1, 'web', 'a page', 'copy', ?2, ?2, 'link', '2026-12-18T00:00:00Z')",
                  id, server.url("/devref")));
    return {};
  });
  ASSERT_TRUE(inserted) << inserted.error().display();
  auto source = core::find_source_by(*db, "s.id", id);
  ASSERT_TRUE(source && *source);
  ASSERT_TRUE(state->jobs->start_source(*db, **source, false, ingest::kPriorityUser));
  auto stages = [&] {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l["stage"].get<std::string>());
    return out;
  };
  ASSERT_TRUE(eventually(
      [&] {
        auto all = stages();
        return !all.empty() && (all.back() == "ready" || all.back() == "failed");
      },
      60s));
  auto all = stages();
  EXPECT_EQ(all.front(), "queued");
  EXPECT_EQ(all.back(), "ready");
  auto segments = core::load_segments(*db, id);
  ASSERT_TRUE(segments);
  ASSERT_FALSE(segments->empty());
  std::string text;
  for (const auto& s : *segments) text += s.text + "\n";
  // The article's words (devref-l10n.txt beside the page), without the site's furniture.
  EXPECT_NE(text.find("Debian supports an ever-increasing number of natural languages."), std::string::npos)
      << text.substr(0, 300);
  EXPECT_EQ(text.find("cookie"), std::string::npos);
}

}  // namespace
}  // namespace quilo::desktop
