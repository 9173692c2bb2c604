// The limits of one page job and of one document: each stops its work with a sentence (or
// leaves damaged content out) instead of letting a file run the job without bound.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "hostile_pdfs.hpp"
#include "tarvel/document.hpp"
#include "tarvel/render/page_job.hpp"
#include "tarvel/render/raster.hpp"
#include "tarvel/render/text_device.hpp"

namespace tarvel::test {
namespace {

using namespace tarvel::render;
using quilo::mupdf::Stop;

std::shared_ptr<const std::vector<std::uint8_t>> bytes_of(const std::string& s) {
  return std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end());
}

std::shared_ptr<quilo::mupdf::Document> open_pages(const std::string& pdf,
                                                   quilo::mupdf::OpenOptions options = {}) {
  auto doc = quilo::mupdf::Document::open(bytes_of(pdf), options);
  EXPECT_TRUE(doc) << doc.error().message;
  return doc ? *doc : nullptr;
}

struct TextRun {
  std::string failure;  // empty on success
  bool crashed = false;
  std::string text;
  bool warned = false;
};

// The text job of page 1, with the job's context adjusted first.
TextRun run_text(const std::string& pdf, const std::function<void(DocumentContext&)>& adjust = {},
                 quilo::mupdf::OpenOptions options = {}) {
  TextRun r;
  auto doc = open_pages(pdf, options);
  if (!doc) return r;
  DocumentContext context = context_from_config({});
  if (adjust) adjust(context);
  PageJob job;
  job.kind = JobKind::text;
  JobOutcome outcome = run_page_job(*doc, context, {}, job);
  if (auto* f = std::get_if<JobFailure>(&outcome)) {
    r.failure = f->message;
    r.crashed = f->crashed;
  } else if (auto* image = std::get_if<JobImage>(&outcome); image->text) {
    r.text = image->text->plain_text();
    r.warned = image->text->warned;
  }
  return r;
}

std::string show(std::string_view text, int y = 700) {
  return fmt::format("BT /F1 12 Tf 72 {} Td ({}) Tj ET\n", y, text);
}

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// A page that draws form /Fm (2000 bytes of spaces before its text) `uses` times.
std::string form_page(int uses) {
  PdfWriter w = one_page(repeat("/Fm Do\n", uses), "/XObject << /Fm 6 0 R >>");
  w.add_deflated(6,
                 "/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> ",
                 std::string(2000, ' ') + show("Hello"));
  return w.bytes();
}

TEST(PageJobLimits, APassedLimitStopsTheTextJobWithASentence) {
  const std::string stopped = "text extraction for page 1 was stopped: ";
  struct Case {
    std::string name;
    std::string pdf;
    std::function<void(DocumentContext&)> adjust;
    std::string failure;  // empty: the job succeeds with `text`
    std::string text;
  };
  const std::string a25(25, 'A');
  const Case cases[] = {
      {"one long string", one_page(show(a25)).bytes(), [](auto& c) { c.draw_limits.glyphs = 10; },
       stopped + "the page draws more than 10 glyphs", ""},
      {"short strings drawn",
       one_page(show("AAAAAA", 700) + show("AAAAAA", 680) + show("AAAAAA", 660)).bytes(),
       [](auto& c) { c.draw_limits.glyphs = 10; }, stopped + "the page draws more than 10 glyphs", ""},
      {"a bound of 0 is off", one_page(show(a25)).bytes(), [](auto& c) { c.draw_limits.glyphs = 0; }, "",
       a25 + "\n"},
      {"operators", one_page(repeat("0 0 m\n", 1000) + show("Hello")).bytes(),
       [](auto& c) { c.draw_limits.operators = 500; },
       stopped + "the page runs more than 500 content operators", ""},
      {"a form within the decoded bytes", form_page(1), [](auto& c) { c.draw_limits.decoded_bytes = 4096; },
       "", "Hello\n"},
      {"each use of a form counts", form_page(3), [](auto& c) { c.draw_limits.decoded_bytes = 4096; },
       stopped + "the page's content decodes to more than 4096 bytes", ""},
      {"page content", one_page(std::string(5000, ' ') + show("Hello")).bytes(),
       [](auto& c) { c.draw_limits.decoded_bytes = 4096; },
       stopped + "the page's content decodes to more than 4096 bytes", ""},
      {"layout steps", scattered_glyphs(300), [](auto& c) { c.layout_steps = 1000; },
       stopped + "the page's text layout needs more than 1000 steps", ""},
      {"cancelled", one_page(show("Hello")).bytes(),
       [](auto& c) { c.cancel = std::make_shared<const std::atomic<bool>>(true); },
       stopped + "the drawing was cancelled", ""},
  };
  for (const Case& c : cases) {
    const TextRun r = run_text(c.pdf, c.adjust);
    EXPECT_EQ(r.failure, c.failure) << c.name;
    EXPECT_FALSE(r.crashed) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
  }
}

TEST(PageJobLimits, RenderJobsStopAtTheSameLimits) {
  auto doc = open_pages(one_page(repeat("0 0 m\n", 1000) + show("Hello")).bytes());
  ASSERT_TRUE(doc);
  DocumentContext context = context_from_config({});
  context.draw_limits.operators = 500;
  PageJob job;
  job.scale = 0.25f;
  JobOutcome outcome = run_page_job(*doc, context, {}, job);
  auto* failure = std::get_if<JobFailure>(&outcome);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message,
            "rendering of page 1 was stopped: the page runs more than 500 content operators");
  EXPECT_FALSE(failure->crashed);
  context.draw_limits.operators = 5000;
  EXPECT_TRUE(std::holds_alternative<JobImage>(run_page_job(*doc, context, {}, job)));
}

