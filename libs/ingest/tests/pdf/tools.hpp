#pragma once
// What the PDF tests share: fixture paths, the engine built with the tests, scratch folders,
// and MuPDF's command-line tool as the reference for rendering and text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/ingest/pdf/image.hpp"
#include "quilo/ingest/pdf/pdfium.hpp"

namespace quilo::ingest::testing {
namespace fs = std::filesystem;

// The engine folder of the build (apps/desktop/pdfium) and a stub engine that lacks a function.
std::filesystem::path engine_dir();
std::filesystem::path stub_engine_dir();
// Loads the process's engine from the build's engine folder (asserting that it loads).
const PdfiumEngine& engine();

// A TeX Live documentation PDF (texlive-latex-base-doc).
std::filesystem::path texlive_doc(std::string_view name);
std::filesystem::path fixture(std::string_view name);

// A new empty folder of this test's own under the build's scratch folder.
std::filesystem::path scratch_dir();
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Writes through a new file moved into place, so that a document open on the old one keeps it.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

// Runs a program; its standard output goes to `stdout_file` when given. The exit code, or -1.
int run_program(const std::vector<std::string>& argv,
                const std::optional<std::filesystem::path>& stdout_file = std::nullopt);

// The page (1-based) drawn by `mutool draw` at `dpi`.
RgbaImage mutool_render(const std::filesystem::path& pdf, int page, float dpi);

// A character of `mutool convert -F stext` (ligatures and white space as in the file): its text
// and its box in the page's top-down space.
struct ReferenceChar {
  char32_t c = 0;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float origin_x = 0, origin_y = 0;
  std::string font;
  float size = 0;
  int line = 0;  // the line it belongs to, counted over the page
};
std::vector<ReferenceChar> mutool_chars(const std::filesystem::path& pdf, int page, bool inhibit_spaces);

// The mean absolute difference of the channels over the area both images cover, 0 to 255.
double mean_difference(const RgbaImage& a, const RgbaImage& b);
// The share of pixels that are not white.
double ink(const RgbaImage& image);

}  // namespace quilo::ingest::testing
