#pragma once
// A page's text as a text job returns it: glyphs in reading order with a line number and a
// word-space flag each.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvel::render {

struct PageGlyph {
  std::string text;
  std::array<float, 4> bbox{};  // x0, y0, x1, y1 in page space
  std::array<float, 8> quad{};  // corners 0 start/descent, 1 end/descent, 2 end/ascent, 3 start/ascent
  std::array<float, 2> heading{1, 0};
};

struct PageText {
  std::vector<PageGlyph> glyphs;
  std::vector<std::uint32_t> line_numbers;
  std::vector<std::uint8_t> space_before;
  bool warned = false;

  // The text with word spaces and one line per line number.
  std::string plain_text() const;
};

}  // namespace tarvel::render
