// Extracts the text of every page of the texlive-latex-base-doc PDFs with our text layout and
// with `mutool draw -F txt`, and prints the ratio of our time to mutool's in the same run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tarvel/render/text_device.hpp"

namespace {

const char* const kDir = "/usr/share/doc/texlive-doc/latex/base";

std::vector<std::string> pdfs() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(kDir, ec)) {
    if (e.path().extension() == ".pdf") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t extract_all(const std::vector<std::string>& files) {
  std::size_t glyphs = 0;
  const auto context = tarvel::render::context_from_config({});
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                                   std::istreambuf_iterator<char>());
    auto doc = quilo::mupdf::Document::open(bytes);
    if (!doc) continue;
    for (std::size_t p = 0; p < (*doc)->page_count(); ++p) {
      auto t = tarvel::render::extract_page_glyphs(**doc, p, context, {});
      if (t) glyphs += t->glyphs.size();
    }
  }
  return glyphs;
}

double mutool_seconds(const std::vector<std::string>& files) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& f : files) {
    const std::string cmd = fmt::format("mutool draw -q -F txt -o /dev/null '{}' 2>/dev/null", f);
    if (std::system(cmd.c_str()) != 0) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_TexliveText(benchmark::State& state) {
  const auto files = pdfs();
  if (files.empty()) {
    state.SkipWithError("texlive-latex-base-doc is not installed");
    return;
  }
  double ours = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(extract_all(files));
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  const double theirs = mutool_seconds(files);
  const double per_run = ours / static_cast<double>(runs);
  state.counters["ours_s"] = per_run;
  state.counters["mutool_s"] = theirs;
  if (theirs > 0) {
    state.counters["ratio"] = per_run / theirs;
    fmt::print("text of {} files: ours {:.2f} s, mutool draw -F txt {:.2f} s, ratio {:.2f}\n", files.size(), per_run,
               theirs, per_run / theirs);
  }
}
BENCHMARK(BM_TexliveText)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
