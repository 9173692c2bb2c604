// The PDF reading step on real TeX documents and on PDFs written for the case: the decision
// for the text layer, the writes and their absence, cancellation between pages, reopening the
// document every 200 pages, the figure hook, and `quilo extract`.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "library_fixture.hpp"
#include "pdf_builder.hpp"
#include "quilo/base/json.hpp"
#include "quilo/ingest/pdf/extract_tool.hpp"
#include "quilo/ingest/pdf/reading_step.hpp"
#include "quilo/ingest/pdf/text_layer.hpp"
#include "tools.hpp"
#include "word_similarity.hpp"

namespace quilo::ingest::testing {
namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// MuPDF's own text of a whole PDF.
std::string mutool_text(const fs::path& pdf) {
  const fs::path out = scratch_dir() / "text.txt";
  EXPECT_EQ(run_program({"mutool", "draw", "-q", "-F", "txt", "-o", out.string(), pdf.string()}), 0);
  return slurp(out);
}

std::string all_text(const std::vector<core::Segment>& segments) {
  std::string out;
  for (const core::Segment& s : segments) out += s.text + "\n";
  return out;
}

// One page of Helvetica text holding exactly `visible` characters that are not spaces, in
// lines of at most 40, each line a different text.
PageSpec page_with_chars(std::size_t visible, std::string_view tag = "t") {
  PageSpec page;
  page.resources = "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>";
  std::size_t left = visible;
  int y = 700;
  int line = 0;
  while (left > 0) {
    std::string text = std::string(tag) + std::to_string(line++) + " ";
    while (text.size() < 48) text += "word ";
    std::string kept;
    std::size_t n = 0;
    for (char c : text) {
      if (c != ' ') {
        if (n == std::min<std::size_t>(left, 40)) break;
        ++n;
      }
      kept.push_back(c);
    }
    left -= n;
    page.content += "BT /F1 10 Tf 72 " + std::to_string(y) + " Td (" + kept + ") Tj ET\n";
    y -= 14;
  }
  return page;
}

class ReadingStep : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    engine();
    options_.pdfium_dir = engine_dir();
    // Figures are left out unless a test asks for them.
    options_.figures = {};
  }

  // A PDF source whose file is left where it is.
  std::string add_pdf(const fs::path& file, std::optional<std::string> url = std::nullopt) {
    const std::string id = base::new_uuid_v7();
    const fs::path absolute = fs::absolute(file);
    const std::string path = absolute.string();
    auto added = core::insert_file_source(db(), core::NewFileSource{id, "pdf", "a paper", path, id, "file"},
                                          core::FileLink{absolute, fs::file_size(absolute)});
    EXPECT_TRUE(added) << added.error().display();
    if (url) exec("UPDATE sources SET url = '" + *url + "' WHERE id = '" + id + "'");
    return id;
  }
  std::string add_written_pdf(const std::vector<PageSpec>& pages) {
    const fs::path file = scratch_dir() / "written.pdf";
    write_file(file, pages_pdf(pages));
    return add_pdf(file);
  }

  core::Result<void> run(std::string_view id, PdfReadingOptions options) {
    return FiguresStep(std::move(options)).run(context(id));
  }
  core::Result<void> run(std::string_view id) { return run(id, options_); }

  [[nodiscard]] std::optional<std::string> status(std::string_view id) {
    return value<std::string>("SELECT text_status FROM sources WHERE id = ?1", std::string(id));
  }
  [[nodiscard]] std::optional<std::int64_t> page_count(std::string_view id) {
    auto n =
        value<std::int64_t>("SELECT COALESCE(page_count, -1) FROM sources WHERE id = ?1", std::string(id));
    return n && *n >= 0 ? n : std::nullopt;
  }
  std::vector<core::Figure> figures(std::string_view id) {
    auto f = core::query_figures(db(), id);
    EXPECT_TRUE(f);
    return f ? *f : std::vector<core::Figure>{};
  }

  // Earlier results that a run must leave alone when it is cancelled or fails.
  void store_earlier_results(std::string_view id) {
    core::Segment s;
    s.page = 1;
    s.text = "earlier text";
    ASSERT_TRUE(core::replace_segments(db(), id, {s}));
    core::Figure f;
    f.id = std::string(id) + "-p1-1";
    f.page = 1;
    f.file_path = "sources/earlier.webp";
    ASSERT_TRUE(core::replace_figures(db(), id, {f}));
    core::SourceFieldUpdate u;
    u.text_status = "ok";
    u.page_count = 99;
    ASSERT_TRUE(core::update_source_fields(db(), id, u));
  }
  void expect_earlier_results(std::string_view id) {
    auto s = segments(id);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].text, "earlier text");
    EXPECT_EQ(figures(id).size(), 1u);
    EXPECT_EQ(status(id), "ok");
    EXPECT_EQ(page_count(id), 99);
  }

  void expect_rising_progress(float through) {
    ASSERT_FALSE(progress.empty());
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]) << i;
    EXPECT_FLOAT_EQ(progress.back(), 1.0f);
    EXPECT_TRUE(std::find(progress.begin(), progress.end(), through) != progress.end());
  }

  PdfReadingOptions options_;
};

