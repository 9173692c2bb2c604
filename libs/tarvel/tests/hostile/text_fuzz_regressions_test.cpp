// Inputs on which the text fuzz target once failed: the text job of each of their first pages
// must end with text or a sentence.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tarvel/render/page_job.hpp"

namespace tarvel::test {
namespace {

TEST(TextFuzzRegressions, EveryInputEndsWithTextOrASentence) {
  const std::filesystem::path dir = std::filesystem::path(QUILO_TEST_DATA) / "text-fuzz-regressions";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir << " is missing";
  std::size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    ++inputs;
    std::ifstream in(entry.path(), std::ios::binary);
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                                   std::istreambuf_iterator<char>());
    auto doc = quilo::mupdf::Document::open(bytes);
    if (!doc) {
      EXPECT_FALSE(doc.error().message.empty()) << entry.path();
      continue;
    }
    const auto context = render::context_from_config({});
    for (std::uint64_t page = 0; page < std::min<std::uint64_t>((*doc)->page_count(), 3); ++page) {
      render::PageJob job;
      job.page = page;
      job.kind = render::JobKind::text;
      auto outcome = render::run_page_job(**doc, context, {}, job);
      if (auto* failure = std::get_if<render::JobFailure>(&outcome)) {
        EXPECT_FALSE(failure->message.empty()) << entry.path();
      }
    }
  }
  EXPECT_GT(inputs, 0u) << dir << " holds no inputs";
}

}  // namespace
}  // namespace tarvel::test
