#pragma once
// What the toolkit's benchmarks share: the real PDFs they run over, reading a file, timing a
// reference command-line tool over the same files, and printing our time against its time.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/platform/process.hpp"

namespace tarvel::bench {

// The PDFs directly inside a folder, sorted.
inline std::vector<std::string> folder_pdfs(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".pdf") out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Every PDF that the named Debian packages installed, in the packages' file-list order.
inline std::vector<std::string> package_pdfs(std::initializer_list<std::string_view> packages) {
  std::vector<std::string> out;
  for (std::string_view package : packages) {
    std::ifstream list(fmt::format("/var/lib/dpkg/info/{}.list", package));
    std::string line;
    while (std::getline(list, line))
      if (line.ends_with(".pdf") && std::filesystem::is_regular_file(line)) out.push_back(line);
  }
  return out;
}

inline std::shared_ptr<const std::vector<std::uint8_t>> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::make_shared<const std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                           std::istreambuf_iterator<char>());
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `tool` (a shell command to which the quoted file name is appended) once per file and
// gives the total wall time, or -1 when the tool failed on a file. Exit codes in `accepted`
// besides 0 count as success (tools that report warnings through their exit code).
inline double command_seconds(std::string_view tool, const std::vector<std::string>& files,
                              std::initializer_list<int> accepted = {}) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& f : files) {
    const std::string cmd = fmt::format("{} '{}' >/dev/null 2>&1", tool, f);
    const auto status = quilo::platform::system_status(std::system(cmd.c_str()));
    if (!status || !status->code) return -1;
    const int code = *status->code;
    if (code != 0 && std::find(accepted.begin(), accepted.end(), code) == accepted.end()) return -1;
  }
  return seconds_since(start);
}

// Times `ours` over the benchmark's iterations, then the reference tool once over the same
// files, and reports both and their ratio as counters and as one printed line.
template <typename Work>
void compare_with_tool(benchmark::State& state, const std::vector<std::string>& files, std::string_view what,
                       std::string_view tool, std::initializer_list<int> accepted, Work&& ours) {
  if (files.empty()) {
    state.SkipWithError("the documentation packages with the benchmark's PDFs are not installed");
    return;
  }
  double total = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ours(files));
    total += seconds_since(start);
    ++runs;
  }
  const double theirs = command_seconds(tool, files, accepted);
  const double per_run = total / static_cast<double>(runs);
  state.counters["ours_s"] = per_run;
  state.counters["tool_s"] = theirs;
  if (theirs <= 0) {
    state.SkipWithError(fmt::format("`{}` failed on one of the files", tool).c_str());
    return;
  }
  state.counters["ratio"] = per_run / theirs;
  fmt::print("{} of {} files: ours {:.2f} s, {} {:.2f} s, ratio {:.3f}\n", what, files.size(), per_run, tool,
             theirs, per_run / theirs);
}

}  // namespace tarvel::bench
