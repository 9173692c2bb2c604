// Real documents through the intake entry functions: added as sources, then each source's job
// runs the steps of its kind over the stored copy and ends ready, with its reports in order.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "intake_support.hpp"
#include "library_fixture.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/ingest/intake/registry.hpp"
#include "quilo/ingest/intake/store.hpp"

namespace quilo::ingest::testing {
namespace {
namespace fs = std::filesystem;

// Debian's documentation of the LaTeX base packages (texlive-latex-base-doc, LPPL 1.3c), read
// in place.
const fs::path kDocs = "/usr/share/doc/texlive-doc/latex/base";

// Reads the stored copy through the store's own path lookup and keeps its first line as text.
[[nodiscard]] core::Result<void> read_stored_copy(const StepContext& ctx, std::string_view must_start) {
  auto path = QUILO_TRY(core::source_file_path(ctx.db, ctx.source.id));
  if (!path)
    return std::unexpected(core::CoreError::not_found(fmt::format("file for source {}", ctx.source.id)));
  auto bytes = base::read_file(*path);
  if (!bytes) return std::unexpected(core::CoreError::from_io(bytes.error()));
  if (!bytes->starts_with(must_start))
    return std::unexpected(core::CoreError::unreadable("not what it claims"));
  core::Segment page;
  page.page = 1;
  page.text = bytes->substr(0, bytes->find('\n'));
  QUILO_TRY_VOID(core::replace_segments(ctx.db, ctx.source.id, {page}));
  core::SourceFieldUpdate done;
  done.text_status = "ok";
  return core::update_source_fields(ctx.db, ctx.source.id, done);
}

class RoadTest : public LibraryTest {};

TEST_F(RoadTest, AddedDocumentsGoThroughTheirKindsStepsToReady) {
  for (const char* name : {"alltt.pdf", "bugs.txt"})
    if (!fs::exists(kDocs / name)) GTEST_SKIP() << "texlive-latex-base-doc is not installed";
  const fs::path in = dir().parent_path() / (dir().filename().string() + ".in");
  fs::remove_all(in);
  fs::create_directories(in);
  fs::copy_file(kDocs / "alltt.pdf", in / "alltt manual.docx");  // a PDF under a Word name

  auto rt = make_runtime();
  Reports reports;
  StepLog log;
  RegistrySteps parts;
  parts.pdf_reading = [&] {
    return log.step(
        "pdf", 2, [](const StepContext& ctx) { return read_stored_copy(ctx, "%PDF-"); }, true);
  };
  parts.text = log.step(
      "text", 2, [](const StepContext& ctx) { return read_stored_copy(ctx, ""); }, true);
  parts.chunk = log.step("index", 3, [](const StepContext& ctx) -> core::Result<void> {
    auto segments = QUILO_TRY(core::load_segments(ctx.db, ctx.source.id));
    if (segments.empty()) return std::unexpected(core::CoreError::invalid("There is no text to index."));
    return {};
  });
  auto jobs = Jobs::create(*rt, build_step_registry(parts), reports.sink());

  std::vector<std::string> started;
  std::vector<AddedSource> added;
  for (const fs::path& file : {kDocs / "alltt.pdf", kDocs / "bugs.txt", in / "alltt manual.docx"}) {
    auto a = add_file_source(db(), file);
    ASSERT_TRUE(a) << file << ": " << a.error().display();
    added.push_back(*a);
    if (!a->already_present && jobs->start_source(db(), a->source, false, kPriorityUser))
      started.push_back(a->source.id);
  }
  // The PDF under a Word name is the same bytes: the same source, and no second job.
  EXPECT_EQ(added[0].source.kind, "pdf");
  EXPECT_EQ(added[1].source.kind, "text");
  EXPECT_TRUE(added[2].already_present);
  EXPECT_EQ(added[2].source.id, added[0].source.id);
  ASSERT_EQ(started.size(), 2u);

  for (const auto& id : started) {
    ASSERT_TRUE(eventually([&] { return reports.finished(id); })) << id;
    std::vector<std::string> stages;
    for (const auto& r : reports.of(id)) stages.emplace_back(stage_name(r.stage));
    EXPECT_EQ(stages, (std::vector<std::string>{"queued", "extracting", "indexing", "ready"})) << id;
    EXPECT_EQ(source(id).index_status, "ready");
  }
  EXPECT_EQ(segments(added[0].source.id).at(0).text.substr(0, 5), "%PDF-");
  auto first_line = base::read_file(kDocs / "bugs.txt");
  ASSERT_TRUE(first_line);
  EXPECT_EQ(segments(added[1].source.id).at(0).text, first_line->substr(0, first_line->find('\n')));
  EXPECT_TRUE(jobs->shutdown(std::chrono::seconds(5)));
  fs::remove_all(in);
}

}  // namespace
}  // namespace quilo::ingest::testing
