// Reading scanned PDFs from their page images: by a scripted vision model, by the real OCR
// engine, and by neither.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "ocr_fixture.hpp"
#include "quilo/ingest/pdf/scanned.hpp"
#include "scan_fakes.hpp"

namespace quilo::ingest {
namespace {

using namespace scan_fakes;
using namespace ocr_support;
using namespace std::chrono_literals;

const fs::path kModels = QUILO_OCR_MODELS;
const fs::path kPages = QUILO_OCR_PAGES;
const fs::path kPapers = fs::path(QUILO_TEST_DATA) / "papers";

// The OCR model folder of these tests, with both models in place, and its engine cache.
const fs::path& ocr_folder() {
  static const fs::path folder = [] {
    const fs::path f = fs::path(QUILO_TEST_TMP) / "ingest-scanned" / "models";
    for (auto [from, to] : {std::pair{"ch_PP-OCRv4_det_infer.onnx", "text-detection.onnx"},
                            std::pair{"ch_PP-OCRv4_rec_infer.onnx", "text-recognition.onnx"}}) {
      if (!fs::exists(f / kOcrEngineFolder / to))
        write_file(f / kOcrEngineFolder / to, slurp(kModels / from));
    }
    return f;
  }();
  return folder;
}
OcrEngineCache& cache() {
  static OcrEngineCache c([] {
    OcrCacheOptions o;
    o.settings.threads = 2;
    return o;
  }());
  return c;
}

// The page's width in the PNG header tells the pages apart: page i is 100 + i pixels wide.
std::uint32_t png_width(std::span<const std::uint8_t> png) {
  return (std::uint32_t{png[16]} << 24) | (std::uint32_t{png[17]} << 16) | (std::uint32_t{png[18]} << 8) |
         png[19];
}

// A vision model that answers from a script: the reading of page i (from 0), or an error.
class ScriptedReader final : public PageReader {
 public:
  std::function<std::expected<PageReading, std::string>(std::uint32_t page)> script;
  mutable std::atomic<int> calls{0}, in_flight{0}, most_in_flight{0};

  std::expected<PageReading, std::string> read(std::span<const std::uint8_t> png) const override {
    ++calls;
    const int now = ++in_flight;
    int most = most_in_flight.load();
    while (now > most && !most_in_flight.compare_exchange_weak(most, now)) {}
    std::this_thread::sleep_for(1ms);
    auto out = script(png_width(png) - 100);
    --in_flight;
    return out;
  }
};

// The rest of the PDF extraction, as stand-ins: text-layer pages pass through with their lines,
// and the layout gives each page one segment of its lines' text (numbered from 1, without a
// heading).
struct Services {
  std::atomic<int> engine_starts{0};
  std::atomic<int> figure_dirs{0};
  bool engine_fails = false;
  std::vector<float> download_reports;  // what the engine start reports, step by step
  std::vector<std::vector<PageLines>> laid_out;

