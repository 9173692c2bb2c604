#pragma once
// Scanned pages read by a vision model: the page image sent to the model, the page reader
// through which the model is reached, and the conversion of the model's reading into the
// source's segment and figures. The model call, its prompt and the parsing of its answer live
// behind the page reader (the AI provider's side).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/error.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/ingest/pdf/scan_document.hpp"

namespace quilo::ingest {

// One figure as the model found it: its caption (may be empty) and its box as ymin, xmin,
// ymax, xmax, each on a 0 to 1000 scale of the page image's height (y) or width (x).
struct ReadFigure {
  std::string caption;
  std::array<std::int64_t, 4> box_2d{};
  friend bool operator==(const ReadFigure&, const ReadFigure&) = default;
};

// The model's reading of one page: its content as Markdown (headings marked with "#"; may be
// empty) and the figures it found, in the model's order.
struct PageReading {
  std::string text;
  std::vector<ReadFigure> figures;
  friend bool operator==(const PageReading&, const PageReading&) = default;
};

// The vision model's page reader. Shared, and called from several threads at once.
class PageReader {
 public:
  virtual ~PageReader() = default;
  // Reads one page image (PNG bytes); the error is a sentence saying why the page was not read.
  [[nodiscard]] virtual std::expected<PageReading, std::string> read(
      std::span<const std::uint8_t> png) const = 0;
};

// A rendered page and its PNG encoding: the reader gets the bytes, figure cutting the pixels.
struct PageImage {
  RgbaImage bitmap;
  std::vector<std::uint8_t> png;
};

// The largest side of a page image sent to the model, and its resolution at most.
inline constexpr float kVisionLongSide = 2200.0f;
inline constexpr float kVisionMaxScale = 2.0833333f;  // 150 dots per inch

// Renders the page with its longer side at most 2200 pixels and at most 150 dots per inch, and
// encodes it as PNG (8-bit RGBA, fast compression, adaptive row filters). A render failure as
// the engine reports it; Invalid "a page could not be encoded: {}".
[[nodiscard]] core::Result<PageImage> make_page_image(const ScanPage& page);

// The PNG encoding of an RGBA bitmap; the failure is the encoder's sentence.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgba(const RgbaImage& bitmap);

// The source's figures folder: absolute, and relative to the library folder with "/" between
// its parts (the start of each figure's stored path).
struct FiguresDir {
  std::filesystem::path absolute;
  std::string relative;
};

// A figure file written: its name (the stem and ".webp") and its pixel size.
struct SavedFigure {
  std::string file_name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Writes a picture into the figures folder under a stem (the figure files' writer).
using SaveFigure = std::function<core::Result<SavedFigure>(
    const RgbaImage& picture, const std::filesystem::path& folder, std::string_view stem)>;

// At most this many of a page's figures are looked at; a reply listing more is cut.
inline constexpr std::size_t kMaxReadFigures = 64;

// Cuts the figures of page `page` (from 1) out of its image, widened by 4% on every side, and
// saves each as "p{page}-v{k}"; figures that are empty, inverted, under 1.5% of the page or
// thinner than 0.15 or wider than 6 are skipped. A figure that cannot be saved drops all of the
// page's figures with a warning. Never fails.
std::vector<core::Figure> cut_read_figures(std::int64_t page, std::span<const ReadFigure> figures,
                                           const RgbaImage& image, const FiguresDir& dir,
                                           std::string_view source_id, const SaveFigure& save);

// The page's segment from the model's Markdown: at most one segment of kind page, headed by
// the page's first heading, or by the heading in force when body text comes first. Markdown
// headings ("#" to "######", a space, then text) update `current_heading`, which the caller
// carries from page to page.
[[nodiscard]] std::optional<core::Segment> reading_to_segment(std::int64_t page, std::string_view text,
                                                              std::optional<std::string>& current_heading);

}  // namespace quilo::ingest