TEST_F(ReadingStep, RealDocumentsReadAsMuPdfReadsThem) {
  struct Case {
    const char* file;
    std::int64_t pages;
  };
  // ltnews32 is set in two columns under a running header, tlc2 has a running header on every
  // page but the first.
  for (const Case& k :
       {Case{"alltt.pdf", 3}, Case{"ifthen.pdf", 6}, Case{"ltnews32.pdf", 7}, Case{"tlc2.pdf", 8}}) {
    progress.clear();
    const fs::path pdf = texlive_doc(k.file);
    const std::string id = add_pdf(pdf);
    auto ran = run(id);
    ASSERT_TRUE(ran) << k.file << ": " << ran.error().display();
    EXPECT_EQ(status(id), "ok") << k.file;
    EXPECT_EQ(page_count(id), k.pages) << k.file;
    auto s = segments(id);
    ASSERT_FALSE(s.empty());
    for (std::size_t i = 1; i < s.size(); ++i) EXPECT_GT(s[i].page.value_or(0), s[i - 1].page.value_or(0));
    EXPECT_GT(word_similarity(all_text(s), mutool_text(pdf)), 0.93) << k.file;
    expect_rising_progress(0.4f);
  }
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(ReadingStep, RunningHeadersAreDroppedAndColumnsReadInOrder) {
  // The slides of a conference talk: every page carries the talk's title as a running header,
  // the conference as a running footer, and its number in the top margin.
  const fs::path slides = "/usr/share/doc/texlive-doc/latex/hyperref/paper.pdf";
  const std::string id = add_pdf(slides);
  ASSERT_TRUE(run(id));
  const std::string ours = all_text(segments(id));
  const std::string reference = mutool_text(slides);
  EXPECT_GE(occurrences(reference, "PDF information and navigation elements"), 20u);
  EXPECT_LE(occurrences(ours, "PDF information and navigation elements"), 1u);
  EXPECT_GE(occurrences(reference, "Proceedings"), 20u);
  EXPECT_EQ(occurrences(ours, "Proceedings"), 0u);
  EXPECT_GT(word_similarity(ours, reference), 0.93);
  // Two-column test papers against their text read column by column by another tool.
  const fs::path papers = fs::path(QUILO_TEST_DATA) / "papers";
  for (const char* name : {"ieeetr", "plainnat"}) {
    const std::string paper = add_pdf(papers / (std::string(name) + ".pdf"));
    ASSERT_TRUE(run(paper));
    EXPECT_GT(word_similarity(all_text(segments(paper)), slurp(papers / (std::string(name) + ".txt"))), 0.99)
        << name;
  }
}

TEST_F(ReadingStep, ColumnsThatLeaveBlanksAtTheSameHeightsAreReadInOrder) {
  struct Case {
    const char* file;
    std::vector<const char*> in_order;  // passages as a person reads them
  };
  // Pages of the generated two-column papers. On the first, both columns leave space at the
  // same heights (around headings, between paragraphs) and two section headings stand side by
  // side; on the other, the left column runs on under a heading after the right one ends.
  for (const Case& k :
       {Case{"revtex-aps-page1.pdf",
             {"We followed the moisture content", "INTRODUCTION", "Old stone walls were built",
              "The slow hardening of lime has a price", "This paper reports two years of measurements",
              "The rest of the paper is laid out as follows", "closes the paper", "WALLS AND METHODS",
              "The four walls", "All four walls stand", "Mortar", "The mortar was mixed on site"}},
        Case{"ieeetran-journal-page3.pdf",
             {"FROST DAMAGE", "During the first winter", "Repair north faces early", "DISCUSSION",
              "Our study has clear limits", "Even so, the pattern we found", "surprisingly little",
              "CONCLUSIONS", "Fresh lime mortar in field walls"}}}) {
    const std::string id = add_pdf(fs::path(QUILO_TEST_DATA) / "pdf" / k.file);
    ASSERT_TRUE(run(id)) << k.file;
    const std::string text = all_text(segments(id));
    std::size_t at = 0;
    for (const char* passage : k.in_order) {
      const std::size_t found = text.find(passage, at);
      EXPECT_NE(found, std::string::npos) << k.file << ": \"" << passage << "\" is missing or out of order";
      if (found != std::string::npos) at = found + std::string_view(passage).size();
    }
  }
}

TEST_F(ReadingStep, TheFirstThreePagesDecideOnTheTextLayer) {
  struct Case {
    std::vector<std::size_t> pages;  // visible characters of each page
    const char* status;
  };
  // Without OCR models or a vision model, a PDF without a usable text layer keeps its thin
  // text layer and is marked as needing OCR.
  for (const Case& k :
       {Case{{100, 99, 0, 1000}, "needs_ocr"}, Case{{100, 100}, "ok"}, Case{{250}, "ok"},
        Case{{150}, "needs_ocr"}, Case{{0, 0, 0, 400}, "needs_ocr"}, Case{{0, 0, 200}, "ok"}}) {
    std::vector<PageSpec> pages;
    for (std::size_t n : k.pages) pages.push_back(page_with_chars(n));
    const std::string id = add_written_pdf(pages);
    auto ran = run(id);
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_EQ(status(id), k.status) << ::testing::PrintToString(k.pages);
    EXPECT_EQ(page_count(id), static_cast<std::int64_t>(k.pages.size()));
    // Both ways keep the text the layer has.
    std::uint64_t stored = 0;
    for (const core::Segment& s : segments(id))
      for (char c : s.text) stored += c != ' ' && c != '\n';
    std::uint64_t total = 0;
    for (std::size_t n : k.pages) total += n;
    EXPECT_EQ(stored, total);
  }
}

TEST_F(ReadingStep, ADocumentWithoutPagesGoesToThePageReading) {
  const std::string id = add_written_pdf({});
  ASSERT_TRUE(run(id));
  EXPECT_EQ(status(id), "needs_ocr");
  EXPECT_EQ(page_count(id), 0);
  EXPECT_TRUE(segments(id).empty());
}

TEST_F(ReadingStep, ALinkThatBecameAWebPageIsSkipped) {
  const fs::path pdf = texlive_doc("alltt.pdf");
  const std::string with_url = add_pdf(pdf, "https://example.org/alltt");
  const std::string without_url = add_pdf(pdf);
  const StepContext a = context(with_url), b = context(without_url);
  // The rows change after the job loaded them: only a source with a link is read again.
  exec("UPDATE sources SET kind = 'web'");
  ASSERT_TRUE(FiguresStep(options_).run(a));
  EXPECT_TRUE(segments(with_url).empty());
  EXPECT_EQ(page_count(with_url), std::nullopt);
  EXPECT_NE(status(with_url), "ok");
  ASSERT_TRUE(FiguresStep(options_).run(b));
  EXPECT_EQ(status(without_url), "ok");
  EXPECT_FALSE(segments(without_url).empty());
}

TEST_F(ReadingStep, ASourceGoneOrWithoutFileIsNotFoundAndNothingIsWritten) {
  const std::string linked = add_pdf(texlive_doc("alltt.pdf"), "https://example.org/alltt");
  const StepContext ctx = context(linked);
  exec("DELETE FROM sources");
  auto gone = FiguresStep(options_).run(ctx);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, core::CoreErrorKind::NotFound);
  EXPECT_NE(gone.error().display().find("source " + linked), std::string::npos) << gone.error().display();

  const std::string no_file = add_link("https://example.org/paper.pdf", "pdf");
  auto missing = run(no_file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::CoreErrorKind::NotFound);
  EXPECT_NE(missing.error().display().find("file for source " + no_file), std::string::npos);
  EXPECT_NE(status(no_file), "failed");
}

