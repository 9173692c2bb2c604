// The PDF page thread: image sizes, page numbers, errors, its cache of documents (reuse,
// reopening changed files, eviction, idle closing, tokens) and how it ends.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "pdf_builder.hpp"
#include "quilo/ingest/pdf/page_thread.hpp"
#include "tools.hpp"

namespace quilo::ingest::testing {
namespace {

using namespace std::chrono_literals;

struct PngFacts {
  std::uint32_t width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
};

PngFacts facts(const PngBytes& png) {
  PngFacts f;
  if (png.size() < 29) return f;
  auto be32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(png[at]) << 24 | static_cast<std::uint32_t>(png[at + 1]) << 16 |
           static_cast<std::uint32_t>(png[at + 2]) << 8 | png[at + 3];
  };
  f.width = be32(16);
  f.height = be32(20);
  f.depth = png[24];
  f.colour = png[25];
  f.interlace = png[28];
  return f;
}

// The colour in the middle of the page image: 'r', 'g', 'b' or '?'.
char colour(const core::Result<PngBytes>& png) {
  EXPECT_TRUE(png) << (png ? "" : png.error().display());
  if (!png) return '?';
  auto image = decode_image(*png);
  EXPECT_TRUE(image);
  if (!image) return '?';
  const std::uint8_t* p = image->at(image->width / 2, image->height / 2);
  if (p[0] > 200 && p[1] < 60 && p[2] < 60) return 'r';
  if (p[1] > 200 && p[0] < 60 && p[2] < 60) return 'g';
  if (p[2] > 200 && p[0] < 60 && p[1] < 60) return 'b';
  return '?';
}

std::string red_pdf() { return pages_pdf({colour_page(1, 0, 0)}); }
std::string green_pdf() { return pages_pdf({colour_page(0, 1, 0)}); }
std::string blue_pdf() { return pages_pdf({colour_page(0, 0, 1)}); }

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Replaces the file's content as a new file, with its old last-write time.
void replace_keeping_time(const fs::path& path, const std::string& bytes) {
  const auto written = fs::last_write_time(path);
  replace_file(path, bytes);
  fs::last_write_time(path, written);
}

class PageThread : public ::testing::Test {
 protected:
  void SetUp() override { engine(); }
  PageJobs start(PageThreadOptions options = {}) { return start_page_thread(std::move(options)); }
  fs::path dir = scratch_dir();
};

TEST_F(PageThread, WidthsAreClampedAndPagesScaledToThem) {
  const PageJobs jobs = start();
  const fs::path pdf = dir / "letter.pdf";
  write_file(pdf, pages_pdf({text_page("size")}));
  struct Case {
    std::uint32_t width;
    std::uint32_t out_width, out_height;
  };
  for (const Case& c :
       {Case{0, 200, 259}, Case{50, 200, 259}, Case{1200, 1200, 1553}, Case{10000, 3045, 3941}}) {
    auto png = jobs.render_file(pdf, 1, c.width);
    ASSERT_TRUE(png) << png.error().display();
    const PngFacts f = facts(*png);
    EXPECT_EQ(f.width, c.out_width) << "asked " << c.width;
    EXPECT_EQ(f.height, c.out_height) << "asked " << c.width;
    EXPECT_EQ(f.depth, 8);
    EXPECT_EQ(f.colour, 2);  // RGB, no alpha
    EXPECT_EQ(f.interlace, 0);
  }
}

TEST_F(PageThread, PageNumbersCountFromOne) {
  const PageJobs jobs = start();
  const fs::path pdf = dir / "three.pdf";
  write_file(pdf, pages_pdf({colour_page(1, 0, 0), colour_page(0, 1, 0), colour_page(0, 0, 1)}));
  EXPECT_EQ(colour(jobs.render_file(pdf, 0, 300)), 'r');
  EXPECT_EQ(colour(jobs.render_file(pdf, 1, 300)), 'r');
  EXPECT_EQ(colour(jobs.render_file(pdf, 2, 300)), 'g');
  EXPECT_EQ(colour(jobs.render_file(pdf, 3, 300)), 'b');
  struct Case {
    std::uint32_t page;
    std::string error;
  };
  for (const Case& c : {Case{4, "invalid input: page 4 is outside the document"},
                        Case{2147483648u, "invalid input: page 2147483648 is outside the document"},
                        Case{2147483649u, "invalid input: page 2147483649"},
                        Case{4294967295u, "invalid input: page 4294967295"}}) {
    auto png = jobs.render_file(pdf, c.page, 300);
    ASSERT_FALSE(png) << c.page;
    EXPECT_EQ(png.error().display(), c.error);
  }
}

TEST_F(PageThread, RequestsThatCannotBeServedSayWhy) {
  const PageJobs jobs = start();
  write_file(dir / "notes.pdf", "not a PDF");
  auto none = jobs.render(std::nullopt, std::nullopt, 1, 300);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "invalid input: no PDF to draw");
  auto missing = jobs.render_file(dir / "missing.pdf", 1, 300);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::CoreErrorKind::Io);
  EXPECT_TRUE(missing.error().display().starts_with("io error: ")) << missing.error().display();
  auto notes = jobs.render_file(dir / "notes.pdf", 1, 300);
  ASSERT_FALSE(notes);
  EXPECT_EQ(notes.error().display(), "invalid input: the file isn't a readable PDF");
  auto unknown = jobs.render_token(new_page_token(), 1, 300);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "not found: the PDF is no longer open");
  for (const std::string& junk : {std::string(), std::string("%PDF-1.7 and then nothing")}) {
    auto token = jobs.open_bytes(bytes_of(junk));
    ASSERT_FALSE(token);
    EXPECT_TRUE(token.error().display().starts_with("invalid input: the PDF could not be read: "))
        << token.error().display();
  }
}

