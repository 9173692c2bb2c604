#include "quilo/ingest/pdf/office_steps.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "library_fixture.hpp"
#include "pdf_builder.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/core/store/extracted.hpp"
#include "tools.hpp"

namespace quilo::ingest {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A ZIP package holding the given entries, written by Python's zipfile.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  const fs::path dir = testing::scratch_dir();
  std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n";
  for (const auto& [name, content] : entries)
    script += fmt::format("z.writestr({:?}, {:?})\n", name, content);
  script += "z.close()\n";
  EXPECT_EQ(testing::run_program({"python3", "-c", script, (dir / "p.zip").string()}), 0);
  return slurp(dir / "p.zip");
}

std::string ole_with(std::string_view stream_name) {
  std::string bytes("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  bytes += std::string(100, '\0');
  for (char c : stream_name) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

TEST(OfficeFiles, FormatsToldByTheirBytes) {
  const std::string word = zip_of({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w/>"}});
  const std::string deck =
      zip_of({{"[Content_Types].xml", "presentationml.presentation.main"}, {"ppt/slides/s1.xml", "<p/>"}});
  const std::string show =
      zip_of({{"[Content_Types].xml", "presentationml.slideshow.main+xml"}, {"ppt/p.xml", "<p/>"}});
  const std::string odt =
      zip_of({{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", "<x/>"}});
  const std::string odp =
      zip_of({{"mimetype", "application/vnd.oasis.opendocument.presentation"}, {"content.xml", "<x/>"}});
  const std::string other = zip_of({{"readme.txt", "hello"}});
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string_view> kind;
    std::optional<std::string> extension;
  } cases[] = {
      {"three bytes", "{\\r", std::nullopt, std::nullopt},
      {"rich text", "{\\rtf1\\ansi hello}", std::nullopt, "rtf"},
      {"a PowerPoint compound file", ole_with("PowerPoint Document"), std::nullopt, "ppt"},
      {"a Word compound file", ole_with("WordDocument"), "slides", "doc"},
      {"a compound file of a deck source", ole_with("Nothing"), "slides", "ppt"},
      {"a compound file of any other source", ole_with("Nothing"), "docx", "doc"},
      {"a Word package", word, "slides", "docx"},
      {"a PowerPoint package", deck, std::nullopt, "pptx"},
      {"a slide show package", show, std::nullopt, "ppsx"},
      {"an OpenDocument text", odt, "slides", "odt"},
      {"an OpenDocument presentation", odp, std::nullopt, "odp"},
      {"a package of a deck source", other, "slides", "pptx"},
      {"a package of any other source", other, std::nullopt, "docx"},
      {"a PDF", "%PDF-1.7\n", "slides", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_office_extension(c.bytes, c.kind), c.extension) << c.name;
}

TEST(OfficeFiles, PdfMarkerWithinTheFirst1024BytesAndSiblingsInOrder) {
  const fs::path dir = testing::scratch_dir();
  testing::write_file(dir / "at-1019.pdf", std::string(1019, ' ') + "%PDF-1.4");
  testing::write_file(dir / "at-1020.pdf", std::string(1020, ' ') + "%PDF-1.4");
  testing::write_file(dir / "short.pdf", "%PDF");
  EXPECT_TRUE(looks_like_pdf(dir / "at-1019.pdf"));
  EXPECT_FALSE(looks_like_pdf(dir / "at-1020.pdf"));
  EXPECT_FALSE(looks_like_pdf(dir / "short.pdf"));
  EXPECT_FALSE(looks_like_pdf(dir / "missing.pdf"));
  EXPECT_FALSE(looks_like_pdf(dir));

  EXPECT_FALSE(find_office_sibling(dir / "deck.pdf"));
  testing::write_file(dir / "deck.odt", "x");
  fs::create_directory(dir / "deck.pptx");  // a folder is no sibling
  testing::write_file(dir / "deck.ppt", "x");
  auto sibling = find_office_sibling(dir / "deck.pdf");
  ASSERT_TRUE(sibling);
  EXPECT_EQ(sibling->path, dir / "deck.ppt");
  EXPECT_EQ(sibling->extension, "ppt");
  EXPECT_FALSE(find_office_sibling("deck.pdf"));
}

// A converter that makes a small PDF of whatever it is given, or pretends it was cancelled.
class StubConverter final : public media::LocalOfficeConverter {
 public:
  explicit StubConverter(bool works = true) : works_(works) {}
  std::string name() const override { return "stub"; }
  bool handles(media::OfficeKind) const override { return true; }
  bool is_installed() const override { return true; }
  media::Cancellable<fs::path> convert(const fs::path& input, const fs::path& out, std::chrono::nanoseconds,
                                       const media::ProgressFn&,
                                       const media::CancelProbe& cancelled) const override {
    inputs.push_back(slurp(input));
    if (cancelled && cancelled()) return std::optional<fs::path>();
    if (!works_) return std::unexpected(core::CoreError::invalid("it made no PDF"));
    fs::create_directories(out);
    std::ofstream(out / "document.pdf", std::ios::binary)
        << testing::pages_pdf({testing::text_page("converted")});
    return std::optional<fs::path>(out / "document.pdf");
  }
  mutable std::vector<std::string> inputs;

 private:
  bool works_;
};

// Stands in for the PDF reading step: counts its runs.
class CountingStep final : public IngestStep {
 public:
  std::uint8_t stage() const override { return kStageExtracting; }
  bool reads_text() const override { return true; }
  core::Result<void> run(const StepContext&) const override {
    ++runs;
    return {};
  }
  mutable int runs = 0;
};

class OfficeSteps : public testing::LibraryTest {
 protected:
  std::string add_source(std::string_view file_path, std::string_view kind = "slides") {
    std::string id = base::new_uuid_v7();
    const std::string hash = "hash-" + id;
    auto r = core::insert_file_source(db(), core::NewFileSource{id, kind, "Deck", file_path, hash, "file"});
    EXPECT_TRUE(r) << r.error().display();
    return id;
  }
  void put(std::string_view relative, std::string_view bytes) {
    fs::create_directories((dir() / relative).parent_path());
    testing::write_file(dir() / relative, bytes);
  }
  PdfStep step(bool works = true) {
    stub = std::make_shared<StubConverter>(works);
    auto converter = std::make_shared<media::OfficeConverter>(media::LocalConverters{stub}, std::nullopt,
                                                              media::OfficeConvertMode::LocalOnly);
    return PdfStep(testing::engine_dir(), converter);
  }
  [[nodiscard]] std::optional<std::string> file_path(const std::string& id) {
    return value<std::string>("SELECT file_path FROM sources WHERE id = ?1", id);
  }
  [[nodiscard]] std::optional<std::string> pdf_hash(const std::string& id) {
    return value<std::string>("SELECT coalesce(pdf_hash, 'none') FROM sources WHERE id = ?1", id);
  }

  std::shared_ptr<StubConverter> stub;
  const std::string deck = zip_of({{"[Content_Types].xml", "<Types/>"}, {"ppt/slides/s1.xml", "<p/>"}});
};

TEST_F(OfficeSteps, AnOfficeFileBecomesAPdfBesideIt) {
  const std::string id = add_source("sources/a/deck.pptx");
  put("sources/a/deck.pptx", deck);
  auto run = step().run(context(id));
  ASSERT_TRUE(run) << run.error().display();
  ASSERT_EQ(stub->inputs.size(), 1u);
  EXPECT_EQ(stub->inputs[0], deck);
  EXPECT_EQ(file_path(id), "sources/a/deck.pdf");
  EXPECT_TRUE(looks_like_pdf(dir() / "sources/a/deck.pdf"));
  EXPECT_EQ(pdf_hash(id)->size(), 64u);
}

TEST_F(OfficeSteps, AnOfficeFileUnderAPdfNameIsCopiedToItsOwnExtensionFirst) {
  const std::string id = add_source("sources/a/deck.pdf");
  put("sources/a/deck.pdf", deck);
  ASSERT_TRUE(step().run(context(id)));
  EXPECT_EQ(slurp(dir() / "sources/a/deck.pptx"), deck);
  ASSERT_EQ(stub->inputs.size(), 1u);
  EXPECT_TRUE(looks_like_pdf(dir() / "sources/a/deck.pdf"));

  // A copy that exists already is converted as it is.
  const std::string other = add_source("sources/b/deck.pdf");
  put("sources/b/deck.pdf", deck);
  put("sources/b/deck.pptx", "the copy of before");
  ASSERT_TRUE(step().run(context(other)));
  EXPECT_EQ(stub->inputs, std::vector<std::string>{"the copy of before"});
}

TEST_F(OfficeSteps, AWordFileWithoutExtensionIsToldByItsContent) {
  const std::string id = add_source("sources/a/essay", "docx");
  const std::string word = zip_of({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w/>"}});
  put("sources/a/essay", word);
  ASSERT_TRUE(step().run(context(id)));
  EXPECT_EQ(slurp(dir() / "sources/a/essay.docx"), word);
  EXPECT_EQ(file_path(id), "sources/a/essay.pdf");
}

TEST_F(OfficeSteps, AMissingPdfIsMadeFromTheOfficeFileBesideIt) {
  const std::string id = add_source("sources/a/deck.pdf");
  put("sources/a/deck.pptx", deck);
  ASSERT_TRUE(step().run(context(id)));
  EXPECT_EQ(stub->inputs, std::vector<std::string>{deck});
  EXPECT_TRUE(looks_like_pdf(dir() / "sources/a/deck.pdf"));

  const std::string lone = add_source("sources/b/deck.pdf");
  ASSERT_TRUE(step().run(context(lone)));
  EXPECT_TRUE(stub->inputs.empty());
  EXPECT_FALSE(fs::exists(dir() / "sources/b"));
}

TEST_F(OfficeSteps, APdfMadeOnAnotherDeviceThatHasNotArrived) {
  const std::string id = add_source("sources/a/deck.pdf");
  put("sources/a/deck.pdf", deck);
  exec(fmt::format("UPDATE sources SET pdf_hash = 'abc' WHERE id = '{}'", id));
  auto syncing = step().run(context(id));
  ASSERT_FALSE(syncing);
  EXPECT_EQ(syncing.error().display(), "not found: its PDF, made on another device, is still syncing");
  EXPECT_TRUE(stub->inputs.empty());

  put("sources/a/deck.pdf", std::string(1000, ' ') + "%PDF-1.4 arrived");
  ASSERT_TRUE(step().run(context(id)));
  EXPECT_TRUE(stub->inputs.empty());

  // An empty hash is no hash: the Office bytes are converted.
  const std::string other = add_source("sources/b/deck.pdf");
  put("sources/b/deck.pdf", deck);
  exec(fmt::format("UPDATE sources SET pdf_hash = '' WHERE id = '{}'", other));
  ASSERT_TRUE(step().run(context(other)));
  EXPECT_EQ(stub->inputs.size(), 1u);
}

TEST_F(OfficeSteps, ARealPdfIsLeftAlone) {
  const std::string pdf = testing::pages_pdf({testing::text_page("already a PDF")});
  for (bool hashed : {false, true}) {
    const std::string id = add_source("sources/a/deck.pdf");
    put("sources/a/deck.pdf", pdf);
    if (hashed) exec(fmt::format("UPDATE sources SET pdf_hash = 'abc' WHERE id = '{}'", id));
    ASSERT_TRUE(step().run(context(id)));
    EXPECT_TRUE(stub->inputs.empty());
    EXPECT_EQ(slurp(dir() / "sources/a/deck.pdf"), pdf);
    EXPECT_EQ(file_path(id), "sources/a/deck.pdf");
  }
}

TEST_F(OfficeSteps, ACancelledConversionWritesNothing) {
  const std::string id = add_source("sources/a/deck.pptx");
  put("sources/a/deck.pptx", deck);
  const auto status_before = value<std::string>("SELECT text_status FROM sources WHERE id = ?1", id);
  rt::CancellationToken cancel;
  cancel.cancel();
  ASSERT_TRUE(step().run(context(id, cancel)));
  EXPECT_EQ(file_path(id), "sources/a/deck.pptx");
  EXPECT_EQ(pdf_hash(id), "none");
  EXPECT_FALSE(fs::exists(dir() / "sources/a/deck.pdf"));
  EXPECT_EQ(value<std::string>("SELECT text_status FROM sources WHERE id = ?1", id), status_before);
  EXPECT_TRUE(core::load_segments(db(), id)->empty());
}

TEST_F(OfficeSteps, WithoutAConverterTheOfficeTextIsRead) {
  const std::string id = add_source("sources/a/notes.rtf", "docx");
  put("sources/a/notes.rtf", "{\\rtf1 some text}");
  auto run = step(false).run(context(id));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().display(),
            "Couldn't convert Deck to PDF. Retry when you're online, or export it as PDF and add that.");
  EXPECT_EQ(value<std::string>("SELECT text_status FROM sources WHERE id = ?1", id), "failed");
  EXPECT_EQ(file_path(id), "sources/a/notes.rtf");

  const std::string missing = add_source("sources/b/deck.pptx");
  auto unreadable = step().run(context(missing));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, core::CoreErrorKind::Io);
  auto gone = PdfStep(std::nullopt, nullptr).run(context(add_link("https://example.org", "slides")));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().display().starts_with("not found: file for source "));
}

TEST_F(OfficeSteps, TheExtractingStepReadsOnlyARealPdf) {
  const std::string pdf = testing::pages_pdf({testing::text_page("a real PDF")});
  const struct {
    const char* name;
    const char* file_path;
    std::vector<std::pair<const char*, std::string>> files;
    bool read;
  } cases[] = {
      {"a converted deck",
       "sources/a/deck.pdf",
       {{"sources/a/deck.pdf", pdf}, {"sources/a/deck.pptx", deck}},
       true},
      {"upper-case extension", "sources/a/DECK.PDF", {{"sources/a/DECK.PDF", pdf}}, true},
      {"the Office file after the text fallback",
       "sources/a/deck.pptx",
       {{"sources/a/deck.pptx", deck}},
       false},
      {"a PDF name holding Office bytes", "sources/a/deck.pdf", {{"sources/a/deck.pdf", deck}}, false},
      {"a missing PDF with an Office file beside it",
       "sources/a/deck.pdf",
       {{"sources/a/deck.pptx", deck}},
       false},
      {"a missing PDF alone", "sources/a/deck.pdf", {}, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir() / "sources");
    for (const auto& [path, bytes] : c.files) put(path, bytes);
    const std::string id = add_source(c.file_path);
    auto reading = std::make_shared<CountingStep>();
    auto run = OfficeStep(reading).run(context(id));
    ASSERT_TRUE(run) << c.name << ": " << run.error().display();
    EXPECT_EQ(reading->runs, c.read ? 1 : 0) << c.name;
  }
}

TEST_F(OfficeSteps, AnOpenDocumentTextThroughLibreOffice) {
  const fs::path work = testing::scratch_dir();
  std::ofstream(work / "essay.fodt") << R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:body><office:text>
  <text:h text:outline-level="1">Glacial valleys</text:h>
  <text:p>Rivers carve V-shaped valleys; glaciers carve U-shaped ones.</text:p>
 </office:text></office:body>
</office:document>
)";
  ASSERT_EQ(
      testing::run_program({"soffice", "--headless", "--norestore",
                            "-env:UserInstallation=file://" + (work / "profile").string(), "--convert-to",
                            "odt", "--outdir", work.string(), (work / "essay.fodt").string()}),
      0);
  const std::string id = add_source("sources/a/essay.odt", "docx");
  put("sources/a/essay.odt", slurp(work / "essay.odt"));
  auto converter = std::make_shared<media::OfficeConverter>(
      media::LocalConverters{std::make_shared<media::LibreOfficeConverter>()}, std::nullopt,
      media::OfficeConvertMode::LocalOnly);
  auto run = PdfStep(testing::engine_dir(), converter).run(context(id));
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_EQ(file_path(id), "sources/a/essay.pdf");
  const fs::path pdf = dir() / "sources/a/essay.pdf";
  ASSERT_TRUE(looks_like_pdf(pdf));
  std::string words;
  for (const testing::ReferenceChar& c : testing::mutool_chars(pdf, 1, false))
    if (c.c < 0x80) words += static_cast<char>(c.c);
  EXPECT_NE(words.find("Glacial valleys"), std::string::npos) << words;

  auto reading = std::make_shared<CountingStep>();
  ASSERT_TRUE(OfficeStep(reading).run(context(id)));
  EXPECT_EQ(reading->runs, 1);
}

}  // namespace
}  // namespace quilo::ingest