  ScanServices get() {
    ScanServices s;
    s.build_page_lines = [](std::vector<PageText> texts) {
      std::vector<PageLines> out;
      for (auto& t : texts) out.push_back({std::move(t.lines), t.width, t.height, true});
      return out;
    };
    s.layout_pdf_text = [this](std::vector<PageLines> pages) {
      laid_out.push_back(pages);
      std::vector<core::Segment> out;
      for (std::size_t i = 0; i < pages.size(); ++i) {
        std::vector<std::string> texts;
        for (const auto& l : pages[i].lines) texts.push_back(l.text);
        core::Segment seg;
        seg.page = static_cast<std::int64_t>(i) + 1;
        seg.text = join_lines(texts);
        out.push_back(std::move(seg));
      }
      return out;
    };
    s.prepare_figures_dir = [this](const core::Db&, std::string_view id) -> core::Result<FiguresDir> {
      ++figure_dirs;
      return FiguresDir{fs::path("/nowhere"), fmt::format("sources/{}/figures", id)};
    };
    s.save_figure = [](const RgbaImage& p, const fs::path&,
                       std::string_view stem) -> core::Result<SavedFigure> {
      return SavedFigure{std::string(stem) + ".webp", p.width, p.height};
    };
    s.load_engine = [this](const fs::path& folder, const std::optional<OcrModelSource>& source,
                           const OcrProgress& progress,
                           const net::CancelCheck& cancelled) -> core::Result<std::shared_ptr<OcrEngine>> {
      ++engine_starts;
      if (progress) progress(0.5f);
      if (engine_fails)
        return std::unexpected(
            core::CoreError::not_found("OCR model text-detection.onnx (no download available)"));
      return cache().load(folder, source, nullptr, cancelled);
    };
    return s;
  }
};

// A scan of `n` pages: page i is a white image 100 + i pixels wide (small, so that OCR finds
// nothing on it), with a text layer line "layer i".
FakeDocument scan(std::uint32_t n) {
  FakeDocument d;
  for (std::uint32_t i = 0; i < n; ++i) d.pages.push_back({612, 792, marked_image(100 + i, 64)});
  return d;
}
std::vector<PageText> layer(std::uint32_t n) {
  std::vector<PageText> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    PageText t;
    t.lines.push_back({fmt::format("layer {}", i), 10, 100, 10, 20, 10, false});
    t.width = 612;
    t.height = 792;
    out.push_back(std::move(t));
  }
  return out;
}

struct ReadRun {
  std::vector<float> progress;
  std::atomic<bool> cancel{false};
  core::Db* db = nullptr;
};

core::Result<std::optional<Extracted>> read(const ScanDocument& doc, std::uint32_t layer_pages,
                                            std::shared_ptr<const PageReader> reader, bool with_ocr,
                                            const ScanServices& services, ReadRun& run) {
  ScanInput in{.document = doc,
               .page_texts = layer(layer_pages),
               .extracted = {},
               .ocr_folder = with_ocr ? std::optional<fs::path>(ocr_folder()) : std::nullopt,
               .ocr_source = std::nullopt,
               .reader = std::move(reader),
               .progress = [&run](float x) { run.progress.push_back(x); },
               .cancelled = [&run] { return run.cancel.load(); },
               .db = run.db,
               .source_id = "src"};
  in.extracted.fields.page_count = doc.page_count();
  return read_pdf_pages(std::move(in), services);
}

// A library for the figures folder's sake; the stand-in never touches it.
core::Db& some_db() {
  static core::Db* db = [] {
    const fs::path dir = fs::path(QUILO_TEST_TMP) / "ingest-scanned" / "db";
    fs::create_directories(dir);
    auto opened = core::Db::open(dir);
    if (!opened) ADD_FAILURE() << opened.error().display();
    return new core::Db(std::move(*opened));
  }();
  return *db;
}

TEST(ScannedPages, ADocumentWithoutPages) {
  Services s;
  FakeDocument empty;
  ReadRun run;
  auto without = read(empty, 0, nullptr, false, s.get(), run);
  ASSERT_TRUE(without.has_value()) << without.error().display();
  ASSERT_TRUE(without->has_value());
  EXPECT_EQ((*without)->fields.text_status, "needs_ocr");
  EXPECT_TRUE((*without)->segments.empty());
  EXPECT_TRUE((*without)->figures.empty());
  EXPECT_EQ((*without)->fields.page_count, 0);

  auto with = read(empty, 0, nullptr, true, s.get(), run);
  ASSERT_TRUE(with.has_value()) << with.error().display();
  ASSERT_TRUE(with->has_value());
  EXPECT_EQ((*with)->fields.text_status, "ocr");
  EXPECT_TRUE((*with)->segments.empty());
}

TEST(ScannedPages, TheModelReadsTheFirst300PagesAndOcrTheRest) {
  Services s;
  const FakeDocument doc = scan(320);
  auto reader = std::make_shared<ScriptedReader>();
  reader->script = [](std::uint32_t i) -> std::expected<PageReading, std::string> {
    PageReading r;
    r.text = i % 10 == 0 ? fmt::format("# Part {}\nText of page {}.", i / 10, i + 1)
                         : fmt::format("Text of page {}.", i + 1);
    if (i == 4) r.figures.push_back({"a figure", {0, 0, 1000, 1000}});
    return r;
  };
  ReadRun run;
  run.db = &some_db();
  auto out = read(doc, 320, reader, true, s.get(), run);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  ASSERT_TRUE(out->has_value());
  const Extracted& e = **out;
  EXPECT_EQ(e.fields.text_status, "ocr");
  EXPECT_EQ(reader->calls.load(), 300);
  EXPECT_LE(reader->most_in_flight.load(), 4);
  EXPECT_GE(reader->most_in_flight.load(), 2);
  EXPECT_EQ(s.figure_dirs.load(), 1);
  EXPECT_EQ(s.engine_starts.load(), 1);
  // The vision pass reports after each of its 75 batches, up to 0.4 + 0.5 × 300 / 320; the
  // mixed pass reports nothing.
  ASSERT_EQ(run.progress.size(), 75u);
  EXPECT_FLOAT_EQ(run.progress.back(), 0.4f + 0.49999997f * (300.0f / 320.0f));
  // One segment per read page; the OCR'd pages (blank here) are laid out one by one, numbered
  // as themselves and headed by the heading in force after page 300.
  ASSERT_EQ(e.segments.size(), 320u);
  EXPECT_EQ(e.segments[0].heading, "Part 0");
  EXPECT_EQ(e.segments[299].text, "Text of page 300.");
  EXPECT_EQ(e.segments[299].heading, "Part 29");
  for (std::size_t i = 300; i < 320; ++i) {
    EXPECT_EQ(e.segments[i].page, static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(e.segments[i].heading, "Part 29");
  }
  EXPECT_EQ(s.laid_out.size(), 20u);
  EXPECT_FALSE(s.laid_out[0][0].from_text_layer);
  ASSERT_EQ(e.figures.size(), 1u);
  EXPECT_EQ(e.figures[0].id, "src-p5-v1");
  EXPECT_EQ(e.figures[0].file_path, "sources/src/figures/p5-v1.webp");
}

TEST(ScannedPages, PagesTheModelFailsOnAreOcrdOrLeftEmpty) {
  const auto reader = std::make_shared<ScriptedReader>();
  reader->script = [](std::uint32_t) -> std::expected<PageReading, std::string> {
    return std::unexpected(std::string("the model is busy"));
  };
  {
    // With OCR: the full OCR pass, no figures; progress from the download to 1.
    Services s;
    ReadRun run;
    run.db = &some_db();
    LogCapture log;
    auto out = read(scan(4), 4, reader, true, s.get(), run);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ((*out)->fields.text_status, "ocr");
    EXPECT_TRUE((*out)->figures.empty());
    EXPECT_EQ((*out)->segments.size(), 4u);
    EXPECT_EQ(log.count("INFO quilo_ingest::pdf: the AI didn't read a scanned page: the model is busy"), 4u);
    // Vision 0.9 after its one batch, the engine's download half way (0.45), then each page.
    EXPECT_THAT(run.progress, ::testing::ElementsAre(::testing::FloatEq(0.9f), ::testing::FloatEq(0.45f),
                                                     ::testing::FloatEq(0.625f), ::testing::FloatEq(0.75f),
                                                     ::testing::FloatEq(0.875f), ::testing::FloatEq(1.0f)));
  }
  {
    // Without OCR: the text layer is kept as it is.
    Services s;
    ReadRun run;
    run.db = &some_db();
    auto out = read(scan(3), 3, reader, false, s.get(), run);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ((*out)->fields.text_status, "needs_ocr");
    ASSERT_EQ((*out)->segments.size(), 3u);
    EXPECT_EQ((*out)->segments[2].text, "layer 2");
    ASSERT_EQ(s.laid_out.size(), 1u);
    EXPECT_TRUE(s.laid_out[0][0].from_text_layer);
  }
  {
    // OCR that cannot start: a warning, and the text layer.
    Services s;
    s.engine_fails = true;
    ReadRun run;
    LogCapture log;
    auto out = read(scan(2), 2, nullptr, true, s.get(), run);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ((*out)->fields.text_status, "needs_ocr");
    EXPECT_EQ(log.count("WARN quilo_ingest::pdf: OCR unavailable: not found: OCR model text-detection.onnx"),
              1u);
  }
}

TEST(ScannedPages, VisionProgressCountsAllPagesAndEmptyReadingsCountAsRead) {
  const auto reader = std::make_shared<ScriptedReader>();
  reader->script = [](std::uint32_t) -> std::expected<PageReading, std::string> { return PageReading{}; };
  struct Case {
    std::uint32_t pages;
    float last;
  };
  for (const Case c : {Case{10, 0.9f}, Case{600, 0.65f}}) {
    Services s;
    ReadRun run;
    run.db = &some_db();
    auto out = read(scan(c.pages), 0, reader, false, s.get(), run);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ((*out)->fields.text_status, "ocr");
    EXPECT_TRUE((*out)->segments.empty());
    EXPECT_NEAR(run.progress.back(), c.last, 1e-6) << c.pages;
  }
  // Every page read, though with nothing on it: OCR never starts.
  Services s;
  ReadRun run;
  run.db = &some_db();
  auto out = read(scan(5), 0, reader, true, s.get(), run);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(s.engine_starts.load(), 0);
}

TEST(ScannedPages, CancellingReturnsNothingEvenAfterPagesWereRead) {
  const auto reader = std::make_shared<ScriptedReader>();
  ReadRun run;
  reader->script = [&run](std::uint32_t i) -> std::expected<PageReading, std::string> {
    if (i == 5) run.cancel = true;
    return PageReading{"Page text.", {}};
  };
  Services s;
  run.db = &some_db();
  auto out = read(scan(12), 0, reader, true, s.get(), run);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_FALSE(out->has_value());
  EXPECT_EQ(reader->calls.load(), 8);
}

TEST(ScannedPages, APageThatCannotBeRenderedFailsTheReading) {
  FakeDocument doc = scan(3);
  doc.pages[1].render_fails = true;
  Services s;
  ReadRun run;
  run.db = &some_db();
  const auto reader = std::make_shared<ScriptedReader>();
  reader->script = [](std::uint32_t) -> std::expected<PageReading, std::string> {
    return PageReading{"x", {}};
  };
  auto vision = read(doc, 0, reader, false, s.get(), run);
  ASSERT_FALSE(vision.has_value());
  EXPECT_EQ(vision.error().display(), "invalid input: a PDF page could not be rendered: the engine said no");
  auto ocr = read(doc, 0, nullptr, true, s.get(), run);
  ASSERT_FALSE(ocr.has_value());
  EXPECT_EQ(ocr.error().display(), "invalid input: a PDF page could not be rendered: the engine said no");
  // The full OCR pass ends at the first page that does not load, keeping the pages before it.
  FakeDocument short_doc = scan(3);
  short_doc.unloadable_from = 2;
  auto kept = read(short_doc, 0, nullptr, true, s.get(), run);
  ASSERT_TRUE(kept.has_value()) << kept.error().display();
  EXPECT_EQ((*kept)->segments.size(), 2u);
}

TEST(ScannedPages, AScannedPaperComesBackAsItsText) {
  // The test paper "plain" scanned: its pages as images at 150 dots per inch in a PDF without
  // text, read through the PDF engine.
  ASSERT_TRUE(ensure_pdfium(fs::path(QUILO_PDFIUM_ENGINE_DIR)).has_value());
  auto pdf = open_pdfium_document(kPages / "scanned-plain.pdf");
  ASSERT_TRUE(pdf.has_value()) << pdf.error().display();
  const PdfiumScanDocument doc(*pdf);
  ASSERT_EQ(doc.page_count(), 3);
  Services s;
  ReadRun run;
  auto out = read(doc, 3, nullptr, true, s.get(), run);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->fields.text_status, "ocr");
  ASSERT_EQ((*out)->segments.size(), 3u);
  // Words read right and in order: the reference lists of pages 2 and 3, scanned at 150 dots per
  // inch and rendered again, lose some spaces after full stops and commas, and each lost space
  // counts as two words missed.
  double sum = 0;
  for (std::size_t p = 0; p < 3; ++p) {
    const auto reference = comparable_words(reference_page(kPapers, "plain", static_cast<int>(p) + 1));
    const double accuracy = word_accuracy(reference, comparable_words((*out)->segments[p].text));
    EXPECT_GE(accuracy, 0.8) << (*out)->segments[p].text;
    sum += accuracy;
  }
  EXPECT_GE(sum / 3, 0.85);
  // Lines come in points: the title sits in the page's upper part, within its width.
  const PageLines& first = s.laid_out.at(0).at(0);
  EXPECT_FALSE(first.from_text_layer);
  EXPECT_NEAR(first.width, 595.3f, 0.5f);
  ASSERT_FALSE(first.lines.empty());
  EXPECT_LT(first.lines[0].y1, 200.0f);
  EXPECT_GT(first.lines[0].x0, 0.0f);
  EXPECT_LT(first.lines[0].x1, first.width);
  EXPECT_NEAR(first.lines[0].size, first.lines[0].y1 - first.lines[0].y0, 1e-3);
  EXPECT_FALSE(first.lines[0].bold);
}

}  // namespace
}  // namespace quilo::ingest
