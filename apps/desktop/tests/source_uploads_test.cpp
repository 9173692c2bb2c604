// Files dropped on the window arrive in pieces; files on this computer are added by path or
// chosen in the open dialog.
#include <gtest/gtest.h>

#include <chrono>

#include "commands/source_commands/uploads.hpp"
#include "support/source_commands_harness.hpp"

namespace quilo::desktop::testing {
namespace {

using namespace std::chrono_literals;
namespace sc = cmd::source_commands;

ipc::Bytes bytes_of(std::string_view text) { return ipc::Bytes(text.begin(), text.end()); }

class SourceUploadsTest : public SourceCommandsTest {
 protected:
  void SetUp() override {
    SourceCommandsTest::SetUp();
    sign_in();
  }
  fs::path area() { return sc::uploads_dir(db().dir()); }
  std::string begin(std::string name) {
    auto answer = call("upload_begin", Json{{"name", std::move(name)}});
    EXPECT_TRUE(answer.ok) << answer.message();
    return answer.ok ? answer.json().get<std::string>() : std::string();
  }
  Answer chunk(std::string_view id, std::string_view offset, ipc::Bytes piece) {
    ipc::RawBody body{std::move(piece),
                      {{"x-upload-id", std::string(id)}, {"x-offset", std::string(offset)}}};
    return call("upload_chunk", ipc::Payload(std::move(body)));
  }
  std::string upload_text(std::string_view id) {
    auto file = sc::upload_file_path(area(), id);
    EXPECT_TRUE(file) << file.error().display();
    return file ? base::read_file(*file).value_or("") : "";
  }
};

TEST_F(SourceUploadsTest, PiecesGrowTheFileAndAnInterruptedUploadResumesAtItsRealEnd) {
  std::string id = begin("../../paper.pdf");
  EXPECT_TRUE(fs::exists(area() / id / "paper.pdf"));
  auto first = chunk(id, "0", bytes_of("%PDF-1.4 first "));
  ASSERT_TRUE(first.ok) << first.message();
  EXPECT_EQ(first.json(), 15);

  // A piece that was cut off while being written: the interface resends from where the
  // file really ends, which the refusal names.
  std::string cut = "second pie";
  ASSERT_TRUE(base::write_atomic(area() / id / "paper.pdf", "%PDF-1.4 first " + cut));
  auto stale = chunk(id, "15", bytes_of("second piece "));
  EXPECT_EQ(stale.kind(), "invalid");
  EXPECT_EQ(stale.message(), "invalid input: upload piece at 15, the file ends at 25");
  ASSERT_TRUE(chunk(id, "25", bytes_of("ce ")).ok);
  // Out of order: a piece ahead of the end, or one already written, changes nothing.
  EXPECT_EQ(chunk(id, "100", bytes_of("later")).message(),
            "invalid input: upload piece at 100, the file ends at 28");
  EXPECT_EQ(chunk(id, "0", bytes_of("again")).message(),
            "invalid input: upload piece at 0, the file ends at 28");
  auto empty = chunk(id, "+28", {});
  ASSERT_TRUE(empty.ok) << empty.message();
  EXPECT_EQ(empty.json(), 28);
  EXPECT_EQ(upload_text(id), "%PDF-1.4 first second piece ");

  auto finished = call("upload_finish", Json{{"id", id}});
  ASSERT_TRUE(finished.ok) << finished.message();
  EXPECT_EQ(finished.json()["duplicate"], false);
  EXPECT_EQ(finished.json()["source"]["kind"], "pdf");
  EXPECT_EQ(finished.json()["source"]["file_name"], "paper.pdf");
  EXPECT_EQ(finished.json()["source"]["size_bytes"], 28);
  EXPECT_FALSE(fs::exists(area() / id));
  auto started = services_->started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].id, finished.json()["source"]["id"]);
  EXPECT_EQ(started[0].slot_class, 1);
  // Finished is finished, whatever the answer was.
  EXPECT_EQ(call("upload_finish", Json{{"id", id}}).message(), fmt::format("not found: upload {}", id));
}

