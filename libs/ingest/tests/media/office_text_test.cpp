// An Office file's own text and the storing of a converted PDF.
#include <gtest/gtest.h>

#include <fstream>

#include "media_support.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/ingest/media/office_text.hpp"

namespace quilo::ingest::media {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

core::Segment section(std::optional<std::string> heading, std::optional<std::string> anchor,
                      std::string text) {
  core::Segment s;
  s.kind = core::SegmentKind::Section;
  s.heading = std::move(heading);
  s.anchor = std::move(anchor);
  s.text = std::move(text);
  return s;
}

TEST(OfficeTextTest, WordSectionsFollowTheHeadings) {
  auto essay = read_docx_text(slurp(testing::office_file("essay.docx")));
  ASSERT_TRUE(essay) << essay.error().display();
  EXPECT_EQ(
      *essay,
      (std::vector<core::Segment>{
          section("Glacial valleys", "0", "Rivers carve V-shaped valleys; glaciers carve U-shaped ones."),
          section("Moraines", "1", "Moraines mark where the ice once stood.")}));

  // Text before the first heading has a section without heading; a heading with nothing
  // under it gives none but keeps its number; a blank heading is skipped; runs and table
  // cells are read.
  auto structure = read_docx_text(slurp(testing::office_file("structure.docx")));
  ASSERT_TRUE(structure) << structure.error().display();
  EXPECT_EQ(*structure,
            (std::vector<core::Segment>{
                section(std::nullopt, std::nullopt, "Before any heading."),
                section("Field work", "1",
                        "Samples were taken in spring.\nA cell of the table\nStill under field work.")}));
}

TEST(OfficeTextTest, SlidesInOrder) {
  auto slides = read_pptx_text(slurp(testing::office_file("deck.pptx")));
  ASSERT_TRUE(slides) << slides.error().display();
  EXPECT_EQ(*slides, (std::vector<std::string>{"Erosion by ice", "Moraines mark old ice margins"}));
}

TEST(OfficeTextTest, PackagesThatDoNotReadFailWithTheirKind) {
  fs::path dir = testing::scratch_dir("media-office-text", "broken");
  // A small archive whose one part unpacks to more than any document holds.
  ASSERT_EQ(testing::run_program({"/usr/bin/python3", "-c",
                                  "import sys, zipfile\n"
                                  "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                                  "z.writestr('word/document.xml', b' ' * (65 << 20))\n"
                                  "z.writestr('ppt/presentation.xml', b' ' * (65 << 20))\n"
                                  "z.close()\n",
                                  (dir / "bomb.zip").string()}),
            0);
  const std::string bomb = slurp(dir / "bomb.zip");
  EXPECT_LT(bomb.size(), 1u << 20);
  const std::string cut = slurp(testing::office_file("essay.docx")).substr(0, 3000);
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {{"not a package", "hello"},
               {"cut short", cut},
               {"too large inside", bomb},
               {"another package", slurp(testing::office_file("deck.pptx"))}};
  for (const auto& c : cases) {
    auto word = read_docx_text(c.bytes);
    ASSERT_FALSE(word) << c.name;
    EXPECT_TRUE(word.error().display().starts_with("invalid input: this Word file can't be read: "))
        << word.error().display();
  }
  cases[3] = {"another package", slurp(testing::office_file("essay.docx"))};
  for (const auto& c : cases) {
    auto deck = read_pptx_text(c.bytes);
    ASSERT_FALSE(deck) << c.name;
    EXPECT_TRUE(deck.error().text.starts_with("this PowerPoint file can't be read: ")) << deck.error().text;
  }
}

// A library with one Office source.
struct OfficeLibrary {
  fs::path dir;
  core::Db db;
  core::Source source;
  OfficeLibrary(const std::string& name, const std::string& title)
      : dir(testing::scratch_dir("media-office-text", name)), db(*core::Db::open(dir / "library")) {
    auto inserted = db.write([&](core::Tx& tx) -> core::Result<void> {
      QUILO_TRY_VOID(tx.conn().execute(
          "INSERT INTO sources (id, kind, title, origin, added_at, file_path) VALUES (?1, 'slides', ?2, 'import', "
          "'2026-01-01T00:00:00Z', ?3)",
          std::string("0190a1b2-0000-7000-8000-000000000001"), title,
          std::string("sources/0190a1b2-0000-7000-8000-000000000001/deck.pptx")));
      return {};
    });
    EXPECT_TRUE(inserted) << inserted.error().display();
    source = *core::source_by_id(db, "0190a1b2-0000-7000-8000-000000000001");
  }
  std::string text_status() const { return core::source_by_id(db, source.id)->text_status; }
};

TEST(OfficeTextTest, ReadingTheTextStoresItOrFailsTheSource) {
  {
    OfficeLibrary lib("read-deck", "Ice");
    ASSERT_TRUE(read_office_text(lib.db, lib.source, "pptx", slurp(testing::office_file("deck.pptx"))));
    auto segments = core::load_segments(lib.db, lib.source.id);
    ASSERT_TRUE(segments);
    ASSERT_EQ(segments->size(), 2u);
    EXPECT_EQ((*segments)[1].page, 2);
    EXPECT_EQ((*segments)[1].text, "Moraines mark old ice margins");
    EXPECT_EQ(lib.text_status(), "ok");
  }
  {
    OfficeLibrary lib("read-essay", "Essay");
    ASSERT_TRUE(read_office_text(lib.db, lib.source, "docx", slurp(testing::office_file("essay.docx"))));
    EXPECT_EQ(core::load_segments(lib.db, lib.source.id)->size(), 2u);
  }
  struct Case {
    const char* title;
    const char* extension;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"Old deck", "ppt", "anything",
       "Couldn't convert Old deck to PDF. Retry when you're online, or export it as PDF and add that."},
      {"", "docx", "broken",
       "Couldn't convert this file to PDF. Retry when you're online, or export it as PDF and add that."},
  };
  for (const auto& c : cases) {
    OfficeLibrary lib(std::string("fail-") + c.extension, c.title);
    auto r = read_office_text(lib.db, lib.source, c.extension, c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, core::CoreErrorKind::Unreadable);
    EXPECT_EQ(r.error().text, c.message);
    EXPECT_EQ(lib.text_status(), "failed");
  }
}

