// Reading order against known text and against mutool, in one run:
// - the order score (tests/render/reading_score.hpp) of our text, of `mutool draw -F txt` and of
//   `pdftotext` on every generated paper of the test data, per layout and overall;
// - the mean word similarity of our text to mutool's over every page of the
//   texlive-latex-base-doc PDFs, the measure that a change to the reading order must not lower.

#include <functional>
#include <iterator>
#include <numeric>
#include <sstream>

#include "baseline.hpp"
#include "reading_score.hpp"

namespace {

using tarvel_test::command_output;
using tarvel_test::order_score;
using tarvel_test::order_words;

struct Reader {
  const char* name;
  std::function<std::optional<std::string>(const std::filesystem::path&)> text;
};

void BM_PaperOrder(benchmark::State& state) {
  const auto files = tarvel_test::paper_files(TARVEL_PAPERS_DIR);
  if (files.empty()) {
    state.SkipWithError("the generated papers are missing from the test data");
    return;
  }
  const auto known =
      order_words(tarvel_test::file_text(std::filesystem::path(TARVEL_PAPERS_DIR) / "known.txt"));
  const std::vector<Reader> readers = {
      {"tarvel text", tarvel_test::tarvel_document_text},
      {"mutool",
       [](const auto& f) {
         return command_output(fmt::format("mutool draw -q -F txt -o - '{}' 2>/dev/null", f.string()));
       }},
      {"pdftotext", [](const auto& f) {
         return command_output(fmt::format("pdftotext -q '{}' - 2>/dev/null", f.string()));
       }}};
  std::vector<std::size_t> kept(readers.size(), 0);
  std::size_t total = 0;
  std::string table = fmt::format("{:<22}", "layout");
  for (const Reader& r : readers) table += fmt::format(" {:>12}", r.name);
  table += '\n';
  for (auto _ : state) {
    for (const auto& file : files) {
      table += fmt::format("{:<22}", file.stem().string());
      for (std::size_t k = 0; k < readers.size(); ++k) {
        const auto text = readers[k].text(file);
        const std::size_t in_order = text ? tarvel_test::common_subsequence(known, order_words(*text)) : 0;
        kept[k] += in_order;
        table += text ? fmt::format(" {:>12.3f}", order_score(known, order_words(*text)))
                      : fmt::format(" {:>12}", "failed");
      }
      table += '\n';
      total += known.size();
    }
  }
  table += fmt::format("{:<22}", "overall");
  for (std::size_t k = 0; k < readers.size(); ++k) {
    const double overall = static_cast<double>(kept[k]) / static_cast<double>(total);
    table += fmt::format(" {:>12.3f}", overall);
    state.counters[readers[k].name] = overall;
  }
  fmt::print("order score (body words in order / known body words):\n{}\n", table);
}
BENCHMARK(BM_PaperOrder)->Iterations(1)->Unit(benchmark::kSecond);

double page_similarity(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() && b.empty()) return 1;
  return 2.0 * static_cast<double>(tarvel_test::common_subsequence(a, b)) /
         static_cast<double>(a.size() + b.size());
}

std::vector<std::string> split_pages(const std::string& text) {
  std::vector<std::string> pages;
  std::size_t start = 0;
  for (std::size_t ff = text.find('\f'); ff != std::string::npos; ff = text.find('\f', start)) {
    pages.push_back(text.substr(start, ff - start));
    start = ff + 1;
  }
  return pages;
}

// Words as the text comparison tests see them: separated by white space, nothing else changed.
std::vector<std::string> plain_words(const std::string& s) {
  std::istringstream in(s);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

void BM_TexliveSimilarity(benchmark::State& state) {
  const auto files = tarvel::bench::folder_pdfs("/usr/share/doc/texlive-doc/latex/base");
  if (files.empty()) {
    state.SkipWithError("the documentation packages with the benchmark's PDFs are not installed");
    return;
  }
  std::vector<double> scores;
  for (auto _ : state) {
    for (const auto& f : files) {
      const auto ours = tarvel_test::tarvel_document_text(f);
      const auto theirs = command_output(fmt::format("mutool draw -q -F txt -o - '{}' 2>/dev/null", f));
      if (!ours || !theirs) continue;
      const auto a = split_pages(*ours), b = split_pages(*theirs);
      if (a.size() != b.size()) continue;
      for (std::size_t p = 0; p < a.size(); ++p)
        scores.push_back(page_similarity(plain_words(a[p]), plain_words(b[p])));
    }
  }
  const double mean = scores.empty() ? 0
                                     : std::accumulate(scores.begin(), scores.end(), 0.0) /
                                           static_cast<double>(scores.size());
  state.counters["pages"] = static_cast<double>(scores.size());
  state.counters["mean similarity"] = mean;
  fmt::print("mean word similarity to mutool over {} pages of texlive-latex-base-doc: {:.4f}\n",
             scores.size(), mean);
}
BENCHMARK(BM_TexliveSimilarity)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