TEST_F(ReadingStep, AnUnreadablePdfFailsWithTheEnginesSentenceAndKeepsEarlierText) {
  struct Case {
    fs::path file;
    const char* message;
  };
  const fs::path garbage = scratch_dir() / "not.pdf";
  write_file(garbage, "this is not a PDF at all");
  for (const Case& k : {Case{fixture("password.pdf"), "the PDF is password-protected"},
                        Case{garbage, "the file isn't a readable PDF"},
                        Case{scratch_dir() / "gone.pdf", "the PDF could not be read"}}) {
    if (!fs::exists(k.file)) write_file(k.file, "%PDF-1.4");
    const std::string id = add_pdf(k.file);
    if (k.message == std::string_view("the PDF could not be read")) fs::remove(k.file);
    store_earlier_results(id);
    auto ran = run(id);
    ASSERT_FALSE(ran) << k.file;
    EXPECT_NE(ran.error().display().find(k.message), std::string::npos) << ran.error().display();
    EXPECT_EQ(status(id), "failed");
    EXPECT_EQ(segments(id).size(), 1u);
    EXPECT_EQ(figures(id).size(), 1u);
    EXPECT_EQ(page_count(id), 99);
  }
}

TEST_F(ReadingStep, CancellingBetweenPagesWritesNothing) {
  const fs::path pdf = texlive_doc("ifthen.pdf");
  // Cancelled in the first pass (after two pages), then in the second (in the figures of page 3).
  for (bool second_pass : {false, true}) {
    const std::string id = add_pdf(pdf);
    store_earlier_results(id);
    rt::CancellationToken cancel;
    std::vector<float> seen;
    StepContext ctx{db(), source(id), cancel, [&](float f) {
                      seen.push_back(f);
                      if (!second_pass && seen.size() == 2) cancel.cancel();
                    }};
    PdfReadingOptions options = options_;
    int figure_pages = 0;
    options.figures.prepare_figures_dir = [&](const core::Db&, std::string_view) -> core::Result<FiguresDir> {
      return FiguresDir{dir() / "figures", "figures"};
    };
    options.figures.page_figures = [&](const PdfiumDocument&, const PdfiumPage&, const PageLines&,
                                       std::int64_t page, std::string_view, const FiguresDir&) {
      ++figure_pages;
      if (second_pass && page == 3) cancel.cancel();
      return std::vector<core::Figure>{};
    };
    auto ran = FiguresStep(options).run(ctx);
    ASSERT_TRUE(ran) << ran.error().display();
    expect_earlier_results(id);
    EXPECT_EQ(figure_pages, second_pass ? 3 : 0);
    if (!second_pass) { EXPECT_EQ(seen.size(), 2u); }
  }
}

