#pragma once
// A PDF page's text as positioned lines: what the text layer reader gives for each page, and
// the pages ready for layout once their furniture is gone and their lines are in reading order.
// OCR'd pages are built in the same shape.

#include <cstdint>
#include <string>
#include <vector>

namespace quilo::ingest {

// One line of text on a page, in points from the page's top-left corner (y grows downward).
struct TextLine {
  std::string text;  // trimmed of white space; never empty
  float x0 = 0;
  float x1 = 0;
  float y0 = 0;
  float y1 = 0;    // y1 >= y0
  float size = 0;  // font size in points
  bool bold = false;
  friend bool operator==(const TextLine&, const TextLine&) = default;
};

// One page as the text layer reader gives it.
struct PageText {
  std::vector<TextLine> lines;  // horizontal lines, in the order the engine reports them
  std::string rotated_text;     // text drawn at an angle, white space collapsed
  std::uint64_t visible_chars = 0;
  float width = 0;  // points
  float height = 0;
};

// One page ready for layout.
struct PageLines {
  std::vector<TextLine> lines;  // in reading order
  float width = 0;
  float height = 0;
  // The lines come from the text layer, so their sizes are font sizes (false for OCR'd pages).
  bool from_text_layer = true;
  friend bool operator==(const PageLines&, const PageLines&) = default;
};

}  // namespace quilo::ingest