TEST(PageJobLimits, ErrorsPastTheLimitLeaveTheRestOfThePageOutAsDamage) {
  const std::string pdf = one_page(show("Before", 700) + repeat("nan ", 100) + show("After", 600)).bytes();
  const TextRun cut = run_text(pdf, [](auto& c) { c.draw_limits.errors = 50; });
  EXPECT_EQ(cut.failure, "");
  EXPECT_EQ(cut.text, "Before\n");
  EXPECT_TRUE(cut.warned);
  const TextRun whole = run_text(pdf, [](auto& c) { c.draw_limits.errors = 200; });
  EXPECT_EQ(whole.text, "Before\nAfter\n");
}

TEST(PageJobLimits, SavedStatesPastTheDepthLimitAreSkippedWithTheirRestores) {
  // 5000 nested states: those past the limit cost nothing, and every restore still finds its
  // save, so the text after them is drawn where it belongs.
  const std::string content =
      repeat("q ", 5000) + show("Deep", 700) + repeat("Q ", 5000) + "2 0 0 2 0 0 cm " + show("Shallow", 300);
  const TextRun r = run_text(one_page(content).bytes());
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(r.text, "Deep\nShallow\n");
  EXPECT_TRUE(r.warned);
}

TEST(PageJobLimits, TheInterpretersMemoryIsCappedPerDocument) {
  // A string operand of 100 MB: the lexer's buffer passes the cap before any operator runs.
  PdfWriter w = one_page("BT /F1 12 Tf 72 700 Td (");
  w.add(3,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
        "/Contents [5 0 R 6 0 R 7 0 R] >>");
  w.add_stream(6, "/Filter /FlateDecode ", deflate_repeated("A", 100000000));
  w.add_deflated(7, "", ") Tj ET");
  quilo::mupdf::OpenOptions small;
  small.memory_limit = std::size_t{64} << 20;
  const TextRun r = run_text(w.bytes(), {}, small);
  EXPECT_EQ(
      r.failure,
      "text extraction for page 1 was stopped: the page needs more than the interpreter's 64 MiB of memory");
  EXPECT_FALSE(r.crashed);
  // The same document within the default cap reaches the glyph limit instead.
  EXPECT_EQ(run_text(w.bytes()).failure,
            "text extraction for page 1 was stopped: the page draws more than 1000000 glyphs");
}

// A target that runs out of room after a few glyphs, as the text device does when memory runs out.
class FailingTarget final : public quilo::mupdf::DrawTarget {
 public:
  void glyph(const quilo::mupdf::GlyphInfo&) noexcept override { ++glyphs; }
  void drawing(const quilo::mupdf::Rect&, const quilo::mupdf::Matrix&, bool) noexcept override {}
  void begin_form(const quilo::mupdf::Rect&) noexcept override {}
  void end_form() noexcept override {}
  void begin_marked(std::string_view, const quilo::mupdf::MarkedProperties&) noexcept override {}
  void end_marked() noexcept override {}
  bool failed() const noexcept override { return glyphs >= 2; }
  int glyphs = 0;
};