TEST_F(ReadingStep, FiguresComeFromTheHookPageByPage) {
  const std::string id = add_pdf(texlive_doc("ifthen.pdf"));
  store_earlier_results(id);
  PdfReadingOptions options = options_;
  int prepared = 0;
  std::vector<std::int64_t> pages;
  options.figures.prepare_figures_dir = [&](const core::Db&,
                                            std::string_view source) -> core::Result<FiguresDir> {
    ++prepared;
    EXPECT_EQ(source, id);
    return FiguresDir{dir() / "sources" / "x" / "figures", "sources/x/figures"};
  };
  options.figures.page_figures = [&](const PdfiumDocument&, const PdfiumPage& page, const PageLines& lines,
                                     std::int64_t number, std::string_view source, const FiguresDir& folder) {
    pages.push_back(number);
    EXPECT_FLOAT_EQ(lines.width, page.width());
    EXPECT_TRUE(lines.from_text_layer);
    core::Figure f;
    f.id = fmt::format("{}-p{}-1", source, number);
    f.page = number;
    f.file_path = folder.relative + "/p" + std::to_string(number) + ".webp";
    return std::vector<core::Figure>{f};
  };
  ASSERT_TRUE(run(id, options));
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(pages, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  auto stored = figures(id);
  ASSERT_EQ(stored.size(), 6u);
  EXPECT_EQ(stored[5].file_path, "sources/x/figures/p6.webp");
  expect_rising_progress(0.4f);
  // Between the passes, and after every page of the second.
  EXPECT_NEAR(progress[progress.size() - 2], 0.4f + 0.6f * 5 / 6, 1e-5);

  // Without figure extraction the earlier figure rows go too.
  store_earlier_results(id);
  ASSERT_TRUE(run(id));
  EXPECT_TRUE(figures(id).empty());
  EXPECT_EQ(status(id), "ok");
}

TEST_F(ReadingStep, TheProgramsFigureExtractionKeepsThePicturesOfRealPages) {
  // The conference slides show three screenshots on their second page, under one caption.
  const std::string id = add_pdf("/usr/share/doc/texlive-doc/latex/hyperref/paper.pdf");
  PdfReadingOptions options = options_;
  options.figures = pdf_figure_hooks();
  ASSERT_TRUE(run(id, options));
  auto stored = figures(id);
  ASSERT_EQ(stored.size(), 3u);
  const std::pair<std::int64_t, std::int64_t> sizes[] = {{260, 545}, {478, 163}, {554, 276}};
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const core::Figure& f = stored[i];
    EXPECT_EQ(f.page, 2);
    EXPECT_EQ(f.caption, "Figure 1: Bookmarks, thumbnails and general information of AcrobatReader");
    EXPECT_EQ(f.file_path, fmt::format("sources/{}/figures/p2-{}.webp", id, i + 1));
    EXPECT_EQ(std::pair(f.width.value_or(0), f.height.value_or(0)), sizes[i]);
    const std::string bytes = slurp(dir() / f.file_path);
    EXPECT_EQ(bytes.substr(8, 4), "WEBP") << f.file_path;
  }
  EXPECT_EQ(status(id), "ok");
}

