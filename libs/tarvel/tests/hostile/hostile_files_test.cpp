// Every kind of hostile file, run through the `tarvel` tool in a child process as a user would:
// the text of its pages (text jobs on the raster instance's worker threads, with their small
// stacks), and `check` and `inspect` for the document model. Each run must end by itself within
// seconds, under a memory cap, with a sentence or with the text it could read; never a crash.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "hostile_pdfs.hpp"
#include "quilo/platform/testing.hpp"

namespace tarvel::test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

constexpr std::uint64_t kMemoryCap = std::uint64_t{3} << 30;
constexpr auto kTimeBound = std::chrono::seconds(30);

struct Outcome {
  bool finished = false;  // ended by itself within the time bound
  bool signalled = false;
  int exit_code = -1;
  double seconds = 0;
  std::uint64_t peak_bytes = 0;
  std::string out, err;
};

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Case {
  std::string name;
  std::function<std::string()> make;
  std::string command;  // text, check or inspect
  int exit_code;
  std::string in_out;  // expected in standard output (empty: anything)
  std::string in_err;  // expected in standard error (empty: nothing at all)
};

class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(QUILO_TEST_TMP) / fmt::format("hostile-{}", quilo::platform::process_id());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Runs the tool with the arguments in a child process. The address space is capped, except
  // under AddressSanitizer, which reserves terabytes of it; the peak resident size is measured
  // in both cases.
  Outcome run_tool(const std::vector<std::string>& args) {
    const auto out_path = dir_ / "out", err_path = dir_ / "err";
    std::vector<std::string> words{TARVEL_TOOL};
    words.insert(words.end(), args.begin(), args.end());
    const auto run = quilo::platform::testing::run_bounded(
        words, out_path, err_path, kAddressSanitizer ? std::nullopt : std::optional(kMemoryCap),
        std::chrono::duration_cast<std::chrono::milliseconds>(kTimeBound));
    Outcome o;
    o.finished = run.finished;
    o.seconds = run.seconds;
    o.signalled = run.status.signal != 0;
    o.exit_code = run.status.code.value_or(-1);
    o.peak_bytes = run.peak_bytes;
    o.out = slurp(out_path);
    o.err = slurp(err_path);
    return o;
  }

  void run_cases(const std::vector<Case>& cases);

  std::filesystem::path dir_;
};

void HostileFiles::run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write(c.name + ".pdf", c.make());
    const Outcome o = run_tool({c.command, path.string()});
    ASSERT_TRUE(o.finished) << "still running after " << kTimeBound.count() << " s";
    EXPECT_FALSE(o.signalled) << o.err;
    EXPECT_EQ(o.exit_code, c.exit_code) << o.err;
    EXPECT_LT(o.peak_bytes, kMemoryCap);
    if (!c.in_out.empty()) { EXPECT_NE(o.out.find(c.in_out), std::string::npos) << o.out.substr(0, 300); }
    if (c.in_err.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_NE(o.err.find(c.in_err), std::string::npos) << o.err;
    }
    std::printf("%-28s %6.2f s %6llu MiB exit %d\n", c.name.c_str(), o.seconds,
                static_cast<unsigned long long>(o.peak_bytes >> 20), o.exit_code);
  }
}

// Structures the interpreter walks recursively when a page loads or draws, each deep enough
// to exhaust a worker's stack, and a widget's parent chain the interpreter gives up on.
TEST_F(HostileFiles, DeepStructuresLeaveThePageReadable) {
  run_cases({
      {"layer-order-chain", [] { return layer_order_chain(75000); }, "text", 0, "Hello", ""},
      {"membership-chain", [] { return membership_chain(75000); }, "text", 0, "", ""},
      {"resource-chain", [] { return resource_chain(52000); }, "text", 0, "Hello", ""},
      {"resource-chain-past-walk", [] { return resource_chain(150000); }, "text", 0, "Hello", ""},
      {"widget-parent-chain", [] { return widget_parent_chain(200); }, "text", 0, "Widget", ""},
      {"widget-parent-cycle", [] { return widget_parent_chain(2, true); }, "text", 0, "Widget", ""},
  });
}

// Pages whose work or memory has no bound of its own: each ends with the sentence of the
// limit it passed, or with its text.
TEST_F(HostileFiles, UnboundedWorkEndsAtTheJobsLimits) {
  const std::string stopped = "text extraction for page 1 was stopped: ";
  run_cases({
      {"glyph-flood", [] { return glyph_flood(30000000); }, "text", 1, "",
       stopped + "the page draws more than 1000000 glyphs"},
      {"doubling-forms", [] { return doubling_forms(40); }, "text", 1, "",
       stopped + "the page runs more than 20000000 content operators"},
      {"repeated-contents", [] { return repeated_contents(20, 161061274); }, "text", 1, "",
       stopped + "the page's content decodes to more than 268435456 bytes"},
      {"save-flood", [] { return save_flood(8000000); }, "text", 0, "Hello", ""},
      {"scattered-glyphs", [] { return scattered_glyphs(5000); }, "text", 1, "",
       stopped + "the page's text layout needs more than 500000000 steps"},
      {"error-flood", [] { return error_flood(10000000); }, "text", 0, "", ""},
      {"xref-stream-chain", [] { return xref_stream_chain(20, 8000000); }, "text", 0, "Hello", ""},
  });
}

// The document model decodes object streams that expand to far more than they hold, again on
// every load the caches cannot serve.
TEST_F(HostileFiles, PaddedObjectStreamsStopAtTheDocumentsDecodeBudget) {
  const auto padded = [] { return padded_object_streams(100, 268435456 - 4096); };
  run_cases({
      {"padded-object-streams-check", padded, "check", 0,
       "the document's budget of 536870912 decoded bytes is spent", ""},
      {"padded-object-streams-inspect", padded, "inspect", 0, "\"pages\"", ""},
  });
}

// Form feeds separate the pages of `tarvel text`: one inside a page's text is printed as a space.
TEST_F(HostileFiles, FormFeedsOnlySeparatePages) {
  PdfWriter w;
  w.add(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.add(2, "<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>");
  const std::string page =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents {} 0 R >>";
  w.add(3, fmt::format(fmt::runtime(page), 5));
  w.add(6, fmt::format(fmt::runtime(page), 7));
  w.add(4, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>");
  w.add_deflated(5, "", "/Span << /ActualText (one\014two) >> BDC BT /F1 12 Tf 72 700 Td (x) Tj ET EMC");
  w.add_deflated(7, "", kHello);
  const Outcome o = run_tool({"text", write("form-feed.pdf", w.bytes()).string()});
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "one two\n\fHello\n\f");
}

}  // namespace
}  // namespace tarvel::test
