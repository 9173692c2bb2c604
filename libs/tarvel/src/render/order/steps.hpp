#pragma once
// The steps of the reading order that the pipeline calls beside the ones the public header
// exposes: row fragments and block order, and the per-line glyph order and word spaces.

#include <string>
#include <vector>

#include "common.hpp"

namespace tarvel::render::order_detail {

// An empty strip between two columns, x0 to x1; the rows it runs down, y0 to y1; the left
// edge of the column on its left; and the nearest lines across the strip above and below its
// rows (their bottom and top edges, infinite when there is none): the region of the columns.
struct Gutter {
  float x0, x1, y0, y1, left_edge;
  float ceiling = -std::numeric_limits<float>::infinity(), floor = std::numeric_limits<float>::infinity();
};
enum class GutterSide { none, left, right, across };

// The gutters between the columns of the lines' group, if any.
std::vector<Gutter> find_gutters(const std::vector<TextLine>& lines);
// Where a box lies across from a gutter, whatever its rows: across when it reaches a size past
// both edges of the strip, none when it is inside the strip, else the side it starts on.
GutterSide x_side(const Gutter& g, const FrameBox& b);
// Whether a box lies in a gutter's region, between the lines across the strip above and below it.
bool in_region(const Gutter& g, const FrameBox& b);
// Whether two boxes, one of them in the region of a gutter, lie on different sides of it, or
// one spans the gutter and the other keeps to one side.
bool split_by_gutter(const std::vector<Gutter>& gutters, const FrameBox& a, const FrameBox& b);

// Where a row fragment sits: the block and the line it stands beside (kNone for a block that
// is no fragment).
struct RowHost {
  std::uint64_t block = kNone;
  std::uint64_t line = kNone;
};

// Line merging, block grouping and block order with the group's gutters, found once on the
// lines before merging.
std::vector<std::uint64_t> merge_lines_apart(std::vector<TextLine>& lines,
                                             const std::vector<Gutter>& gutters);
std::vector<TextBlock> group_blocks_apart(const std::vector<TextLine>& lines,
                                          const std::vector<std::uint64_t>& top_order,
                                          const std::vector<Gutter>& gutters);
std::vector<RowHost> find_row_fragments(const std::vector<TextBlock>& blocks,
                                        const std::vector<TextLine>& lines,
                                        const std::vector<Gutter>& gutters);
std::vector<std::uint64_t> order_blocks_with(const std::vector<TextBlock>& blocks,
                                             const std::vector<TextLine>& lines,
                                             const std::vector<RowHost>& hosts,
                                             const std::vector<Gutter>& gutters);

// The kept glyphs of a group and the anchor of each (the base glyph a combining mark belongs to).
struct LineContext {
  const std::vector<const LayoutGlyph*>& P;
  const std::vector<std::uint64_t>& anchor;

  std::uint64_t anc(std::uint64_t p) const { return p < anchor.size() ? anchor[p] : p; }
  float X(std::uint64_t p) const {
    const std::uint64_t a = anc(p);
    return a < P.size() ? P[a]->bbox.x0 : 0.0f;
  }
  const FrameBox& box(std::uint64_t p) const { return P[p]->bbox; }
  const std::string& text(std::uint64_t p) const { return P[p]->text; }
  bool by_x_less(std::uint64_t a, std::uint64_t b) const {
    const auto ka = total_key(X(a)), kb = total_key(X(b));
    if (ka != kb) return ka < kb;
    if (anc(a) != anc(b)) return anc(a) < anc(b);
    return a < b;
  }
  bool is_base(std::uint64_t p) const { return anc(p) == p; }
};

// Working lists reused from line to line; order and flags hold the current line's result.
struct Scratch {
  std::vector<std::uint64_t> order, narrow, forced, work, merged;
  std::vector<std::pair<std::uint64_t, std::size_t>> pairs;
  std::vector<std::size_t> parent;
  std::vector<std::pair<std::uint8_t, float>> gaps;
  std::vector<float> stats;
  std::vector<std::uint8_t> flags;
};

// The line's glyphs in reading order into s.order, and the glyphs that must get a space
// because they start back over the text before them into s.forced.
void line_glyph_order(const LineContext& cx, const TextLine& line, Scratch& s);
// Left and right letters of a line, the counts saturating.
void count_letters(const LineContext& cx, const std::vector<std::uint64_t>& order, std::uint64_t& rtl,
                   std::uint64_t& ltr);
// Word-space flags of s.order into s.flags.
void word_spaces(const LineContext& cx, const TextLine& line, Scratch& s);
// Rearranges a line holding right-to-left text into reading order, with its flags.
void rtl_runs(const LineContext& cx, Scratch& s);

}  // namespace tarvel::render::order_detail
