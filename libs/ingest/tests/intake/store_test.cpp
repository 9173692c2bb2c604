// Adding files and links as sources, removing a source for good, finding an upload.
#include "quilo/ingest/intake/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "library_fixture.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/core/links.hpp"

namespace quilo::ingest::testing {
namespace {
namespace fs = std::filesystem;

const fs::path kPaper = fs::path(QUILO_TEST_DATA) / "papers" / "alpha.pdf";

std::string bytes_of(const fs::path& path) {
  auto r = base::read_file(path);
  EXPECT_TRUE(r);
  return r ? *r : std::string();
}

TEST(SourceKind, ByContentFirstThenByName) {
  const std::string zip("PK\x03\x04rest", 8);
  const std::string compound("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1rest", 12);
  const std::string late_pdf = std::string(1024, ' ') + "%PDF-1.7";
  const std::string utf16("\xFF\xFEh\0i\0", 6);
  struct Case {
    std::string name, head;
    std::optional<FileKind> kind;
    std::string error;
  };
  const std::vector<Case> cases{
      {"report.docx", "junk %PDF-1.4", FileKind{"pdf", "pdf"}, ""},
      {"thesis.pdf", "not a pdf", std::nullopt, "thesis.pdf is not a PDF"},
      {"thesis.PDF", late_pdf, std::nullopt, "thesis.PDF is not a PDF"},
      {"tiny.pdf", "%PDF", std::nullopt, "tiny.pdf is not a PDF"},
      {"slides.pptx", "plain text", std::nullopt, "slides.pptx is not a presentation"},
      {"deck.PPTX", zip, FileKind{"slides", "pptx"}, ""},
      {"old.ppt", compound, FileKind{"slides", "ppt"}, ""},
      {"letter.doc", zip, std::nullopt, "letter.doc is not a document"},
      {"x.rtf", "{\\rtf1\\ansi", FileKind{"docx", "rtf"}, ""},
      {"short.odt", "PK", std::nullopt, "short.odt is not a document"},
      {"NOTES.MD", "# Notes", FileKind{"text", "md"}, ""},
      {"wide.txt", utf16, FileKind{"text", "txt"}, ""},
      {"binary.txt", std::string("a\0b", 3), std::nullopt, "binary.txt is not a text file"},
      {"long.markdown", "text", FileKind{"text", "markdown"}, ""},
      {"empty.txt", "", FileKind{"text", "txt"}, ""},
      {"empty.pdf", "", std::nullopt, "empty.pdf is not a PDF"},
      {"empty.docx", "", std::nullopt, "empty.docx is not a document"},
      {"photo.png", "\x89PNG", std::nullopt,
       "Quilo can't add photo.png: only PDF, Word, PowerPoint, OpenDocument, RTF, text (.txt) and Markdown (.md) "
       "files"},
      {"README", "plain", std::nullopt,
       "Quilo can't add README: only PDF, Word, PowerPoint, OpenDocument, RTF, text (.txt) and Markdown (.md) "
       "files"},
  };
  for (const auto& c : cases) {
    auto got = source_kind_for_file(c.name, c.head);
    if (c.kind) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().display();
      EXPECT_EQ(*got, *c.kind) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, core::CoreErrorKind::Invalid) << c.name;
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(SafeFileName, KeepsANameThatEveryFileSystemAccepts) {
  const std::string long_stem(130, 'a');
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"Report: Final?.PDF", "pdf", "Report_ Final_.pdf"},
      {"con.TXT", "txt", "_con.txt"},
      {"aux.txt", "txt", "_aux.txt"},
      {"com10.txt", "txt", "com10.txt"},
      {"..pdf", "pdf", "paper.pdf"},
      {"paper..pdf", "pdf", "paper.pdf"},
      {"notes.txt", "pdf", "notes.txt.pdf"},
      {"C:\\papers\\x.docx", "docx", "x.docx"},
      {"/home/me/a b.pdf", "pdf", "a b.pdf"},
      {"   ", "md", "paper.md"},
      {"tab\there\x7f.txt", "txt", "tab_here_.txt"},
      {"Über ünïcode.PDF", "pdf", "Über ünïcode.pdf"},
      {long_stem + ".pdf", "pdf", std::string(120, 'a') + ".pdf"},
      {"dir/", "pdf", "paper.pdf"},
  };
  for (const auto& [name, ext, expected] : cases) EXPECT_EQ(safe_file_name(name, ext), expected) << name;
}

class StoreTest : public LibraryTest {
 protected:
  fs::path write(const std::string& name, std::string_view bytes) {
    fs::path folder = dir().parent_path() / (dir().filename().string() + ".in");
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return folder / name;
  }
  std::size_t rows() { return value<std::int64_t>("SELECT count(*) FROM sources").value_or(-1); }
  std::size_t source_folders() {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir() / "sources", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
};

TEST_F(StoreTest, AddsAFileOnceAndBringsItBackFromTheTrash) {
  const fs::path named_docx = write("Alpha paper.docx", bytes_of(kPaper));
  auto first = add_file_source(db(), named_docx);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_FALSE(first->already_present);
  EXPECT_EQ(first->source.kind, "pdf");
  EXPECT_EQ(first->source.index_status, "pending");
  EXPECT_EQ(first->source.file_path, fmt::format("sources/{}/Alpha paper.docx.pdf", first->source.id));
  EXPECT_EQ(bytes_of(dir() / *first->source.file_path), bytes_of(kPaper));
  EXPECT_EQ(value<std::string>("SELECT file_hash FROM sources"),
            base::to_hex(base::sha256(bytes_of(kPaper))));
  EXPECT_EQ(value<std::string>("SELECT origin FROM sources"), "import");
  EXPECT_FALSE(fs::exists(dir() / "sources" / first->source.id / ".Alpha paper.docx.pdf.part"));

  // The same bytes again, under any name: the same source, nothing copied.
  auto again = add_file_source(db(), kPaper);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->already_present);
  EXPECT_EQ(again->source.id, first->source.id);
  EXPECT_EQ(rows(), 1u);
  EXPECT_EQ(source_folders(), 1u);

