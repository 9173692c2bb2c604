// The OCR engine on scanned pages: every page of the six test papers, rendered at 144 dots per
// inch as the scanned-page reading renders them, read by our engine and by tesseract (Debian's
// tesseract-ocr, English). For each: the time per page and the word accuracy against the
// papers' page text (1 − word edit distance / words, case and end punctuation aside, words
// broken at line ends joined again on both sides). tesseract's time includes starting the
// process and loading its model for each page; ours is the engine's time once started.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ocr_support.hpp"
#include "quilo/ingest/ocr/engine.hpp"

namespace {

using namespace quilo;
using namespace quilo::ingest;
using namespace quilo::ingest::ocr_support;
using Clock = std::chrono::steady_clock;

const fs::path kModels = QUILO_OCR_MODELS;
const fs::path kPages = QUILO_OCR_PAGES;
const fs::path kPapers = QUILO_PAPERS;

struct Paper {
  const char* name;
  int pages;
  const char* layout;
};
const Paper kPaperList[] = {
    {"plain", 3, "one column"},     {"ieeetr", 2, "two columns"}, {"alpha", 4, "one column"},
    {"plainnat", 2, "two columns"}, {"apalike", 4, "one column"}, {"unsrtnat", 3, "one column"},
};

std::shared_ptr<OcrEngine> engine() {
  static const std::shared_ptr<OcrEngine> e = [] {
    auto started =
        start_ocr_engine(kModels / "ch_PP-OCRv4_det_infer.onnx", kModels / "ch_PP-OCRv4_rec_infer.onnx", {});
    if (!started) {
      fmt::print(stderr, "the OCR engine did not start: {}\n", started.error().display());
      std::exit(1);
    }
    return *started;
  }();
  return e;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text::trim_white_space(text.substr(at, end - at));
    if (!line.empty()) out.emplace_back(line);
    at = end + 1;
  }
  return out;
}

struct Tally {
  double accuracy = 0;
  double seconds = 0;
  int pages = 0;
};

void report() {
  const fs::path scratch =
      fs::temp_directory_path() / fmt::format("quilo-ocr-bench-{}", Clock::now().time_since_epoch().count());
  fs::create_directories(scratch);
  Tally ours_all, tess_all;
  fmt::print("OCR of scanned pages at 144 dpi; word accuracy against the page text (ours: {} threads)\n",
             std::max(1u, std::thread::hardware_concurrency() / 2));
  for (const Paper& paper : kPaperList) {
    Tally ours, tess;
    for (int p = 1; p <= paper.pages; ++p) {
      const fs::path ppm = kPages / fmt::format("{}-{}.ppm", paper.name, p);
      const auto picture = read_ppm(ppm);
      if (!picture) {
        fmt::print(stderr, "no page image {}\n", ppm.string());
        std::exit(1);
      }
      const auto reference = comparable_words(reference_page(kPapers, paper.name, p));

      const auto t0 = Clock::now();
      auto lines = ocr_page_lines(*engine(), {picture->rgba, picture->width, picture->height});
      const double ours_s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!lines) {
        fmt::print(stderr, "OCR failed on {}: {}\n", ppm.string(), lines.error().display());
        std::exit(1);
      }
      std::vector<std::string> texts;
      for (const auto& l : *lines) texts.push_back(l.text);
      ours.accuracy += word_accuracy(reference, comparable_words(join_lines(texts)));
      ours.seconds += ours_s;

      const fs::path out = scratch / fmt::format("{}-{}", paper.name, p);
      const std::string cmd =
          fmt::format("tesseract '{}' '{}' -l eng quiet 2>/dev/null", ppm.string(), out.string());
      const auto t1 = Clock::now();
      if (std::system(cmd.c_str()) != 0) {
        fmt::print(stderr, "tesseract failed (is the tesseract-ocr package installed?)\n");
        std::exit(1);
      }
      tess.seconds += std::chrono::duration<double>(Clock::now() - t1).count();
      const std::string tess_text = slurp(fs::path(out.string() + ".txt"));
      tess.accuracy += word_accuracy(reference, comparable_words(join_lines(lines_of(tess_text))));
      ++ours.pages;
      ++tess.pages;
    }
    fmt::print(
        "  {:<9} {:<11} {} pages: accuracy ours {:.3f}, tesseract {:.3f}; {:.2f} s/page, tesseract {:.2f} s/page\n",
        paper.name, paper.layout, paper.pages, ours.accuracy / ours.pages, tess.accuracy / tess.pages,
        ours.seconds / ours.pages, tess.seconds / tess.pages);
    for (auto [all, one] : {std::pair{&ours_all, &ours}, std::pair{&tess_all, &tess}}) {
      all->accuracy += one->accuracy;
      all->seconds += one->seconds;
      all->pages += one->pages;
    }
  }
  fmt::print(
      "all {} pages: word accuracy ours {:.3f}, tesseract {:.3f}; time per page ours {:.2f} s, tesseract {:.2f} s: "
      "ratio {:.2f}\n",
      ours_all.pages, ours_all.accuracy / ours_all.pages, tess_all.accuracy / tess_all.pages,
      ours_all.seconds / ours_all.pages, tess_all.seconds / tess_all.pages,
      ours_all.seconds / tess_all.seconds);
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

void BM_OcrPage(benchmark::State& state) {
  const auto picture = read_ppm(kPages / "plain-1.ppm");
  for (auto _ : state) {
    benchmark::DoNotOptimize(ocr_page_lines(*engine(), {picture->rgba, picture->width, picture->height}));
  }
}
BENCHMARK(BM_OcrPage)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  report();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
