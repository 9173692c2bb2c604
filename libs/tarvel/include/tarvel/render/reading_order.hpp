#pragma once
// Reading order of one glyph group in its reading frame: glyph de-duplication, line building,
// duplicate lines, stacked lines, line merging, blocks, block order, glyph order within a
// line, word spaces, right-to-left runs and line numbers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvel::render {

// x0, y0, x1, y1 in a reading frame: x grows in reading direction, y downward.
struct FrameBox {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct LayoutGlyph {
  std::string text;
  FrameBox bbox;
  std::array<float, 8> quad{};
  std::array<float, 2> tag{};
};

struct ReadingOrder {
  std::vector<std::uint64_t> glyph_order;
  std::vector<std::uint32_t> line_numbers;
  std::vector<std::uint8_t> space_before;
};

struct TextLine {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> pieces;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float size = 0;
  float ink_right = 0;
  bool stacked = false;
};

struct TextBlock {
  std::vector<std::uint64_t> lines;
  FrameBox bbox;
};

ReadingOrder build_reading_order(const std::vector<LayoutGlyph>& items);

// The steps, exposed for their own tests. Positions index the kept list.
std::vector<std::uint8_t> dedup_glyphs(const std::vector<LayoutGlyph>& items);
void build_lines(const std::vector<const LayoutGlyph*>& kept, std::vector<TextLine>& lines,
                 std::vector<std::uint64_t>& anchor);
bool attaches_as_mark(const LayoutGlyph& e, const LayoutGlyph& c);
bool is_script(const FrameBox& x, float xs, const FrameBox& y, float ys);
void grow_line(TextLine& line, const FrameBox& box, float size);
void suppress_duplicate_lines(const std::vector<const LayoutGlyph*>& kept, std::vector<TextLine>& lines);
void flag_stacked_lines(std::vector<TextLine>& lines);
std::vector<std::uint64_t> merge_lines_and_order(std::vector<TextLine>& lines);
std::vector<TextBlock> group_blocks(const std::vector<TextLine>& lines,
                                    const std::vector<std::uint64_t>& top_order);
std::vector<std::uint64_t> order_blocks(const std::vector<TextBlock>& blocks,
                                        const std::vector<TextLine>& lines);

// IEEE-754 total order on floats.
bool total_less(float a, float b);

}  // namespace tarvel::render