TEST_F(SourceUploadsTest, PieceSizeAndHeadersAreCheckedBeforeAnythingIsWritten) {
  std::string id = begin("a.txt");
  EXPECT_TRUE(chunk(id, "0", ipc::Bytes(sc::kMaxUploadPiece, 'a')).ok);
  // Too large is refused before the upload is even looked up.
  auto large = chunk("no-such-upload", "0", ipc::Bytes(sc::kMaxUploadPiece + 1, 'a'));
  EXPECT_EQ(large.kind(), "invalid");
  EXPECT_EQ(large.message(), "invalid input: upload piece too large");
  EXPECT_EQ(upload_text(id).size(), sc::kMaxUploadPiece);

  const std::string end = std::to_string(sc::kMaxUploadPiece);
  for (const char* bad : {"-1", " 5", "5 ", "", "1e3", "18446744073709551616"})
    EXPECT_EQ(chunk(id, bad, bytes_of("x")).message(), "invalid input: bad x-offset") << bad;
  EXPECT_EQ(chunk("", end, bytes_of("x")).message(), "invalid input: no such upload");
  EXPECT_EQ(chunk("../../etc/passwd-0000000000000000000", end, bytes_of("x")).message(),
            "invalid input: no such upload");
  std::string unknown = "01234567-89ab-cdef-0123-456789abcdef";
  EXPECT_EQ(chunk(unknown, "0", bytes_of("x")).message(), fmt::format("not found: upload {}", unknown));
  ipc::RawBody no_offset{bytes_of("x"), {{"x-upload-id", id}}};
  EXPECT_EQ(call("upload_chunk", ipc::Payload(std::move(no_offset))).message(),
            "invalid input: missing upload header");
  ipc::RawBody not_ascii{bytes_of("x"), {{"x-upload-id", id}, {"x-offset", "\xc3\xa9"}}};
  EXPECT_EQ(call("upload_chunk", ipc::Payload(std::move(not_ascii))).message(),
            "invalid input: missing upload header");
  EXPECT_EQ(call("upload_chunk", Json{{"x-upload-id", id}}).message(),
            "invalid input: expected the piece as a raw body");
  EXPECT_EQ(upload_text(id).size(), sc::kMaxUploadPiece);
}

TEST_F(SourceUploadsTest, UploadNamesAreCleaned) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Users\\me\\paper.pdf", "paper.pdf"},
      {"../../../outside.pdf", "outside.pdf"},
      {"  ..hidden.txt", "hidden.txt"},
      {"...", "file"},
      {"", "file"},
      {"a:b?c.txt", "a_b_c.txt"},
      {"tab\there.md", "tab_here.md"},
      {"notes.", "notes."},
  };
  for (const auto& [name, cleaned] : cases) EXPECT_EQ(sc::clean_upload_name(name), cleaned) << name;
}

TEST_F(SourceUploadsTest, FinishingAddsOnceAndRefusedFilesLeaveNothing) {
  auto upload = [&](std::string name, std::string_view content) {
    std::string id = begin(std::move(name));
    EXPECT_TRUE(chunk(id, "0", bytes_of(content)).ok);
    return call("upload_finish", Json{{"id", id}});
  };
  auto first = upload("one.pdf", "%PDF-1.4 same");
  ASSERT_TRUE(first.ok) << first.message();
  std::string source = first.json()["source"]["id"];
  exec(fmt::format("UPDATE sources SET index_status = 'ready' WHERE id = '{}'", source));
  auto again = upload("two.pdf", "%PDF-1.4 same");
  ASSERT_TRUE(again.ok) << again.message();
  EXPECT_EQ(again.json()["duplicate"], true);
  EXPECT_EQ(again.json()["source"]["id"], source);
  EXPECT_EQ(services_->started().size(), 1u);

  // Content of a trashed source brings it back, as a new addition.
  exec(fmt::format(
      "UPDATE sources SET deleted_at = '2026-01-01T00:00:00Z', index_status = 'pending' WHERE id = '{}'",
      source));
  auto back = upload("three.pdf", "%PDF-1.4 same");
  ASSERT_TRUE(back.ok) << back.message();
  EXPECT_EQ(back.json()["duplicate"], false);
  EXPECT_EQ(back.json()["source"]["id"], source);
  EXPECT_EQ(services_->started().size(), 2u);

  auto refused = upload("slides.key", "not a document");
  EXPECT_EQ(refused.kind(), "invalid");
  EXPECT_EQ(
      refused.message(),
      "invalid input: Quilo can't add slides.key: only PDF, Word, PowerPoint, OpenDocument, RTF, text (.txt) "
      "and Markdown (.md) files");
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(area(), ec));
}

