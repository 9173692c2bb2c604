// Reads the input as LaTeX source: every piece of the converter and the segments of a body.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quilo/ingest/latex/latex.hpp"
#include "quilo/ingest/latex/latex_step.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilo::ingest::latex;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto scanner = LatexScanner::from_utf8(text);
  while (latex_to_text(scanner)) {}
  (void)latex_segments(text);
  return 0;
}