TEST_F(ReadingStep, EarlierFigureFilesStayWithTheirRowsUntilNewRowsAreStored) {
  const std::string id = add_pdf("/usr/share/doc/texlive-doc/latex/hyperref/paper.pdf");
  PdfReadingOptions options = options_;
  options.figures = pdf_figure_hooks();
  ASSERT_TRUE(run(id, options));
  const auto earlier = figures(id);
  ASSERT_EQ(earlier.size(), 3u);
  std::vector<std::string> files;
  for (const core::Figure& f : earlier) files.push_back(slurp(dir() / f.file_path));
  auto nothing_held = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir() / "tmp", ec))
      if (e.path().filename().string().starts_with("figures-held-")) return false;
    return true;
  };
  ASSERT_TRUE(nothing_held());

  // Cancelled in the second pass before the page with the pictures: the folder was emptied for
  // the new figures, and none were made.
  rt::CancellationToken cancel;
  PdfReadingOptions cancelling = options;
  cancelling.figures.page_figures = [&, real = options.figures.page_figures](
                                        const PdfiumDocument& doc, const PdfiumPage& page,
                                        const PageLines& lines, std::int64_t number, std::string_view source,
                                        const FiguresDir& folder) {
    auto found = real(doc, page, lines, number, source, folder);
    if (number == 1) cancel.cancel();
    return found;
  };
  ASSERT_TRUE(FiguresStep(cancelling).run(StepContext{db(), source(id), cancel, {}}));
  EXPECT_EQ(figures(id), earlier);
  for (std::size_t i = 0; i < earlier.size(); ++i) EXPECT_EQ(slurp(dir() / earlier[i].file_path), files[i]);
  EXPECT_TRUE(nothing_held());

  // A run that ends normally replaces them.
  ASSERT_TRUE(run(id, options));
  EXPECT_EQ(figures(id).size(), 3u);
  for (const core::Figure& f : figures(id)) EXPECT_TRUE(fs::exists(dir() / f.file_path));
  EXPECT_TRUE(nothing_held());
}

