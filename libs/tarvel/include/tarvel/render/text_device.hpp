#pragma once
// The text device records every glyph the interpreter draws on a page, follows marked content
// for exclusions and replacement texts, and the page run turns its records into a PageText.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "quilo/mupdf/mupdf.hpp"
#include "tarvel/render/context.hpp"
#include "tarvel/render/page_text.hpp"
#include "tarvel/render/reading_order.hpp"

namespace tarvel::render {

struct TextGlyph {
  std::array<double, 2> direction{1, 0};
  std::uint64_t orientation = 0;
  std::string text;
  std::array<float, 4> bbox{};
  std::array<float, 8> quad{};
  std::array<float, 2> heading{1, 0};
};

struct TextExclusions {
  std::unordered_set<std::uint32_t> excluded_ids;
  bool exclude_tables = false;
  bool exclude_code = false;
  bool exclude_figures = false;
  bool no_drawing_boxes = false;
};

struct SpanGlyph {
  std::string text;
  std::array<float, 4> bbox{};
};

struct SpanRecord {
  bool inserted = false;
  std::uint64_t inserted_index = 0;
  std::string text;
  std::vector<SpanGlyph> covered;
};

struct PageBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

class TextDevice final : public quilo::mupdf::DrawTarget {
 public:
  TextDevice(PageBox page_box, TextExclusions exclusions);

  void glyph(const quilo::mupdf::GlyphInfo& glyph) noexcept override;
  void drawing(const quilo::mupdf::Rect& box, const quilo::mupdf::Matrix& ctm, bool image) noexcept override;
  void begin_form(const quilo::mupdf::Rect& bbox) noexcept override;
  void end_form() noexcept override;
  void begin_marked(std::string_view tag, const quilo::mupdf::MarkedProperties& props) noexcept override;
  void end_marked() noexcept override;
  bool failed() const noexcept override { return failed_; }

  void end_span();

  std::vector<TextGlyph> glyphs;
  std::vector<SpanRecord> span_records;
  bool mixed = false;

 private:
  struct Extent {
    double dx, dy;
    std::uint64_t cls;
    double amin, amax, nmin, nmax;
  };
  struct Span {
    // Declared, so that clang does not take the member's optional for one that cannot be
    // made empty while this class is still being defined.
    Span() {}
    std::string text;
    std::uint64_t start_depth = 0;
    std::vector<TextGlyph> glyphs;
    std::optional<Extent> extent;
    bool excluded_drawing = false, off_page_drawing = false, excluded_glyph = false, off_page_glyph = false;
  };
  void add_drawing_box(PageBox box, const quilo::mupdf::Matrix& ctm, bool left_out);
  void record_glyph(const quilo::mupdf::GlyphInfo& glyph);
  void open_marked(std::string_view tag, const quilo::mupdf::MarkedProperties& props);

  std::optional<Span> span_;
  std::vector<PageBox> clips_;
  PageBox page_box_;
  std::uint64_t depth_ = 0;
  std::optional<std::uint64_t> excluded_region_;
  TextExclusions exclusions_;
  bool failed_ = false;  // memory ran out while recording
};

// Folds a run of glyphs that follow one writing direction into one glyph carrying text.
[[nodiscard]] std::optional<TextGlyph> merge_run(const std::vector<TextGlyph>& run, std::size_t begin,
                                                 std::size_t end, std::string text);

struct OrientedOrder {
  ReadingOrder order;  // glyph_order holds page glyph indices
  float top = 0;
  bool axis_aligned = false;
  std::uint8_t turn = 0;
};

struct GlyphGroup {
  std::optional<std::array<double, 2>> direction;
  std::vector<std::uint64_t> indices;
};

OrientedOrder order_glyphs(const std::vector<TextGlyph>& glyphs, std::vector<std::uint64_t> indices,
                           std::vector<FrameBox> boxes, bool axis_aligned, std::uint8_t turn);
void layout_group(GlyphGroup group, const std::vector<TextGlyph>& glyphs, std::vector<OrientedOrder>& out);
void sort_oriented_orders(std::vector<OrientedOrder>& list);
std::vector<OrientedOrder> order_quarter_turns(std::array<std::vector<std::uint64_t>, 4> buckets,
                                               const std::vector<TextGlyph>& glyphs, float width,
                                               float height);
std::uint64_t first_position(const std::vector<std::uint64_t>& indices,
                             const std::vector<std::uint64_t>& table);
void append_group_order(std::vector<std::optional<PageGlyph>>& table, PageText& out,
                        const std::vector<std::uint64_t>& indices, const std::vector<std::uint32_t>& numbers,
                        const std::vector<std::uint8_t>& flags);

// Replaces runs that repeat a span's covered glyphs by the span's text.
std::vector<TextGlyph> suppress_span_duplicates(std::vector<TextGlyph> glyphs,
                                                const std::vector<SpanRecord>& spans);
// Groups the page's glyphs by direction and reads each group.
PageText assemble_page(std::vector<TextGlyph> glyphs, float width, float height);

struct TextRunError {
  std::string message;
  bool crashed = false;  // the interpreter itself failed
  bool stopped = false;  // a limit of the page job, or its cancel, stopped the run
};

[[nodiscard]] std::expected<PageText, TextRunError> extract_page_glyphs(const quilo::mupdf::Document& pages,
                                                                        std::uint64_t index,
                                                                        const DocumentContext& context,
                                                                        TextExclusions exclusions);

}  // namespace tarvel::render
