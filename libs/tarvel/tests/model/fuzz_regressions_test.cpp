// Hostile inputs kept in tests/data/fuzz-regressions (see the README.md there): each goes
// through what the fuzz target runs, inspection, open, loading and resolving every object it
// lists, and must end within a few seconds with a result or a failure that says what is wrong.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tarvel/document.hpp"
#include "tarvel/inspect/report.hpp"

namespace tarvel {
namespace {

TEST(FuzzRegressions, EveryInputOpensOrFailsCleanly) {
  const std::filesystem::path dir = std::filesystem::path(QUILO_TEST_DATA) / "fuzz-regressions";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir << " is missing: it belongs to the repository";
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    ++inputs;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    auto bytes =
        std::make_shared<Bytes>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes->empty());
    const auto start = std::chrono::steady_clock::now();
    if (auto report = inspect_document(bytes)) {
      EXPECT_FALSE(inspection_report_json(*report).empty());
    } else {
      EXPECT_FALSE(report.error().text().empty());
    }
    auto doc = open_pdf_document(bytes);
    if (!doc) {
      EXPECT_FALSE(doc.error().text().empty());
    } else {
      for (std::uint32_t n : list_live_objects(*doc)) {
        auto obj = load_object(*doc, n);
        if (obj) (void)resolve(*doc, **obj);
        else EXPECT_FALSE(obj.error().text().empty()) << "object " << n;
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  EXPECT_GT(inputs, 0) << dir << " holds no inputs";
}

}  // namespace
}  // namespace tarvel