TEST_F(ReadingStep, AFailedFigureFolderFailsTheRun) {
  const std::string id = add_pdf(texlive_doc("alltt.pdf"));
  store_earlier_results(id);
  PdfReadingOptions options = options_;
  options.figures.prepare_figures_dir = [](const core::Db&, std::string_view) -> core::Result<FiguresDir> {
    return std::unexpected(core::CoreError::from_io(std::make_error_code(std::errc::permission_denied)));
  };
  auto ran = run(id, options);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, core::CoreErrorKind::Io);
  EXPECT_EQ(status(id), "failed");
  EXPECT_EQ(segments(id).size(), 1u);
}

// 450 pages; the file is swapped for another version of it while each pass is at page 150 and
// again at page 300. A document that is opened afresh every 200 pages reads pages 201 to 400
// from the version swapped in at 150 and the rest from the one swapped in at 300.
TEST_F(ReadingStep, TheDocumentIsOpenedAgainEvery200Pages) {
  auto version = [](char v) {
    std::vector<PageSpec> pages;
    for (int i = 0; i < 450; ++i) {
      PageSpec p = page_with_chars(0);
      p.resources = "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>";
      p.content = fmt::format(
          "BT /F1 10 Tf 72 700 Td (Version {} of page {} with enough text to count) Tj ET "
          "BT /F1 10 Tf 72 686 Td (and a second line of words to read on it) Tj ET",
          v, i + 1);
      pages.push_back(std::move(p));
    }
    return pages_pdf(pages);
  };
  const fs::path file = scratch_dir() / "long.pdf";
  write_file(file, version('A'));
  const std::string b = version('B'), c = version('C'), d = version('D'), e = version('E');
  const std::string id = add_pdf(file);
  int reports = 0;
  StepContext ctx{db(), source(id), {}, [&](float) {
                    ++reports;
                    if (reports == 150) replace_file(file, b);
                    if (reports == 300) replace_file(file, c);
                  }};
  PdfReadingOptions options = options_;
  std::string second_pass;
  options.figures.prepare_figures_dir = [&](const core::Db&, std::string_view) -> core::Result<FiguresDir> {
    return FiguresDir{dir() / "figures", "figures"};
  };
  options.figures.page_figures = [&](const PdfiumDocument&, const PdfiumPage& page, const PageLines&,
                                     std::int64_t number, std::string_view, const FiguresDir&) {
    if (number == 150) replace_file(file, d);
    if (number == 300) replace_file(file, e);
    if (number == 1 || number == 200 || number == 201 || number == 400 || number == 401) {
      auto text = read_page_text(page);
      EXPECT_TRUE(text);
      if (text && !text->lines.empty()) second_pass += text->lines[0].text.substr(0, 9) + ";";
    }
    return std::vector<core::Figure>{};
  };
  ASSERT_TRUE(FiguresStep(options).run(ctx));
  auto s = segments(id);
  ASSERT_EQ(s.size(), 450u);
  auto starts = [&](std::size_t page, std::string_view prefix) {
    EXPECT_TRUE(s[page - 1].text.starts_with(prefix)) << page << ": " << s[page - 1].text;
  };
  starts(1, "Version A of page 1 ");
  starts(200, "Version A of page 200 ");
  starts(201, "Version B of page 201 ");
  starts(400, "Version B of page 400 ");
  starts(401, "Version C of page 401 ");
  starts(450, "Version C of page 450 ");
  // The second pass opens the file afresh, and again before pages 201 and 401.
  EXPECT_EQ(second_pass, "Version C;Version C;Version D;Version D;Version E;");
  EXPECT_EQ(page_count(id), 450);
}

