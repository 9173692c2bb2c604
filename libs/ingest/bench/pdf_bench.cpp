// The PDF reading step, run as the intake runs it (a library, a source, the step), in one run:
// - its reading order on the generated papers of the PDF toolkit's test data, scored as the
//   toolkit's order benchmark scores readers (body words in order / known body words), per
//   layout and overall, beside pdftotext on the same files;
// - its time on every texlive-latex-base-doc PDF against pdftotext's on the same files
//   (pdftotext's includes starting the process; ours is the whole step, database writes too).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "quilo/base/uuid.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/pdf/reading_step.hpp"
#include "reading_score.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quilo;
using namespace quilo::ingest;
using Clock = std::chrono::steady_clock;

// A library of the benchmark's own, and the step over it.
class Library {
 public:
  Library() {
    dir_ = fs::temp_directory_path() / fmt::format("quilo-pdf-bench-{}", base::new_uuid_v7());
    auto opened = core::Db::open(dir_);
    if (!opened) {
      fmt::print(stderr, "the library did not open: {}\n", opened.error().display());
      std::exit(1);
    }
    db_.emplace(std::move(*opened));
    PdfReadingOptions options;
    options.pdfium_dir = fs::path(QUILO_PDFIUM_ENGINE_DIR);
    step_.emplace(std::move(options));
  }
  ~Library() {
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The page segments of one file joined as one text; none when the step failed.
  [[nodiscard]] std::optional<std::string> read(const fs::path& file) {
    const std::string id = base::new_uuid_v7();
    const std::string path = file.string();
    if (!core::insert_file_source(*db_, core::NewFileSource{id, "pdf", "bench", path, id, "file"},
                                  core::FileLink{file, fs::file_size(file)}))
      return std::nullopt;
    auto source = core::find_source_by(*db_, "s.id", id);
    if (!source || !*source) return std::nullopt;
    if (!step_->run(StepContext{*db_, std::move(**source), {}, {}})) return std::nullopt;
    auto segments = core::load_segments(*db_, id);
    if (!segments) return std::nullopt;
    std::string text;
    for (const core::Segment& s : *segments) text += s.text + "\n\n";
    return text;
  }

 private:
  fs::path dir_;
  std::optional<core::Db> db_;
  std::optional<FiguresStep> step_;
};

void BM_PdfReadingOrder(benchmark::State& state) {
  const auto files = tarvel_test::paper_files(QUILO_ORDER_PAPERS);
  if (files.empty()) {
    state.SkipWithError("the generated papers are missing from the test data");
    return;
  }
  const auto known =
      tarvel_test::order_words(tarvel_test::file_text(fs::path(QUILO_ORDER_PAPERS) / "known.txt"));
  Library library;
  std::size_t ours_kept = 0, theirs_kept = 0, total = 0;
  double lowest = 1;
  std::string table = fmt::format("{:<22} {:>14} {:>12}\n", "layout", "reading step", "pdftotext");
  for (auto _ : state) {
    for (const auto& file : files) {
      const auto ours = library.read(file);
      const auto theirs =
          tarvel_test::command_output(fmt::format("pdftotext -q '{}' - 2>/dev/null", file.string()));
      const std::size_t a =
          ours ? tarvel_test::common_subsequence(known, tarvel_test::order_words(*ours)) : 0;
      const std::size_t b =
          theirs ? tarvel_test::common_subsequence(known, tarvel_test::order_words(*theirs)) : 0;
      const double score = static_cast<double>(a) / static_cast<double>(known.size());
      lowest = std::min(lowest, score);
      table += fmt::format("{:<22} {:>14.3f} {:>12.3f}\n", file.stem().string(), score,
                           static_cast<double>(b) / static_cast<double>(known.size()));
      ours_kept += a;
      theirs_kept += b;
      total += known.size();
    }
  }
  const double overall = static_cast<double>(ours_kept) / static_cast<double>(total);
  table += fmt::format("{:<22} {:>14.3f} {:>12.3f}\n", "overall", overall,
                       static_cast<double>(theirs_kept) / static_cast<double>(total));
  state.counters["overall"] = overall;
  state.counters["lowest layout"] = lowest;
  fmt::print("order score of the PDF reading step (body words in order / known body words):\n{}\n", table);
}
BENCHMARK(BM_PdfReadingOrder)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PdfReadingTime(benchmark::State& state) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/share/doc/texlive-doc/latex/base", ec))
    if (e.path().extension() == ".pdf") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    state.SkipWithError("the documentation packages with the benchmark's PDFs are not installed");
    return;
  }
  Library library;
  double ours = 0, theirs = 0;
  std::size_t failed = 0;
  for (auto _ : state) {
    for (const auto& file : files) {
      const auto a = Clock::now();
      if (!library.read(file)) ++failed;
      const auto b = Clock::now();
      (void)tarvel_test::command_output(fmt::format("pdftotext -q '{}' - >/dev/null 2>&1", file.string()));
      const auto c = Clock::now();
      ours += std::chrono::duration<double>(b - a).count();
      theirs += std::chrono::duration<double>(c - b).count();
    }
  }
  state.counters["reading step s"] = ours;
  state.counters["pdftotext s"] = theirs;
  fmt::print(
      "{} texlive-latex-base-doc PDFs: the reading step {:.2f} s ({:.1f} ms a file, {} failed), "
      "pdftotext {:.2f} s ({:.1f} ms a file)\n",
      files.size(), ours, 1000 * ours / static_cast<double>(files.size()), failed, theirs,
      1000 * theirs / static_cast<double>(files.size()));
}
BENCHMARK(BM_PdfReadingTime)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
