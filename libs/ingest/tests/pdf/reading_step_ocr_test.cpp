// The PDF reading step on a scanned copy of a test paper: no text layer, so its pages are read
// by the real OCR engine, laid out like text-layer pages.

#include <gtest/gtest.h>

#include "library_fixture.hpp"
#include "ocr_fixture.hpp"
#include "quilo/base/json.hpp"
#include "quilo/ingest/pdf/extract_tool.hpp"
#include "quilo/ingest/pdf/reading_step.hpp"

namespace quilo::ingest::testing {
namespace {

using namespace ocr_support;

const fs::path kModels = QUILO_OCR_MODELS;
const fs::path kPages = QUILO_OCR_PAGES;
const fs::path kPapers = fs::path(QUILO_TEST_DATA) / "papers";

class ScannedReadingStep : public LibraryTest {
 protected:
  // An OCR model folder with both models in place.
  fs::path model_folder() {
    const fs::path models = dir() / "ocr-models";
    for (auto [from, to] : {std::pair{"ch_PP-OCRv4_det_infer.onnx", "text-detection.onnx"},
                            std::pair{"ch_PP-OCRv4_rec_infer.onnx", "text-recognition.onnx"}}) {
      fs::create_directories(models / kOcrEngineFolder);
      fs::copy_file(kModels / from, models / kOcrEngineFolder / to, fs::copy_options::skip_existing);
    }
    return models;
  }
};

TEST_F(ScannedReadingStep, AScannedPaperIsReadByOcr) {
  const fs::path models = model_folder();
  const std::string id = base::new_uuid_v7();
  const fs::path pdf = kPages / "scanned-plain.pdf";
  const std::string path = pdf.string();
  ASSERT_TRUE(core::insert_file_source(db(), core::NewFileSource{id, "pdf", "scanned", path, id, "file"},
                                       core::FileLink{pdf, fs::file_size(pdf)}));
  PdfReadingOptions options;
  options.pdfium_dir = fs::path(QUILO_PDFIUM_ENGINE_DIR);
  options.ocr_folder = models;
  auto ran = FiguresStep(options).run(context(id));
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(value<std::string>("SELECT text_status FROM sources WHERE id = ?1", id), "ocr");
  EXPECT_EQ(value<std::int64_t>("SELECT page_count FROM sources WHERE id = ?1", id), 3);
  auto stored = segments(id);
  ASSERT_EQ(stored.size(), 3u);
  double sum = 0;
  for (std::size_t p = 0; p < 3; ++p) {
    EXPECT_EQ(stored[p].page, static_cast<std::int64_t>(p) + 1);
    const auto reference = comparable_words(reference_page(kPapers, "plain", static_cast<int>(p) + 1));
    sum += word_accuracy(reference, comparable_words(stored[p].text));
  }
  EXPECT_GE(sum / 3, 0.85);
  // The section names the OCR read head the pages.
  EXPECT_EQ(stored[1].heading, "References");
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);
  EXPECT_FLOAT_EQ(progress.back(), 1.0f);
}

TEST_F(ScannedReadingStep, ExtractToolTakesTheOcrModelFolder) {
  // The tool looks for the engine beside the program; this test program has the build's.
  ASSERT_TRUE(ensure_pdfium(fs::path(QUILO_PDFIUM_ENGINE_DIR)));
  const fs::path out_file = dir() / "out.json";
  std::FILE* out = std::fopen(out_file.c_str(), "w");
  std::FILE* err = std::fopen("/dev/null", "w");
  const std::vector<std::string> args{(kPages / "scanned-plain.pdf").string(), "--ocr-models",
                                      model_folder().string()};
  const int rc = run_extract_command(args, out, err);
  std::fclose(out);
  std::fclose(err);
  ASSERT_EQ(rc, 0);
  const Json json = Json::parse(slurp(out_file));
  EXPECT_EQ(json["text_status"], "ocr");
  EXPECT_EQ(json["page_count"], 3);
  ASSERT_EQ(json["segments"].size(), 3u);
  EXPECT_EQ(json["segments"][1]["section"], "References");
}

}  // namespace
}  // namespace quilo::ingest::testing
