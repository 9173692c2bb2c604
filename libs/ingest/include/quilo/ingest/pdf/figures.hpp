#pragma once
// Figures of a source: pictures tested for blankness, encoded as WebP within 2048 × 2048 and
// stored in the source's figures folder without ever leaving a half-written file under a
// final name; the figures of a text-layer page taken from its image objects; and the
// replacement of one stored figure's file together with its row.
//
// The PDF reading step calls, per source and then per page:
//
//   auto dir = QUILO_TRY(prepare_figures_dir(db, source_id));     // empties the folder
//   for (each page k, loaded as `page` from the open `document`):
//     auto figs = page_figures({.document = document, .page = page, .lines = page_lines[k - 1],
//                               .page_number = k, .source_id = source_id, .dir = dir,
//                               .text = {caption_label, push_text_line}});
//
// `page_figures` needs the open document (the engine renders image objects through it), the
// loaded page, the page's lines in reading order with its size in points (the caption is read
// from them), the 1-based page number, the source id (figure ids) and the figures folder. It
// never fails: a picture that cannot be read is skipped, and a figure that cannot be saved
// drops the page's figures with a logged warning.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/ingest/pdf/image.hpp"
#include "quilo/ingest/pdf/page_text.hpp"
#include "quilo/ingest/pdf/pdfium.hpp"
#include "quilo/ingest/pdf/vision.hpp"

namespace quilo::ingest {

// ---- figure images and files ----

// No stored figure is larger than this on either side.
inline constexpr std::uint32_t kMaxFigureSide = 2048;
// The quality figures are stored at.
inline constexpr float kFigureQuality = 85.0f;

// The source's figures folder, emptied: beside the source's file when that lies in the library
// folder ("sources/abc/paper.pdf" gives "sources/abc/figures"), else "sources/{id}/figures".
// A missing folder is not created. NotFound "file for source {id}" (no stored file), "folder
// of source {id}"; the store's errors; Io when the old folder cannot be removed; Invalid when
// the folder would lie outside the library folder.
[[nodiscard]] core::Result<FiguresDir> prepare_figures_dir(const core::Db& db, std::string_view source_id);

// Whether a picture shows nothing worth keeping: one colour (within 10 levels) among its
// visible pixels, a thumbnail thinner than 2 pixels, or 98% of the pixels in one band of
// luminance laid over white. Works on a thumbnail within 128 × 128.
[[nodiscard]] bool is_blank_image(const RgbaImage& image);

// Lossy WebP of the picture at `quality` (0 to 100), fitted within 2048 × 2048 first; with
// alpha only when some pixel is not opaque. Invalid "a figure could not be encoded: {code}".
[[nodiscard]] core::Result<std::vector<std::uint8_t>> encode_webp(const RgbaImage& image, float quality);

// The pixel size a WebP file declares in its header; none when the bytes are not a WebP file
// this reader knows.
[[nodiscard]] std::optional<ImageSize> webp_header_size(std::span<const std::uint8_t> bytes);

// Encodes the picture at quality 85 and writes it as "{stem}.webp" in `folder` (created with
// its parents) through ".{stem}.webp.part" and a rename. The size is the stored picture's.
[[nodiscard]] core::Result<SavedFigure> save_figure(const RgbaImage& image,
                                                    const std::filesystem::path& folder,
                                                    std::string_view stem);

// ---- figures of a text-layer page ----

// One image object of a page and its box in points, y measured downward from the page's top.
struct FigureCandidate {
  FPDF_PAGEOBJECT object = nullptr;
  float x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

// Forms are entered this deep at most; images further in are not looked for.
inline constexpr std::size_t kMaxFormDepth = 3;
// A hostile page may draw the same picture thousands of times: at most this many image
// objects of a page are looked at, and at most this many figures kept.
inline constexpr std::size_t kMaxPageCandidates = 4096;
inline constexpr std::size_t kMaxPageFigures = 64;

// Appends the image objects found in `object` (an image, or a form entered with its matrix
// pushed on `forms`, innermost last) to `out`.
void collect_image_objects(const PdfiumEngine& engine, FPDF_PAGEOBJECT object, float page_height,
                           std::vector<FS_MATRIX>& forms, std::vector<FigureCandidate>& out);

// The text tools of the page layout that captions are read with: the label a line starts
// (such as "Figure 3" or "Table 2"), and the joining of a line to a paragraph.
struct CaptionText {
  std::function<std::optional<std::string>(std::string_view)> label;
  std::function<void(std::string&, std::string_view)> join;
};

// The caption of a picture with the box (x0, x1, y0, y1) on a page `page_height` points high:
// the nearest labelled line overlapping it horizontally, below it or (counting 1.5 times the
// distance unless it labels a table) above it, within a quarter of the page, followed by the
// lines that continue it.
[[nodiscard]] std::optional<std::string> find_figure_caption(std::span<const TextLine> lines, float x0,
                                                             float x1, float y0, float y1, float page_height,
                                                             const CaptionText& text);

struct PageFigureInput {
  const PdfiumDocument& document;
  const PdfiumPage& page;
  const PageLines& lines;  // the page's lines in reading order, and its size in points
  std::int64_t page_number = 1;
  std::string_view source_id;
  const FiguresDir& dir;
  CaptionText text;
};

// The figures of one page, stored as "p{page}-{n}.webp": image objects at least 150 pixels on
// each side, 15% of the page wide and 10% high, covering less than 75% of it, and not blank;
// the first 64 of them.
[[nodiscard]] std::vector<core::Figure> page_figures(const PageFigureInput& input);

// ---- stored figure files ----

// The marker of the one-time conversion of a library's stored figures to WebP.
inline constexpr std::string_view kFiguresWebpMarker = "figures-webp-1";
// Whether the marker exists in `folder` (a file or a folder); false when it cannot be read.
[[nodiscard]] bool figures_webp_done(const std::filesystem::path& folder);

struct FigureFileUpdate {
  std::string id;
  std::string old_file_path;  // the row's file_path as the caller last saw it
  std::filesystem::path new_file;
  std::span<const std::uint8_t> bytes;
  std::string new_file_path;
  ImageSize image_size;  // of the picture the bytes were encoded from
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Writes the new file and points the figure's row at it, under the writer lock throughout.
// False, with nothing written, when the row is gone or no longer holds `old_file_path`. The
// stored size is scaled as the encoder fits pictures within 2048 × 2048. The old file stays:
// the caller removes it after true. Io when the file cannot be written (the row unchanged);
// the database error when the update fails (the new file stays); Invalid when the new file
// would lie outside the library folder.
[[nodiscard]] core::Result<bool> update_figure_file(const core::Db& db, const FigureFileUpdate& update);

// Where uploads arriving in pieces are staged: `base`/tmp/uploads. Creates nothing.
[[nodiscard]] std::filesystem::path uploads_dir(const std::filesystem::path& base);

}  // namespace quilo::ingest