// A file stays open while its last-write time stays the same; a new time reopens it.
TEST_F(PageThread, FilesAreReusedUntilTheyChange) {
  const PageJobs jobs = start();
  const fs::path pdf = dir / "changing.pdf";
  write_file(pdf, red_pdf());
  EXPECT_EQ(colour(jobs.render_file(pdf, 1, 300)), 'r');
  replace_keeping_time(pdf, blue_pdf());
  EXPECT_EQ(colour(jobs.render_file(pdf, 1, 300)), 'r');  // still the open document
  fs::last_write_time(pdf, fs::last_write_time(pdf) + 2s);
  EXPECT_EQ(colour(jobs.render_file(pdf, 1, 300)), 'b');
}

// Four documents, least recently used out first, files and tokens alike.
TEST_F(PageThread, TheLeastRecentlyUsedOfFourDocumentsMakesRoom) {
  const PageJobs jobs = start();
  const fs::path a = dir / "a.pdf";
  write_file(a, red_pdf());
  auto t1 = jobs.open_bytes(bytes_of(green_pdf()));
  ASSERT_TRUE(t1);
  EXPECT_EQ(colour(jobs.render_file(a, 1, 300)), 'r');  // t1, a
  auto t2 = jobs.open_bytes(bytes_of(blue_pdf()));
  auto t3 = jobs.open_bytes(bytes_of(blue_pdf()));
  ASSERT_TRUE(t2 && t3);                                   // t1, a, t2, t3
  EXPECT_EQ(colour(jobs.render_token(*t1, 1, 300)), 'g');  // a, t2, t3, t1
  auto t4 = jobs.open_bytes(bytes_of(blue_pdf()));         // t2, t3, t1, t4: a is out
  ASSERT_TRUE(t4);
  replace_keeping_time(a, blue_pdf());
  EXPECT_EQ(colour(jobs.render_file(a, 1, 300)), 'b');  // reopened: t3, t1, t4, a
  EXPECT_EQ(colour(jobs.render_token(*t1, 1, 300)), 'g');
  auto gone = jobs.render_token(*t2, 1, 300);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "not found: the PDF is no longer open");
}

// Without jobs for a while, files are closed and tokens stay.
TEST_F(PageThread, IdleTimeClosesFilesButKeepsTokens) {
  const PageJobs jobs = start({.idle = 200ms});
  const fs::path pdf = dir / "idle.pdf";
  write_file(pdf, red_pdf());
  EXPECT_EQ(colour(jobs.render_file(pdf, 1, 300)), 'r');
  auto token = jobs.open_bytes(bytes_of(green_pdf()));
  ASSERT_TRUE(token);
  replace_keeping_time(pdf, blue_pdf());
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(colour(jobs.render_file(pdf, 1, 300)), 'b');
  EXPECT_EQ(colour(jobs.render_token(*token, 1, 300)), 'g');
}

TEST_F(PageThread, ClosingATokenTwiceOrOneNeverOpenedDoesNothing) {
  const PageJobs jobs = start();
  EXPECT_TRUE(jobs.close_bytes(new_page_token()));
  auto token = jobs.open_bytes(bytes_of(red_pdf()));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 36u);
  EXPECT_EQ((*token)[14], '4');  // a version 4 UUID
  EXPECT_EQ(colour(jobs.render_token(*token, 1, 300)), 'r');
  EXPECT_TRUE(jobs.close_bytes(*token));
  EXPECT_TRUE(jobs.close_bytes(*token));
  auto closed = jobs.render_token(*token, 1, 300);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "not found: the PDF is no longer open");
}

// A requester that stops waiting costs the thread nothing; once every sender is gone the
// thread closes its documents and ends.
TEST_F(PageThread, GivingUpAndEnding) {
  std::promise<void> ended;
  auto ended_future = ended.get_future();
  {
    const PageJobs jobs = start({.stopped = [&] { ended.set_value(); }});
    const fs::path pdf = dir / "given-up.pdf";
    write_file(pdf, red_pdf());
    for (int i = 0; i < 3; ++i) {
      RenderJob job;
      job.path = pdf;
      job.page = 1;
      job.width = 1000;
      { auto abandoned = job.reply.get_future(); }
      ASSERT_TRUE(jobs.send(std::move(job)));
    }
    ASSERT_TRUE(jobs.open_bytes(bytes_of(green_pdf())));
    EXPECT_EQ(colour(jobs.render_file(pdf, 1, 300)), 'r');
    const PageJobs copy = jobs;  // a copy keeps it going
    EXPECT_EQ(ended_future.wait_for(300ms), std::future_status::timeout);
  }
  EXPECT_EQ(ended_future.wait_for(5s), std::future_status::ready);
}

// The process's own thread, through the functions the application calls.
TEST_F(PageThread, TheProcessWideThreadServesFilesAndBytes) {
  const fs::path pdf = dir / "process.pdf";
  write_file(pdf, blue_pdf());
  EXPECT_EQ(colour(request_page_image(pdf, 1, 400, engine_dir())), 'b');
  auto token = open_pdf_bytes(bytes_of(green_pdf()), engine_dir());
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_EQ(colour(request_bytes_page_image(*token, 1, 400)), 'g');
  EXPECT_TRUE(close_pdf_bytes(*token));
  auto closed = request_bytes_page_image(*token, 1, 400);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, core::CoreErrorKind::NotFound);
}

}  // namespace
}  // namespace quilo::ingest::testing
