// Tokenizer throughput: our tokenizer and spm_encode encode the same text (the comparison text of
// the tests, Debian FAQ lines in five languages and hand-picked lines, repeated to 4 MB) with the
// same unigram model, and the ratio of our time to spm_encode's in the same run is printed.
// spm_encode's time includes starting the process, loading its model and writing the ids.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quilo/embed/tokenizer.hpp"

namespace {

std::filesystem::path spm_dir() { return QUILO_EMBED_SPM; }
constexpr int kRepeats = 10;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_TokenizerAgainstSpmEncode(benchmark::State& state) {
  auto tok = quilo::embed::read_search_tokenizer(spm_dir() / "tokenizer.json");
  if (!tok) {
    state.SkipWithError(tok.error().display().c_str());
    return;
  }
  std::vector<std::string> lines;
  {
    std::ifstream in(spm_dir() / "compare.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const auto text_file = std::filesystem::temp_directory_path() /
                         fmt::format("quilo-tokenizer-bench-{}.txt",
                                     std::chrono::steady_clock::now().time_since_epoch().count());
  std::size_t bytes = 0;
  {
    std::ofstream out(text_file);
    for (int r = 0; r < kRepeats; ++r) {
      for (const auto& l : lines) {
        out << l << '\n';
        bytes += l.size() + 1;
      }
    }
  }
  std::size_t tokens = 0;
  double ours = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < kRepeats; ++r) {
      for (const auto& l : lines) {
        auto enc = (*tok)->encode(l, false);
        if (enc) tokens += enc->ids.size();
      }
    }
    ours += seconds_since(start);
  }
  ours /= static_cast<double>(state.iterations());
  const auto start = std::chrono::steady_clock::now();
  const std::string cmd = fmt::format("spm_encode --model='{}' --output_format=id < '{}' > /dev/null",
                                      (spm_dir() / "spm.model").string(), text_file.string());
  const int status = std::system(cmd.c_str());
  const double spm = seconds_since(start);
  std::filesystem::remove(text_file);
  if (status != 0) {
    state.SkipWithError("spm_encode failed (is the sentencepiece package installed?)");
    return;
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  state.counters["ours_MB_per_s"] = mb / ours;
  state.counters["spm_MB_per_s"] = mb / spm;
  state.counters["ratio"] = ours / spm;
  benchmark::DoNotOptimize(tokens);
  fmt::print(
      "tokenizer: {:.1f} MB in {:.3f} s ({:.1f} MB/s); spm_encode {:.3f} s ({:.1f} MB/s); ratio {:.2f}\n", mb,
      ours, mb / ours, spm, mb / spm, ours / spm);
}
BENCHMARK(BM_TokenizerAgainstSpmEncode)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