  // Trashed, then added again: back as a new addition.
  ASSERT_TRUE(core::soft_delete_source(db(), first->source.id));
  auto restored = add_file_source(db(), named_docx);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(restored->already_present);
  EXPECT_EQ(restored->source.id, first->source.id);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM sources WHERE deleted_at IS NULL"), 1);
}

TEST_F(StoreTest, RefusedAndMissingFilesLeaveNothingBehind) {
  auto refused = add_file_source(db(), write("thesis.pdf", "hello"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid input: thesis.pdf is not a PDF");
  auto missing = add_file_source(db(), dir() / "nowhere.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::CoreErrorKind::Io);
  auto nameless = add_file_source(db(), dir() / "");
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().kind, core::CoreErrorKind::Invalid);
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(source_folders(), 0u);
}

TEST_F(StoreTest, TextFilesAndDocumentsInMemoryAreAddedWithTheirKind) {
  auto text = add_file_source(db(), write("NOTES.MD", "# Reading list\n\nsome notes"));
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(text->source.kind, "text");
  EXPECT_EQ(text->source.file_path, fmt::format("sources/{}/NOTES.md", text->source.id));

  auto imported = add_imported_file_source(db(), "Imported: paper?.pdf", bytes_of(kPaper));
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_FALSE(imported->already_present);
  EXPECT_EQ(imported->source.file_path, fmt::format("sources/{}/Imported_ paper_.pdf", imported->source.id));
  EXPECT_EQ(bytes_of(dir() / *imported->source.file_path), bytes_of(kPaper));
  auto twice = add_imported_file_source(db(), "other.pdf", bytes_of(kPaper));
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice->already_present);
  EXPECT_EQ(twice->source.id, imported->source.id);
}

TEST_F(StoreTest, AnInsertThatLosesToTheSameFileAnswersTheWinner) {
  auto first = add_file_source(db(), kPaper);
  ASSERT_TRUE(first);
  // A second copy of the same bytes stored under a new id, as a racing addition would.
  const SourcePaths paths = new_source_file_path(dir(), "alpha.pdf", "pdf");
  fs::create_directories(paths.folder);
  std::ofstream(paths.folder / paths.stored_name) << "copy";
  auto lost =
      insert_added_file(db(), "alpha.pdf", "pdf", paths, base::to_hex(base::sha256(bytes_of(kPaper))));
  ASSERT_TRUE(lost) << lost.error().display();
  EXPECT_TRUE(lost->already_present);
  EXPECT_EQ(lost->source.id, first->source.id);
  EXPECT_FALSE(fs::exists(paths.folder));
  EXPECT_EQ(rows(), 1u);
}

TEST_F(StoreTest, ManySimultaneousAdditionsOfOneFileOrLinkMakeOneSource) {
  const fs::path file = write("same.pdf", bytes_of(kPaper));
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<AddedSource> files, links;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto f = add_file_source(db(), file);
      auto l = add_link_source(db(), "https://example.org/same", "link");
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_TRUE(f) << f.error().display();
      EXPECT_TRUE(l) << l.error().display();
      if (f) files.push_back(*f);
      if (l) links.push_back(*l);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto* added : {&files, &links}) {
    ASSERT_EQ(added->size(), 8u);
    EXPECT_EQ(
        std::count_if(added->begin(), added->end(), [](const AddedSource& a) { return !a.already_present; }),
        1);
    for (const auto& a : *added) EXPECT_EQ(a.source.id, added->front().source.id);
  }
  EXPECT_EQ(rows(), 2u);
  EXPECT_EQ(source_folders(), 1u);  // the losers' copies are gone
}

TEST_F(StoreTest, LinksAreAddedOnceAndComeBackFromTheTrash) {
  auto first = add_link_source(db(), "  https://example.org/article?id=3  ", "link");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_FALSE(first->already_present);
  EXPECT_EQ(first->source.kind, "web");
  EXPECT_EQ(first->source.file_path, std::nullopt);
  EXPECT_EQ(value<std::string>("SELECT origin FROM sources"), "link");
  EXPECT_EQ(value<std::string>("SELECT storage_mode FROM sources"), "copy");
  auto again = add_link_source(db(), "https://example.org/article?id=3", "agent");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->already_present);
  EXPECT_EQ(again->source.id, first->source.id);
  ASSERT_TRUE(core::soft_delete_source(db(), first->source.id));
  auto back = add_link_source(db(), "https://example.org/article?id=3", "link");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->already_present);
  EXPECT_EQ(back->source.id, first->source.id);

  auto refused = add_link_source(db(), "http://127.0.0.1/admin", "link");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::classify_link("http://127.0.0.1/admin").error());
  EXPECT_EQ(rows(), 1u);
}