TEST_F(SourceUploadsTest, CancelAndStaleUploadsLeaveNoFolder) {
  std::string cancelled = begin("a.pdf");
  ASSERT_TRUE(call("upload_cancel", Json{{"id", cancelled}}).ok);
  EXPECT_FALSE(fs::exists(area() / cancelled));
  // Ids that could reach outside the upload area are ignored.
  fs::create_directories(area() / "keep");
  for (const char* id : {"../keep", ".", "keep/../../x", "0123456789abcdef0123456789abcdef/../"})
    EXPECT_TRUE(call("upload_cancel", Json{{"id", id}}).ok) << id;
  EXPECT_TRUE(fs::exists(area() / "keep"));

  std::string old_upload = begin("old.pdf");
  std::string recent = begin("recent.pdf");
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(area() / old_upload / "old.pdf", now - 2h);
  fs::last_write_time(area() / recent / "recent.pdf", now - 30min);
  fs::last_write_time(area() / "keep", now - 61min);
  std::string next = begin("next.pdf");
  EXPECT_FALSE(fs::exists(area() / old_upload));
  EXPECT_FALSE(fs::exists(area() / "keep"));
  EXPECT_TRUE(fs::exists(area() / recent / "recent.pdf"));
  EXPECT_TRUE(fs::exists(area() / next));
}

TEST_F(SourceUploadsTest, AddingByPathKeepsThePersonsFileAndReportsWhyAFileIsRefused) {
  fs::path paper = dir_ / "mine" / "paper.pdf";
  fs::create_directories(paper.parent_path());
  ASSERT_TRUE(base::write_atomic(paper, "%PDF-1.4 by path"));
  auto added = call("import_source_path", Json{{"path", paper.string()}});
  ASSERT_TRUE(added.ok) << added.message();
  EXPECT_EQ(added.json()["duplicate"], false);
  EXPECT_TRUE(fs::exists(paper));
  auto twice = call("import_source_path", Json{{"path", paper.string()}});
  ASSERT_TRUE(twice.ok);
  EXPECT_EQ(twice.json()["duplicate"], true);
  EXPECT_EQ(twice.json()["source"]["id"], added.json()["source"]["id"]);

  auto folder = call("import_source_path", Json{{"path", paper.parent_path().string()}});
  EXPECT_EQ(folder.kind(), "io");
  auto missing = call("import_source_path", Json{{"path", (dir_ / "gone.pdf").string()}});
  EXPECT_EQ(missing.kind(), "io");
  EXPECT_EQ(services_->started().size(), 2u);  // a pending duplicate is queued again
}

TEST_F(SourceUploadsTest, TheOpenDialogListsWhatWasChosenAndAddsNothing) {
  fs::path paper = dir_ / "chosen.pdf";
  ASSERT_TRUE(base::write_atomic(paper, "%PDF-1.4 12345"));
  shell_.answer(Json::array({paper.string(), (dir_ / "vanished.pdf").string()}));
  auto picked = call("pick_source_files");
  ASSERT_TRUE(picked.ok) << picked.message();
  EXPECT_EQ(picked.json(), Json::parse(fmt::format(R"([{{"path":{},"name":"chosen.pdf","size":14}},)"
                                                   R"({{"path":{},"name":"vanished.pdf","size":0}}])",
                                                   Json(paper.string()).dump(),
                                                   Json((dir_ / "vanished.pdf").string()).dump())));
  auto asked = shell_.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, shell::DialogRequest::Kind::OpenFiles);
  EXPECT_EQ(asked[0].title, "Add to your library");
  EXPECT_EQ(services_->adds(), 0);

  shell_.answer(std::nullopt);
  auto cancelled = call("pick_source_files");
  ASSERT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.json(), Json::array());
}

}  // namespace
}  // namespace quilo::desktop::testing
