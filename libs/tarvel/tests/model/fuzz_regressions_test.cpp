// Inputs that once made document open or the loader fault: each must open or fail cleanly,
// and every object it lists must load or fail cleanly.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tarvel/document.hpp"

namespace tarvel {
namespace {

TEST(FuzzRegressions, EveryInputOpensOrFailsCleanly) {
  const std::filesystem::path dir = std::filesystem::path(QUILO_TEST_DATA) / "fuzz-regressions";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no regression inputs";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    auto bytes =
        std::make_shared<Bytes>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    auto doc = open_pdf_document(bytes);
    if (!doc) {
      EXPECT_FALSE(doc.error().text().empty()) << entry.path();
      continue;
    }
    for (std::uint32_t n : list_live_objects(*doc)) {
      auto obj = load_object(*doc, n);
      if (obj) (void)resolve(*doc, **obj);
    }
  }
}

}  // namespace
}  // namespace tarvel
