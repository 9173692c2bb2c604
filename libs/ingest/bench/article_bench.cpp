// Article extraction quality: for each saved test page, the word precision and recall of the
// extracted text against the known article text, for this extractor and for Debian's
// python3-readability, in one run; then the means and the time per page.

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "article_scoring.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/ingest/web/article.hpp"

namespace fs = std::filesystem;
using namespace quilo;

int main(int argc, char** argv) {
  fs::path pages_dir = fs::path(QUILO_INGEST_TEST_DATA) / "web" / "pages";
  // With a page's name: print the text extracted from it, to see where it differs.
  if (argc > 1) {
    auto html = base::read_file(pages_dir / (std::string(argv[1]) + ".html"));
    if (!html) return 1;
    auto article = ingest::web::extract_article(*html, "https://site.example/page.html");
    if (!article) return 1;
    fmt::print("{}", ingest::web::segments_text(ingest::web::article_segments(*article)));
    return 0;
  }
  auto pages = ingest::testing::fixture_pages(pages_dir);
  std::string error;
  auto peer =
      ingest::testing::peer_texts(fs::path(QUILO_INGEST_SUPPORT) / "readability_peer.py", pages, error);
  if (peer.empty()) {
    fmt::print(stderr, "{}\n", error);
    return 1;
  }
  fmt::print("{:<22} {:>9} {:>9} {:>9} {:>9}\n", "page", "ours P", "ours R", "peer P", "peer R");
  double sums[4] = {0, 0, 0, 0};
  double seconds = 0;
  for (const auto& page : pages) {
    auto html = base::read_file(page);
    auto known = base::read_file(fs::path(page).replace_extension(".txt"));
    if (!html || !known) return 1;
    auto start = std::chrono::steady_clock::now();
    constexpr int kRuns = 20;
    std::string text;
    for (int i = 0; i < kRuns; ++i) {
      auto article = ingest::web::extract_article(*html, "https://site.example/page.html");
      text = article ? ingest::web::segments_text(ingest::web::article_segments(*article)) : std::string();
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRuns;
    auto ours = ingest::testing::score_words(text, *known);
    auto theirs = ingest::testing::score_words(peer[page.string()], *known);
    fmt::print("{:<22} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.3f}\n", page.stem().string(), ours.precision,
               ours.recall, theirs.precision, theirs.recall);
    sums[0] += ours.precision;
    sums[1] += ours.recall;
    sums[2] += theirs.precision;
    sums[3] += theirs.recall;
  }
  double n = static_cast<double>(pages.size());
  fmt::print("{:<22} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.3f}\n", "mean", sums[0] / n, sums[1] / n, sums[2] / n,
             sums[3] / n);
  fmt::print("ours: {:.2f} ms per page\n", seconds / n * 1000);
  return 0;
}
