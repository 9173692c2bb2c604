// A source taken out of the library with its notes, into a folder the person picks.
#include <gtest/gtest.h>

#include "commands/source_commands/export.hpp"
#include "quilo/platform/testing.hpp"
#include "support/source_commands_harness.hpp"

namespace quilo::desktop::testing {
namespace {

namespace sc = cmd::source_commands;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class SourceExportTest : public SourceCommandsTest {
 protected:
  void SetUp() override {
    SourceCommandsTest::SetUp();
    sign_in();
    out_ = dir_ / "out";
    fs::create_directories(out_);
    shell_.answer(Json(out_.string()));
  }
  Answer export_source(const std::string& id) { return call("export_source", Json{{"id", id}}); }
  fs::path out_;
};

TEST_F(SourceExportTest, TheFileAndItsNotesGoBesideEachOtherWithoutReplacingAnything) {
  std::string id = add_stored("paper.PDF", "%PDF-1.4 paper");
  exec(fmt::format("UPDATE sources SET title = 'Deep nets' WHERE id = '{}'", id));
  exec(fmt::format(
      "INSERT INTO source_annotations (source_id, data_json, updated_at) VALUES ('{}', "
      "'{{\"v\":1,\"strokes\":[],\"highlights\":[{{\"id\":\"h1\",\"page\":2,\"text\":\"a finding\","
      "\"comment\":\"check this\"}}]}}', '2026-01-01T00:00:00Z')",
      id));
  auto first = export_source(id);
  ASSERT_TRUE(first.ok) << first.message();
  EXPECT_EQ(first.json()["file"], (out_ / "Deep nets.PDF").string());
  EXPECT_EQ(first.json()["notes"], (out_ / "Deep nets - notes.md").string());
  EXPECT_EQ(base::read_file(out_ / "Deep nets.PDF").value_or(""), "%PDF-1.4 paper");
  std::string notes = base::read_file(out_ / "Deep nets - notes.md").value_or("");
  EXPECT_TRUE(notes.starts_with("# Deep nets\n")) << notes;
  auto second = export_source(id);
  ASSERT_TRUE(second.ok) << second.message();
  EXPECT_EQ(second.json()["file"], (out_ / "Deep nets (2).PDF").string());
  EXPECT_EQ(second.json()["notes"], (out_ / "Deep nets - notes (2).md").string());
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{"Deep nets (2).PDF", "Deep nets - notes (2).md",
                                                      "Deep nets - notes.md", "Deep nets.PDF"}));
  auto asked = shell_.asked();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].kind, shell::DialogRequest::Kind::Folder);
  EXPECT_EQ(asked[0].title, "Export with notes");
}

TEST_F(SourceExportTest, SourcesWithoutAFileStillGetTheirNotes) {
  std::string web = base::new_uuid_v7();
  exec(fmt::format(
      "INSERT INTO sources (id, kind, title, storage_mode, origin, added_at) VALUES ('{}', 'web', "
      "'A page', 'copy', 'link', '2026-01-01T00:00:00Z')",
      web));
  auto page = export_source(web);
  ASSERT_TRUE(page.ok) << page.message();
  EXPECT_TRUE(page.json()["file"].is_null());
  std::string gone = add_stored("gone.pdf", "%PDF-1.4 gone");
  fs::remove(db().dir() / "sources" / gone / "gone.pdf");
  auto missing = export_source(gone);
  ASSERT_TRUE(missing.ok) << missing.message();
  EXPECT_TRUE(missing.json()["file"].is_null());
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{"A page - notes.md", "gone.pdf - notes.md"}));
}

TEST_F(SourceExportTest, CancellingAndMissingThingsAnswerWithoutWriting) {
  shell_.answer(std::nullopt);
  auto cancelled = export_source("no-such-source");
  ASSERT_TRUE(cancelled.ok) << cancelled.message();
  EXPECT_TRUE(cancelled.json().is_null());

  fs::path removed = dir_ / "removed";
  shell_.answer(Json(removed.string()));
  auto no_folder = export_source("no-such-source");
  EXPECT_EQ(no_folder.kind(), "not_found");
  EXPECT_EQ(no_folder.message(), fmt::format("not found: folder {}", removed.string()));
  shell_.answer(Json(out_.string()));
  EXPECT_EQ(export_source("no-such-source").message(), "not found: source no-such-source");
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(SourceExportTest, AnExportIntoAReadOnlyFolderFailsAndWritesNothing) {
  std::string id = add_stored("paper.pdf", "%PDF-1.4 paper");
  // Immutable binds the superuser too, who writes past permissions.
  if (!platform::testing::set_immutable(out_, true))
    GTEST_SKIP() << "this file system has no immutable files";
  auto refused = export_source(id);
  platform::testing::set_immutable(out_, false);
  EXPECT_EQ(refused.kind(), "io");
  EXPECT_TRUE(refused.message().starts_with("io error: ")) << refused.message();
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(SourceExportTest, NotesThatCannotBeMadeTakeTheCopyAwayAgain) {
  std::string id = add_stored("paper.pdf", "%PDF-1.4 paper");
  exec(fmt::format(
      "INSERT INTO source_annotations (source_id, data_json, updated_at) VALUES ('{}', 'not json', "
      "'2026-01-01T00:00:00Z')",
      id));
  auto broken = export_source(id);
  EXPECT_EQ(broken.kind(), "invalid");
  EXPECT_TRUE(broken.message().starts_with("invalid input: stored annotations: ")) << broken.message();
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST(ExportNamesTest, StemsFromTitles) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a:b/c?  ", "a_b_c_"},
      {std::string(150, 'x'), std::string(100, 'x')},
      {std::string(99, 'x') + " y", std::string(99, 'x')},
      {". . .", "source"},
      {"", "source"},
      {"Notes. ", "Notes"},
      {" .Notes. ", "Notes"},
      {"nul", "_nul"},
      {"com1", "_com1"},
      {"COM10", "COM10"},
      {"LPT0", "LPT0"},
      {"tab\tand\nline", "tab and line"},
      {"été", "été"},
  };
  for (const auto& [title, stem] : cases) EXPECT_EQ(sc::export_file_stem(title), stem) << title;
  EXPECT_EQ(sc::part_file_path("/x/Paper title - notes.md"), fs::path("/x/.Paper title - notes.md.part"));
}

}  // namespace
}  // namespace quilo::desktop::testing
