// The application's own intake reads a PDF source with the PDF reading step.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/intake.hpp"
#include "app/setup.hpp"
#include "app/state.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/intake/store.hpp"
#include "quilo/platform/process.hpp"
#include "quilo/rt/runtime.hpp"
#include "quilo/shell/headless.hpp"

namespace quilo::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(IntakePdf, APdfSourceIsReadIntoPageSegments) {
  // Without a resource folder the engine is found through QUILO_PDFIUM_DIR.
  ::setenv("QUILO_PDFIUM_DIR", QUILO_PDFIUM_ENGINE_DIR, 1);
  const fs::path pdf = "/usr/share/doc/texlive-doc/latex/base/alltt.pdf";
  const fs::path d = fs::path(QUILO_TEST_TMP) / ("intake-pdf-" + std::to_string(platform::process_id()));
  fs::remove_all(d);
  fs::create_directories(d);
  auto runtime = std::move(*rt::Runtime::build());
  shell::HeadlessBackend backend;
  auto app =
      std::make_shared<shell::AppHandle>(backend, shell::AppConfig{d, {}, "0.3.4", {"quilo"}}, runtime.get());
  StartContext context{*app, SetupOptions{false}, d};
  for (const auto& module : start_modules()) {
    if (module.name == "application state") { ASSERT_TRUE(module.setup(context)); }
  }
  auto state = app->state<AppState>();
  ASSERT_TRUE(state->jobs);

  auto db = core::Db::open(d / "library");
  ASSERT_TRUE(db);
  auto added = ingest::add_file_source(*db, pdf);
  ASSERT_TRUE(added) << added.error().display();
  ASSERT_EQ(added->source.kind, "pdf");
  const std::string id = added->source.id;
  ASSERT_TRUE(state->jobs->start_source(*db, added->source, false, ingest::kPriorityUser));
  auto status = [&]() -> std::string {
    auto row = core::find_source_by(*db, "s.id", id);
    return row && *row ? (*row)->text_status : std::string();
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (status() != "ok" && status() != "failed" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(status(), "ok");
  auto segments = core::load_segments(*db, id);
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 3u);
  EXPECT_TRUE(segments->at(0).text.starts_with("The alltt environment"));
  EXPECT_EQ(segments->at(1).heading, "2 The Implementation");

  on_run_event(*app, RunEvent::Exit);
  fs::remove_all(d);
}

}  // namespace
}  // namespace quilo::desktop
