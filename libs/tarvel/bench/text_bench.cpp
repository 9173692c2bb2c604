// Extracts the text of every page of the texlive-latex-base-doc PDFs with our text layout and
// with `mutool draw -F txt`, and prints the ratio of our time to mutool's in the same run.

#include "baseline.hpp"
#include "tarvel/render/text_device.hpp"

namespace {

std::size_t extract_all(const std::vector<std::string>& files) {
  std::size_t glyphs = 0;
  const auto context = tarvel::render::context_from_config({});
  for (const auto& f : files) {
    auto doc = quilo::mupdf::Document::open(tarvel::bench::read_bytes(f));
    if (!doc) continue;
    for (std::size_t p = 0; p < (*doc)->page_count(); ++p) {
      auto t = tarvel::render::extract_page_glyphs(**doc, p, context, {});
      if (t) glyphs += t->glyphs.size();
    }
  }
  return glyphs;
}

void BM_TexliveText(benchmark::State& state) {
  tarvel::bench::compare_with_tool(state, tarvel::bench::folder_pdfs("/usr/share/doc/texlive-doc/latex/base"),
                                   "text", "mutool draw -q -F txt -o /dev/null", {}, extract_all);
}
BENCHMARK(BM_TexliveText)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