TEST_F(ReadingStep, ExtractToolPrintsTheStoredExtraction) {
  const fs::path out_file = scratch_dir() / "out.json";
  const fs::path err_file = scratch_dir() / "err.txt";
  auto run_tool = [&](std::vector<std::string> args, const PdfFigureHooks& hooks = {}) {
    std::FILE* out = std::fopen(out_file.c_str(), "w");
    std::FILE* err = std::fopen(err_file.c_str(), "w");
    const int rc = run_extract_command(args, out, err, hooks);
    std::fclose(out);
    std::fclose(err);
    return rc;
  };
  PdfFigureHooks hooks;
  hooks.prepare_figures_dir = [](const core::Db& db, std::string_view id) -> core::Result<FiguresDir> {
    return FiguresDir{db.dir() / "sources" / std::string(id) / "figures",
                      fmt::format("sources/{}/figures", id)};
  };
  hooks.page_figures = [](const PdfiumDocument&, const PdfiumPage&, const PageLines&, std::int64_t number,
                          std::string_view id, const FiguresDir& dir) {
    std::vector<core::Figure> out;
    if (number == 2) {
      core::Figure f;
      f.id = fmt::format("{}-p2-1", id);
      f.page = 2;
      f.file_path = dir.relative + "/p2-1.webp";
      f.width = 300;
      f.height = 200;
      f.caption = "Figure 1: A chart";
      out.push_back(f);
    }
    return out;
  };
  ASSERT_EQ(run_tool({texlive_doc("alltt.pdf").string()}, hooks), 0) << slurp(err_file);
  const Json json = Json::parse(slurp(out_file));
  EXPECT_EQ(json["page_count"], 3);
  EXPECT_EQ(json["text_status"], "ok");
  ASSERT_EQ(json["segments"].size(), 3u);
  EXPECT_EQ(json["segments"][0]["page"], 1);
  EXPECT_TRUE(json["segments"][0]["section"].is_null());
  EXPECT_EQ(json["segments"][1]["section"], "2 The Implementation");
  EXPECT_TRUE(json["segments"][0]["text"].get<std::string>().starts_with("The alltt environment"));
  ASSERT_EQ(json["figures"].size(), 1u);
  const Json& figure = json["figures"][0];
  EXPECT_EQ(figure["page"], 2);
  EXPECT_TRUE(figure["file"].get<std::string>().ends_with("/figures/p2-1.webp"));
  EXPECT_EQ(figure["width"], 300);
  EXPECT_EQ(figure["height"], 200);
  EXPECT_EQ(figure["caption"], "Figure 1: A chart");

  // A PDF the engine refuses is reported, with its status in the JSON.
  ASSERT_EQ(run_tool({fixture("password.pdf").string()}), 1);
  EXPECT_EQ(Json::parse(slurp(out_file))["text_status"], "failed");
  EXPECT_NE(slurp(err_file).find("the PDF is password-protected"), std::string::npos);

  EXPECT_EQ(run_tool({}), 2);
  EXPECT_EQ(run_tool({"a.pdf", "b.pdf"}), 2);
  EXPECT_EQ(run_tool({"a.pdf", "--ocr-models"}), 2);
  EXPECT_EQ(run_tool({(scratch_dir() / "missing.pdf").string()}), 1);
  EXPECT_NE(slurp(err_file).find("is not a readable file"), std::string::npos);
}

}  // namespace
}  // namespace quilo::ingest::testing