TEST(PageJobLimits, ATargetThatFailsStopsTheDrawing) {
  auto doc = open_pages(one_page(show("Hello") + show("World", 600)).bytes());
  ASSERT_TRUE(doc);
  FailingTarget target;
  auto drawn = doc->draw_page(0, target, quilo::mupdf::DrawOptions{});
  ASSERT_FALSE(drawn);
  EXPECT_EQ(drawn.error().stop, Stop::target);
  EXPECT_EQ(drawn.error().message, "the drawing target ran out of memory");
  EXPECT_EQ(target.glyphs, 2);
}

TEST(PageJobLimits, AParentChainTheInterpreterGivesUpOnNoLongerFailsThePage) {
  for (const auto& [depth, cycle] : {std::pair{200, false}, std::pair{3, true}}) {
    const TextRun r = run_text(widget_parent_chain(depth, cycle));
    EXPECT_EQ(r.failure, "") << depth;
    EXPECT_NE(r.text.find("Hello"), std::string::npos) << depth;
    EXPECT_NE(r.text.find("Widget"), std::string::npos) << depth;
  }
  // A page that is its own parent in the page tree.
  PdfWriter w = one_page(show("Hello"));
  w.add(3,
        "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
        "/Contents 5 0 R >>");
  const TextRun r = run_text(w.bytes());
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(r.text, "Hello\n");
}

TEST(PageJobLimits, APageCountBeyondTheObjectsIsNotBelieved) {
  PdfWriter w = one_page(show("Hello"));
  w.add(2, "<< /Type /Pages /Kids [3 0 R] /Count 2000000000 >>");
  auto doc = open_pages(w.bytes());
  ASSERT_TRUE(doc);
  EXPECT_LE(doc->page_count(), 6u);
}

TEST(RasterTimeLimit, AnAbandonedJobStopsWorkingInsteadOfRunningOn) {
  // About fifteen million operators: seconds of work, within every limit of the job.
  PdfWriter w = one_page("");
  w.add_stream(5, "/Filter /FlateDecode ", deflate_repeated("0 0 m\n", 15000000));
  RasterOptions options;
  options.workers = 1;
  options.time_limit = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto instance = RasterInstance::open(bytes_of(w.bytes()), options);
  PageJob job;
  job.kind = JobKind::text;
  instance->want({}, {job});
  std::optional<PageResult> result;
  for (std::uint32_t seen = instance->delivery_count(); !(result = instance->take(delivered_key(job)));)
    seen = instance->wait_delivery(seen, std::chrono::milliseconds(50));
  // The job ran on the shared document, was put back, ran again on a private one and failed.
  ASSERT_TRUE(result->error);
  EXPECT_EQ(*result->error,
            "text extraction for page 1 took longer than 1 s and was skipped; the page may be damaged or "
            "extremely complex");
  EXPECT_EQ(instance->stats().retired, 2u);
  // Both abandoned workers stopped their interpreters: closing, which waits for every thread,
  // does not wait for the seconds of work they had left.
  const auto closing = std::chrono::steady_clock::now();
  instance->close();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::milliseconds(1000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(DocumentDecodeBudget, LoadsPastTheBudgetFailWithASentence) {
  // Four object streams of 64 KiB each; a budget of two and a third of them.
  auto doc = open_pdf_document(bytes_of(padded_object_streams(4, 65536)));
  ASSERT_TRUE(doc) << doc.error().text();
  doc->decode_budget = std::make_shared<DecodeBudget>(150000);
  std::vector<std::string> failures;
  std::size_t loaded = 0;
  for (std::uint32_t n : list_live_objects(*doc)) {
    auto obj = load_object(*doc, n);
    if (obj) {
      ++loaded;
    } else if (std::find(failures.begin(), failures.end(), obj.error().text()) == failures.end()) {
      failures.push_back(obj.error().text());
    }
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("the document's budget of 150000 decoded bytes is spent"), std::string::npos)
      << failures[0];
  // The page's five objects, the cross-reference stream, the four containers and the twenty
  // objects of the first two streams.
  EXPECT_EQ(loaded, 5u + 1u + 4u + 20u);
}

}  // namespace
}  // namespace tarvel::test
