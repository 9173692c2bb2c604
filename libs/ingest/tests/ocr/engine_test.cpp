// The OCR engine on the real detection and recognition models, reading pages of the test papers
// rendered as a scan would be.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ocr_support.hpp"
#include "quilo/ingest/ocr/engine.hpp"

namespace quilo::ingest {
namespace {

using namespace ocr_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const fs::path kModels = QUILO_OCR_MODELS;
const fs::path kPages = QUILO_OCR_PAGES;
const fs::path kPapers = fs::path(QUILO_TEST_DATA) / "papers";

std::shared_ptr<OcrEngine> shared_engine() {
  static const std::shared_ptr<OcrEngine> engine = [] {
    auto e = start_ocr_engine(kModels / "ch_PP-OCRv4_det_infer.onnx", kModels / "ch_PP-OCRv4_rec_infer.onnx",
                              OcrSettings{.threads = 2});
    if (!e) ADD_FAILURE() << e.error().display();
    return e ? *e : nullptr;
  }();
  return engine;
}

Picture page(std::string_view name) {
  auto p = read_ppm(kPages / (std::string(name) + ".ppm"));
  if (!p) ADD_FAILURE() << "no page image " << name;
  return p ? *p : Picture{};
}

std::string joined(const std::vector<OcrLine>& lines) {
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(l.text);
  return join_lines(texts);
}

TEST(OcrEngine, ReadsAScannedPageInReadingOrder) {
  auto engine = shared_engine();
  ASSERT_TRUE(engine);
  const Picture p = page("plain-1");
  auto lines = ocr_page_lines(*engine, {p.rgba, p.width, p.height});
  ASSERT_TRUE(lines.has_value()) << lines.error().display();
  ASSERT_FALSE(lines->empty());
  const auto reference = comparable_words(reference_page(kPapers, "plain", 1));
  const double accuracy = word_accuracy(reference, comparable_words(joined(*lines)));
  EXPECT_GE(accuracy, 0.9) << joined(*lines);
  EXPECT_THAT((*lines)[0].text, StartsWith("Keeping Track of What We Read"));
  for (const auto& l : *lines) {
    EXPECT_GE(text::count_code_points(l.text), 2u);
    EXPECT_EQ(l.text, text::trim_white_space(l.text));
    EXPECT_LT(l.left, l.right);
    EXPECT_LT(l.top, l.bottom);
    EXPECT_GE(l.left, 0);
    EXPECT_LE(l.right, static_cast<float>(p.width));
    EXPECT_LE(l.bottom, static_cast<float>(p.height));
    // A line of the body is one line of type: at 144 dots per inch, 11 points is 22 pixels.
    EXPECT_LT(l.bottom - l.top, 60) << l.text;
  }
}

TEST(OcrEngine, ReadsTwoColumnsOneAfterTheOther) {
  auto engine = shared_engine();
  ASSERT_TRUE(engine);
  // The page text reads the columns one after the other: an engine that read across the
  // gutter would interleave their lines and lose most of the words' order.
  for (std::string_view name : {"plainnat", "ieeetr"}) {
    const Picture p = page(std::string(name) + "-1");
    auto lines = ocr_page_lines(*engine, {p.rgba, p.width, p.height});
    ASSERT_TRUE(lines.has_value()) << lines.error().display();
    const auto reference = comparable_words(reference_page(kPapers, name, 1));
    EXPECT_GE(word_accuracy(reference, comparable_words(joined(*lines))), 0.85) << name << "\n"
                                                                                << joined(*lines);
  }
}

TEST(OcrEngine, ABlankPageHasNoLines) {
  auto engine = shared_engine();
  ASSERT_TRUE(engine);
  std::vector<std::uint8_t> white(400 * 300 * 4, 255);
  auto lines = ocr_page_lines(*engine, {white, 400, 300});
  ASSERT_TRUE(lines.has_value()) << lines.error().display();
  EXPECT_TRUE(lines->empty());
}

TEST(OcrEngine, RefusesImagesThatAreNotWhatTheySay) {
  auto engine = shared_engine();
  ASSERT_TRUE(engine);
  std::vector<std::uint8_t> small(10 * 10 * 4, 255);
  struct Case {
    std::uint32_t width, height;
    std::size_t bytes;
    std::string_view says;
  };
  const Case cases[] = {
      {10, 10, 10 * 10 * 4 - 1,
       "OCR failed: the page image holds 399 bytes, not the 400 of 10 × 10 RGBA pixels"},
      {5000, 5000, 0, "OCR failed: the page image is too large (5000 × 5000 pixels)"},
      {kOcrMaxSide + 1, 1, 0, "OCR failed: the page image is too large (20001 × 1 pixels)"},
  };
  for (const Case& c : cases) {
    auto lines =
        ocr_page_lines(*engine, {std::span(small).first(std::min(c.bytes, small.size())), c.width, c.height});
    ASSERT_FALSE(lines.has_value()) << c.says;
    EXPECT_EQ(lines.error().kind, core::CoreErrorKind::Invalid);
    EXPECT_EQ(lines.error().text, c.says);
  }
}

TEST(OcrEngine, ModelsThatAreNotTheRightModelsFailWithASentence) {
  const fs::path dir = fs::path(QUILO_TEST_TMP) / "ocr-engine-models";
  fs::create_directories(dir);
  { std::ofstream(dir / "text.onnx") << "this is not a model"; }
  auto garbage = start_ocr_engine(dir / "text.onnx", kModels / "ch_PP-OCRv4_rec_infer.onnx", {.threads = 1});
  ASSERT_FALSE(garbage.has_value());
  EXPECT_THAT(garbage.error().display(), StartsWith("invalid input: OCR model doesn't load: "));

  // Two detectors: the second loads, but reads no line.
  auto swapped = start_ocr_engine(kModels / "ch_PP-OCRv4_det_infer.onnx",
                                  kModels / "ch_PP-OCRv4_det_infer.onnx", {.threads = 1});
  ASSERT_FALSE(swapped.has_value());
  EXPECT_THAT(swapped.error().display(), StartsWith("invalid input: the OCR engine didn't start: "));

  EXPECT_FALSE(try_load_ocr_model(dir / "text.onnx").has_value());
  EXPECT_TRUE(try_load_ocr_model(kModels / "ch_PP-OCRv4_det_infer.onnx").has_value());
}

}  // namespace
}  // namespace quilo::ingest
