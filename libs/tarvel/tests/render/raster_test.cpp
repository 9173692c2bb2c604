// Page jobs and the raster instance: sizes, failures, time limits and abandoned workers.

#include <gtest/gtest.h>

#include "pdf_builder.hpp"
#include "quilo/base/error.hpp"
#include "tarvel/render/raster.hpp"

namespace tarvel::render {
namespace {

using tarvel_test::as_bytes;
using tarvel_test::make_pdf;
using tarvel_test::PageSpec;
using tarvel_test::PdfBuilder;

std::shared_ptr<quilo::mupdf::Document> open(const std::string& pdf) {
  auto doc = quilo::mupdf::Document::open(as_bytes(pdf));
  EXPECT_TRUE(doc.has_value());
  return doc ? *doc : nullptr;
}

PageJob render_job(std::uint64_t page, float scale) {
  PageJob j;
  j.page = page;
  j.scale = scale;
  return j;
}

TEST(PageJobRunner, OutputSizesFollowThePageBoxUserUnitAndRotation) {
  struct Case {
    std::string media, extra;
    float scale;
    std::uint32_t w, h;
  };
  const Case cases[] = {
      {"0 0 595 842", "", 2, 1190, 1684},
      {"0 0 300 400", "/UserUnit 2", 1, 600, 800},
      {"0 0 300 400", "/Rotate 90", 1, 400, 300},
      {"0 0 300 400", "/Rotate 180", 1, 300, 400},
      {"0 0 300 400", "/CropBox [400 500 600 700]", 0.5f, 306, 396},  // empty intersection: 612 × 792
  };
  for (const Case& c : cases) {
    auto doc = open(make_pdf({PageSpec{"", c.extra, c.media}}));
    auto out = run_page_job(*doc, context_from_config({}), {}, render_job(0, c.scale));
    auto* image = std::get_if<JobImage>(&out);
    ASSERT_NE(image, nullptr) << c.media << c.extra;
    EXPECT_EQ(image->width, c.w) << c.media << c.extra;
    EXPECT_EQ(image->height, c.h) << c.media << c.extra;
    EXPECT_EQ(image->pixels.size(), static_cast<std::size_t>(c.w) * c.h);
  }
}

TEST(PageJobRunner, FailuresNameThePage) {
  auto doc = open(make_pdf({PageSpec{""}, PageSpec{""}}));
  PageJob text;
  text.kind = JobKind::text;
  text.page = 7;
  auto out = run_page_job(*doc, context_from_config({}), {}, text);
  ASSERT_TRUE(std::holds_alternative<JobFailure>(out));
  EXPECT_EQ(std::get<JobFailure>(out).message, "page 8 does not exist");
  EXPECT_FALSE(std::get<JobFailure>(out).crashed);

  RenderConfig strict;
  strict.strict_scale = true;
  out = run_page_job(*doc, context_from_config(strict), strict, render_job(1, 0));
  ASSERT_TRUE(std::holds_alternative<JobFailure>(out));
  EXPECT_EQ(
      std::get<JobFailure>(out).message.rfind("requested page 2 raster scale 0 exceeds renderer limits", 0),
      0u);
}

TEST(PageJobRunner, HighlightWithoutAppearanceIsFilledTranslucentOverItsQuads) {
  auto pdf = make_pdf({PageSpec{"", "/Annots [5 0 R]", "0 0 200 100"}}, [](PdfBuilder& b,
                                                                           std::vector<PageSpec>&) {
    b.add(
        "<< /Type /Annot /Subtype /Highlight /Rect [10 10 110 40] /QuadPoints [10 40 110 40 10 10 110 10] "
        "/C [0 0 1] /CA 0.5 >>");
  });
  auto doc = open(pdf);
  auto out = run_page_job(*doc, context_from_config({}), {}, render_job(0, 1));
  auto* image = std::get_if<JobImage>(&out);
  ASSERT_NE(image, nullptr);
  auto pixel = [&](std::uint32_t x, std::uint32_t y) { return image->pixels[y * image->width + x]; };
  EXPECT_EQ(pixel(50, 75), 0xFFFF8080u);   // half blue over white (bytes R, G, B, A)
  EXPECT_EQ(pixel(150, 20), 0xFFFFFFFFu);  // outside the quad
}

TEST(PageJobRunner, WarningSinkKeepsEachCodeOnceInOrder) {
  WarningSink sink;
  for (std::uint8_t k : {5, 2, 2, 0, 1, 5, 3}) sink.record(k);
  EXPECT_EQ(sink.take(), (std::vector<std::uint8_t>{3, 0, 1}));
  EXPECT_TRUE(sink.take().empty());
}

// A page whose drawing takes long: forms that each draw the one below twice.
std::string slow_pdf(int depth) {
  return make_pdf(
      {PageSpec{"q /S0 Do Q", "", "0 0 612 792", ""}, PageSpec{"BT /F1 10 Tf 72 700 Td (fast page) Tj ET"}},
      [depth](PdfBuilder& b, std::vector<PageSpec>& pages) {
        int below = b.add_stream(
            "/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /Font << /F1 3 0 R >> >>",
            "BT /F1 1 Tf 0 0 Td (x) Tj ET");
        for (int i = 1; i <= depth; ++i) {
          below = b.add_stream(
              fmt::format(
                  "/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /X {} 0 R >> >>",
                  below),
              "/X Do /X Do");
        }
        pages[0].resources_extra = fmt::format("/XObject << /S0 {} 0 R >>", below);
      });
}

// A document whose page tree promises a third page that is not there: the interpreter fails.
std::string broken_pdf() {
  PdfBuilder b;
  int cat = b.reserve(), tree = b.reserve();
  int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  int c = b.add_stream("", "BT /F1 10 Tf 72 700 Td (good page) Tj ET");
  std::string kids;
  for (int i = 0; i < 2; ++i) {
    int p = b.add(fmt::format(
        "<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] /Contents {} 0 R /Resources << /Font << /F1 {} 0 R >> >> >>",
        tree, c, font));
    kids += fmt::format("{} 0 R ", p);
  }
  b.set(cat, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", tree));
  b.set(tree, fmt::format("<< /Type /Pages /Kids [{}] /Count 3 >>", kids));
  return b.finish(cat);
}

TEST(PageJobRunner, APageTheInterpreterCannotLoadFailsWithoutAPanic) {
  // A damaged document is no broken invariant of ours: the panic hook (crash reports) stays
  // silent, and the job still fails as a crashed render naming the page.
  int panics = 0;
  auto previous = quilo::base::set_panic_hook([&](const quilo::PanicInfo&) { ++panics; });
  auto doc = open(broken_pdf());
  auto out = run_page_job(*doc, context_from_config({}), {}, render_job(2, 1));
  quilo::base::set_panic_hook(std::move(previous));
  ASSERT_TRUE(std::holds_alternative<JobFailure>(out));
  EXPECT_EQ(std::get<JobFailure>(out).message.rfind("renderer crashed on page 3: ", 0), 0u)
      << std::get<JobFailure>(out).message;
  EXPECT_TRUE(std::get<JobFailure>(out).crashed);
  EXPECT_EQ(panics, 0);
}

PageJob text_job(std::uint64_t page) {
  PageJob j;
  j.kind = JobKind::text;
  j.page = page;
  j.variant = 1000 + page;
  return j;
}

[[nodiscard]] std::optional<PageResult> wait_for(RasterInstance& r, const PageJob& job,
                                                 std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::uint32_t seen = r.delivery_count();
  while (std::chrono::steady_clock::now() < end) {
    if (auto res = r.take(delivered_key(job))) return res;
    seen = r.wait_delivery(seen, std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

TEST(RasterInstance, TextJobsAreDeliveredAndAFailingPageLeavesTheInstanceRunning) {
  RasterOptions options;
  options.workers = 2;
  auto r = RasterInstance::open(as_bytes(broken_pdf()), options);
  r->want({}, {text_job(2), text_job(0)});
  auto bad = wait_for(*r, text_job(2), std::chrono::seconds(20));
  ASSERT_TRUE(bad);
  ASSERT_TRUE(bad->error);
  EXPECT_EQ(bad->error->rfind("text extraction crashed on page 3: ", 0), 0u) << *bad->error;
  auto good = wait_for(*r, text_job(0), std::chrono::seconds(20));
  ASSERT_TRUE(good);
  ASSERT_FALSE(good->error) << *good->error;
  ASSERT_TRUE(good->text);
  EXPECT_EQ(good->text->plain_text(), "good page\n");
  // The failed page is remembered; the others still run.
  r->want({}, {text_job(2), text_job(1)});
  auto again = wait_for(*r, text_job(2), std::chrono::seconds(20));
  ASSERT_TRUE(again && again->error);
  EXPECT_EQ(*again->error, "page 3 was skipped earlier because rendering failed or took too long");
  auto other = wait_for(*r, text_job(1), std::chrono::seconds(20));
  ASSERT_TRUE(other && !other->error);
  r->close();
}

TEST(RasterInstance, WithoutWorkersTheCollectorRunsJobsAndReparsesAfterACrash) {
  RasterOptions options;
  options.workers = 0;
  auto r = RasterInstance::open(as_bytes(broken_pdf()), options);
  r->want({}, {text_job(2), text_job(0)});
  // Both results wait in the delivered map before any is taken: taking one while it is still
  // wanted would queue its job again.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::uint32_t seen = 0;
  while (seen < 2 && std::chrono::steady_clock::now() < end)
    seen = r->wait_delivery(seen, std::chrono::milliseconds(50));
  const auto stats = r->stats();
  EXPECT_EQ(stats.spawned, 0u);
  EXPECT_EQ(stats.inline_jobs, 2u);
  EXPECT_EQ(stats.reparses, 1u);
  auto bad = r->take(delivered_key(text_job(2)));
  ASSERT_TRUE(bad && bad->error);
  EXPECT_EQ(bad->error->rfind("text extraction crashed on page 3: ", 0), 0u) << *bad->error;
  auto good = r->take(delivered_key(text_job(0)));
  ASSERT_TRUE(good);
  ASSERT_FALSE(good->error) << *good->error;
  EXPECT_EQ(good->text->plain_text(), "good page\n");
  r->close();
}

TEST(RasterInstance, RenderJobsComeFromTheWantedList) {
  RasterOptions options;
  options.workers = 1;
  auto r = RasterInstance::open(as_bytes(make_pdf({PageSpec{"", "", "0 0 200 100"}})), options);
  WantedEntry e;
  e.page = 1;
  e.tag = 65536;  // scale 1
  e.visible = true;
  r->want({e});
  PageJob job = render_job(0, 1);
  job.variant = 65536;
  auto res = wait_for(*r, job, std::chrono::seconds(20));
  ASSERT_TRUE(res);
  ASSERT_FALSE(res->error);
  EXPECT_EQ(res->width, 200u);
  EXPECT_EQ(res->height, 100u);
  EXPECT_EQ(res->pixels.front(), 0xFFFFFFFFu);  // white background
  r->close();
}

TEST(RasterInstance, OverrunningJobsAreRequeuedThenFailedAndAbandonedWorkersFailTheRest) {
  RasterOptions options;
  options.workers = 1;
  options.time_limit = std::chrono::milliseconds(50);
  auto r = RasterInstance::open(as_bytes(slow_pdf(17)), options);
  r->want({}, {text_job(0), text_job(1)});
  auto slow = wait_for(*r, text_job(0), std::chrono::seconds(60));
  ASSERT_TRUE(slow && slow->error);
  EXPECT_EQ(
      *slow->error,
      "text extraction for page 1 took longer than 1 s and was skipped; the page may be damaged or extremely complex");
  auto rest = wait_for(*r, text_job(1), std::chrono::seconds(60));
  ASSERT_TRUE(rest && rest->error);
  EXPECT_EQ(*rest->error,
            "all render workers exceeded their time limits; close and reopen the document to try again");
  const auto stats = r->stats();
  EXPECT_EQ(stats.spawned, 2u);
  EXPECT_EQ(stats.retired, 2u);
  r->close();
}

}  // namespace
}  // namespace tarvel::render