TEST_F(StoreTest, PurgingATrashedSourceRemovesItsRowsThenItsFiles) {
  auto added = add_file_source(db(), kPaper);
  ASSERT_TRUE(added);
  const std::string id = added->source.id;
  const fs::path folder = dir() / "sources" / id;
  fs::create_directories(folder / "previews");
  std::ofstream(folder / "cover.jpg") << "jpeg";
  std::ofstream(folder / "previews" / "1.webp") << "webp";
  exec(fmt::format(
      "INSERT INTO reading_sessions (id, source_id, started_at, active_seconds) VALUES ('r1', '{}', "
      "'2026-01-01T00:00:00Z', 5)",
      id));

  auto live = purge_source(db(), id);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().display(), fmt::format("not found: removed source {}", id));
  EXPECT_TRUE(fs::exists(folder / "cover.jpg"));

  ASSERT_TRUE(core::soft_delete_source(db(), id));
  auto purged = purge_source(db(), id);
  ASSERT_TRUE(purged) << purged.error().display();
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM reading_sessions"), 0);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(StoreTest, PurgeRefusesDraftsAndCodeAndClearsPreviewsOfLinks) {
  const std::string draft = add_link("https://example.org/d", "draft");
  exec(fmt::format("UPDATE sources SET deleted_at = '2026-01-02T00:00:00Z' WHERE id = '{}'", draft));
  auto refused = purge_source(db(), draft);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), fmt::format("not found: removed source {}", draft));

  const std::string link = add_link("https://example.org/w", "web");
  exec(fmt::format("UPDATE sources SET deleted_at = '2026-01-02T00:00:00Z' WHERE id = '{}'", link));
  const fs::path folder = dir() / "sources" / link;
  fs::create_directories(folder / "previews");
  std::ofstream(folder / "cover.jpg") << "jpeg";
  ASSERT_TRUE(purge_source(db(), link));
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(StoreTest, APoisonedWriterLockFailsEveryWriterWithItsSentence) {
  auto added = add_file_source(db(), kPaper);
  ASSERT_TRUE(added);
  ASSERT_TRUE(core::soft_delete_source(db(), added->source.id));
  try {
    (void)db().with_writer(
        [](core::sql::Connection&) -> core::Result<void> { quilo::panic("failed while writing"); });
  } catch (const quilo::Panic&) {}
  auto link = add_link_source(db(), "https://example.org/after", "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().display(), "invalid input: database lock poisoned");
  auto purged = purge_source(db(), added->source.id);
  ASSERT_FALSE(purged);
  EXPECT_EQ(purged.error().display(), "invalid input: database lock poisoned");
  EXPECT_TRUE(fs::exists(dir() / *added->source.file_path));
}

TEST(StoredFileFolder, OnlyTheSourcesOwnRelativeFolder) {
  const std::string id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(stored_file_folder("sources/" + id + "/paper.pdf", id), "sources/" + id);
  for (const std::string& path :
       std::vector<std::string>{"/sources/" + id + "/paper.pdf", "C:/sources/" + id + "/paper.pdf",
                                "C:\\sources\\" + id + "\\x.pdf", "sources/../" + id + "/paper.pdf",
                                std::string("sources/other/paper.pdf"), std::string("paper.pdf"),
                                "sources//" + id + "/x.pdf", "../" + id + "/x.pdf"})
    EXPECT_EQ(stored_file_folder(path, id), std::nullopt) << path;
}

TEST_F(StoreTest, FindsTheUploadedFileOnly) {
  const fs::path uploads = dir() / "uploads";
  const std::string id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  fs::create_directories(uploads / id / "sub");
  auto only_folder = find_upload_file(uploads, id);
  ASSERT_FALSE(only_folder);
  EXPECT_EQ(only_folder.error().display(), fmt::format("not found: upload {}", id));
  fs::create_symlink(kPaper, uploads / id / "link.pdf");
  EXPECT_FALSE(find_upload_file(uploads, id));
  std::ofstream(uploads / id / "paper.pdf") << "%PDF-";
  auto found = find_upload_file(uploads, id);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(*found, uploads / id / "paper.pdf");
  for (const std::string& bad :
       {id.substr(1), id + "0", "g" + id.substr(1), std::string("../../etc/passwd")}) {
    auto refused = find_upload_file(uploads, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().display(), "invalid input: no such upload");
  }
  EXPECT_EQ(find_upload_file(uploads, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c").error().kind,
            core::CoreErrorKind::NotFound);
}

}  // namespace
}  // namespace quilo::ingest::testing