TEST(OfficeTextTest, AConvertedPdfIsStoredBesideTheOfficeFile) {
  OfficeLibrary lib("store", "Ice");
  fs::path office = lib.db.dir() / "sources" / lib.source.id / "deck.pptx";
  fs::create_directories(office.parent_path());
  std::ofstream(office) << "pptx bytes";
  const std::string pdf = "%PDF-1.7\nmade of the deck\n";
  ASSERT_TRUE(store_converted_pdf(lib.db, lib.source, office, pdf));
  EXPECT_EQ(slurp(office.parent_path() / "deck.pdf"), pdf);
  EXPECT_FALSE(fs::exists(office.parent_path() / ".deck.pdf.part"));
  auto row = core::source_by_id(lib.db, lib.source.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->file_path, "sources/" + lib.source.id + "/deck.pdf");
  auto hash = lib.db.read([&](core::Conn& c) -> core::Result<std::string> {
    auto stmt = QUILO_TRY(c.prepare("SELECT pdf_hash FROM sources WHERE id = ?1"));
    QUILO_TRY_VOID(stmt.bind(1, lib.source.id));
    QUILO_TRY(stmt.step());
    return stmt.column_text(0);
  });
  ASSERT_TRUE(hash) << hash.error().display();
  EXPECT_EQ(*hash, base::to_hex(base::sha256(pdf)));
}

}  // namespace
}  // namespace quilo::ingest::media
