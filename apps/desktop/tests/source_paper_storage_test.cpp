// How papers are kept: copies in the library or links to the person's own files, moving
// between the two, and pointing a source at its file again.
#include <gtest/gtest.h>

#include "support/source_commands_harness.hpp"

namespace quilo::desktop::testing {
namespace {

class PaperStorageTest : public SourceCommandsTest {
 protected:
  void SetUp() override {
    SourceCommandsTest::SetUp();
    sign_in();
    mine_ = dir_ / "mine";
    fs::create_directories(mine_);
  }
  // A copied source whose recorded hash is its content's.
  std::string add_copy(std::string name, std::string_view content) {
    core::Db library = db();
    std::string id = base::new_uuid_v7();
    fs::create_directories(library.dir() / "sources" / id);
    EXPECT_TRUE(base::write_atomic(library.dir() / "sources" / id / name, content));
    std::string file_path = "sources/" + id + "/" + name;
    std::string hash = base::to_hex(base::sha256(content));
    EXPECT_TRUE(core::insert_file_source(library, {id, "pdf", name, file_path, hash, "import"}));
    return id;
  }
  void found(const fs::path& path, std::string_view status, int score) {
    exec(fmt::format(
        "INSERT INTO found_files (id, path, name, size, modified_at, score, status, found_at) VALUES "
        "('{}', '{}', 'f', 0, '2026-01-01T00:00:00Z', {}, '{}', '2026-01-01T00:00:00Z')",
        base::new_uuid_v7(), path.string(), score, status));
  }
  [[nodiscard]] std::optional<std::string> column(std::string_view name, const std::string& id) {
    auto v = db().with_writer([&](core::sql::Connection& c) {
      return c.query_value<std::optional<std::string>>(
          fmt::format("SELECT {} FROM sources WHERE id = ?1", name), id);
    });
    EXPECT_TRUE(v && *v) << (v ? "no row" : v.error().display());
    return v && *v ? **v : std::nullopt;
  }
  fs::path mine_;
};

TEST_F(PaperStorageTest, TheSummaryCountsWhatIsKeptWhereAndTheSettingSwitches) {
  auto empty = call("paper_storage");
  ASSERT_TRUE(empty.ok) << empty.message();
  EXPECT_EQ(empty.json(), Json::parse(R"({"storage":"copy","kept":{"linked":0,"linked_bytes":0,"missing":0,)"
                                      R"("copies":0,"copies_bytes":0}})"));
  add_copy("a.pdf", "%PDF-1.4 aaaa");
  std::string gone = add_copy("gone.pdf", "%PDF-1.4 gone");
  fs::remove(db().dir() / "sources" / gone / "gone.pdf");
  std::string linked = add_copy("l.pdf", "%PDF-1.4 ll");
  base::write_atomic(mine_ / "l.pdf", "%PDF-1.4 ll").value();
  exec(fmt::format("UPDATE sources SET storage_mode = 'link', link_path = '{}' WHERE id = '{}'",
                   (mine_ / "l.pdf").string(), linked));
  std::string lost = add_copy("lost.pdf", "%PDF-1.4 lost");
  exec(fmt::format(
      "UPDATE sources SET storage_mode = 'link', link_path = '/nowhere/lost.pdf' WHERE id = '{}'", lost));
  ASSERT_TRUE(call("set_paper_storage", Json{{"storage", "link"}}).ok);
  auto summary = call("paper_storage");
  ASSERT_TRUE(summary.ok);
  EXPECT_EQ(summary.json(),
            Json::parse(R"({"storage":"link","kept":{"linked":2,"linked_bytes":11,"missing":1,)"
                        R"("copies":1,"copies_bytes":13}})"));

  auto bad = call("set_paper_storage", Json{{"storage", "LINK"}});
  ASSERT_TRUE(bad.rejection.is_string());
  EXPECT_TRUE(bad.message().starts_with("invalid args `storage` for command `set_paper_storage`"))
      << bad.message();
  exec("UPDATE settings SET value_json = '\"LINK\"' WHERE key = 'paper_storage'");
  EXPECT_EQ(call("paper_storage").json()["storage"], "copy");
}

TEST_F(PaperStorageTest, FreeingUpLinksCopiesToIdenticalFilesTheFinderFound) {
  std::string same = add_copy("paper.pdf", "%PDF-1.4 same bytes");
  std::string differs = add_copy("other.pdf", "%PDF-1.4 other byte");
  std::string text = add_copy("notes.DOCX", "PK not considered!!");
  base::write_atomic(mine_ / "first.pdf", "%PDF-1.4 same bytes").value();
  base::write_atomic(mine_ / "second.pdf", "%PDF-1.4 same bytes").value();
  base::write_atomic(mine_ / "changed.pdf", "%PDF-1.4 other BYTE").value();
  base::write_atomic(mine_ / "docx.docx", "PK not considered!!").value();
  found(mine_ / "second.pdf", "in_library", 9);
  found(mine_ / "first.pdf", "added", 1);
  found(mine_ / "changed.pdf", "added", 5);
  found(mine_ / "docx.docx", "added", 5);

  auto freed = call("paper_storage_free_up");
  ASSERT_TRUE(freed.ok) << freed.message();
  EXPECT_EQ(freed.json(), Json::parse(R"({"count":1,"bytes":19,"skipped":0})"));
  EXPECT_EQ(column("link_path", same), (mine_ / "first.pdf").string());
  EXPECT_EQ(column("storage_mode", same), "link");
  EXPECT_FALSE(fs::exists(db().dir() / "sources" / same / "paper.pdf"));
  EXPECT_TRUE(fs::exists(db().dir() / "sources" / same));
  EXPECT_FALSE(column("link_path", differs));
  EXPECT_TRUE(fs::exists(db().dir() / "sources" / differs / "other.pdf"));
  EXPECT_FALSE(column("link_path", text));
}

TEST_F(PaperStorageTest, CopyingInBringsLinkedFilesBackAndSkipsMissingOnes) {
  std::string linked = add_copy("paper.pdf", "%PDF-1.4 original");
  fs::remove(db().dir() / "sources" / linked / "paper.pdf");
  base::write_atomic(mine_ / "paper.pdf", "%PDF-1.4 edited since").value();
  exec(fmt::format("UPDATE sources SET storage_mode = 'link', link_path = '{}' WHERE id = '{}'",
                   (mine_ / "paper.pdf").string(), linked));
  std::string lost = add_copy("lost.pdf", "%PDF-1.4 lost");
  exec(fmt::format(
      "UPDATE sources SET storage_mode = 'link', link_path = '/nowhere/lost.pdf' WHERE id = '{}'", lost));

  auto copied = call("paper_storage_copy_in");
  ASSERT_TRUE(copied.ok) << copied.message();
  EXPECT_EQ(copied.json(), Json::parse(R"({"count":1,"bytes":21,"skipped":1})"));
  EXPECT_EQ(base::read_file(db().dir() / "sources" / linked / "paper.pdf").value_or(""),
            "%PDF-1.4 edited since");
  EXPECT_EQ(column("file_hash", linked),
            base::to_hex(base::sha256(std::string_view("%PDF-1.4 edited since"))));
  EXPECT_FALSE(column("link_path", linked));
  EXPECT_TRUE(fs::exists(mine_ / "paper.pdf"));
  for (const auto& entry : fs::directory_iterator(db().dir() / "sources" / linked))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
}

TEST_F(PaperStorageTest, LocatingAMovedFileRelinksItAndReindexesOnlyChangedContent) {
  std::string id = add_copy("paper.pdf", "%PDF-1.4 the paper");
  base::write_atomic(mine_ / "moved.pdf", "%PDF-1.4 the paper").value();
  shell_.answer(Json((mine_ / "moved.pdf").string()));
  auto same = call("locate_source_file", Json{{"id", id}});
  ASSERT_TRUE(same.ok) << same.message();
  EXPECT_EQ(same.json()["linked"], true);
  EXPECT_EQ(same.json()["file_missing"], false);
  EXPECT_EQ(same.json()["file_name"], "moved.pdf");
  EXPECT_TRUE(services_->started().empty());
  ASSERT_EQ(shell_.asked().size(), 1u);
  EXPECT_EQ(shell_.asked()[0].title, "Locate the paper's file");

  exec(fmt::format("UPDATE sources SET index_status = 'ready' WHERE id = '{}'", id));
  base::write_atomic(mine_ / "v2.pdf", "%PDF-1.4 the paper, revised").value();
  shell_.answer(Json((mine_ / "v2.pdf").string()));
  auto changed = call("locate_source_file", Json{{"id", id}});
  ASSERT_TRUE(changed.ok) << changed.message();
  EXPECT_EQ(changed.json()["index_status"], "pending");
  EXPECT_EQ(services_->cancelled(), std::vector<std::string>{id});
  ASSERT_EQ(services_->started().size(), 1u);

  std::string other = add_copy("other.pdf", "%PDF-1.4 another paper");
  exec(fmt::format("UPDATE sources SET title = 'Another' WHERE id = '{}'", other));
  base::write_atomic(mine_ / "dup.pdf", "%PDF-1.4 another paper").value();
  shell_.answer(Json((mine_ / "dup.pdf").string()));
  auto taken = call("locate_source_file", Json{{"id", id}});
  EXPECT_EQ(taken.kind(), "conflict");
  EXPECT_EQ(taken.message(), "already exists: dup.pdf is already in your library as Another");
  EXPECT_EQ(column("link_path", id), (mine_ / "v2.pdf").string());

  base::write_atomic(mine_ / "notes.txt", "plain text").value();
  shell_.answer(Json((mine_ / "notes.txt").string()));
  EXPECT_EQ(call("locate_source_file", Json{{"id", id}}).message(),
            "invalid input: notes.txt isn't the same kind of file as v2.pdf");
  shell_.answer(std::nullopt);
  auto cancelled = call("locate_source_file", Json{{"id", id}});
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.json().is_null());
}

}  // namespace
}  // namespace quilo::desktop::testing
