// Opens every PDF of Debian's texlive-latex-base-doc and texlive-latex-recommended-doc and
// loads every object of each, then runs `qpdf --check` over the same files, and prints the
// ratio of our time to qpdf's in the same run.

#include "baseline.hpp"
#include "tarvel/document.hpp"

namespace {

// Objects loaded over all files; a file that does not open, or an object that fails to load,
// is not counted (the model's real-file tests are where such failures are caught).
std::size_t load_all(const std::vector<std::string>& files) {
  std::size_t loaded = 0;
  for (const auto& f : files) {
    auto doc = tarvel::open_pdf_document(tarvel::bench::read_bytes(f));
    if (!doc) continue;
    for (std::uint32_t n : tarvel::list_live_objects(*doc))
      if (tarvel::load_object(*doc, n)) ++loaded;
  }
  return loaded;
}

void BM_TexliveLoadEveryObject(benchmark::State& state) {
  // qpdf exits with 3 when it only has warnings (these files have duplicated dictionary keys).
  tarvel::bench::compare_with_tool(
      state, tarvel::bench::package_pdfs({"texlive-latex-base-doc", "texlive-latex-recommended-doc"}),
      "every object", "qpdf --check", {3}, load_all);
}
BENCHMARK(BM_TexliveLoadEveryObject)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
