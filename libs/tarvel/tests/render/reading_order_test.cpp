// The reading order on glyph boxes laid out by hand: columns and their gutters, and the rules
// of duplicate lines and word spaces.

#include <gtest/gtest.h>

#include <limits>

#include "tarvel/render/text_device.hpp"

namespace tarvel::render {
namespace {

constexpr float kSize = 10;
constexpr float kAdvance = 5;  // every letter is 5 units wide; a space is a gap of 5

struct Placed {
  std::string text;
  float x, y;  // left edge and top of the line
  float size = kSize;
};

// One glyph per letter, as a typesetter draws them: spaces are gaps, not glyphs.
void add_line(std::vector<LayoutGlyph>& glyphs, const Placed& line) {
  const float advance = kAdvance * line.size / kSize;
  float x = line.x;
  for (char c : line.text) {
    if (c != ' ') {
      LayoutGlyph g;
      g.text = std::string(1, c);
      g.bbox = FrameBox{x, line.y, x + advance, line.y + line.size};
      glyphs.push_back(std::move(g));
    }
    x += advance;
  }
}

float width_of(const std::string& s) { return kAdvance * static_cast<float>(s.size()); }

std::string read(const std::vector<LayoutGlyph>& glyphs) {
  const ReadingOrder r = build_reading_order(glyphs);
  std::string out;
  for (std::size_t i = 0; i < r.glyph_order.size(); ++i) {
    if (i > 0 && r.line_numbers[i] != r.line_numbers[i - 1]) {
      out += '\n';
    } else if (i > 0 && r.space_before[i]) {
      out += ' ';
    }
    out += glyphs[r.glyph_order[i]].text;
  }
  return out + '\n';
}

std::string read_lines(const std::vector<Placed>& lines) {
  std::vector<LayoutGlyph> glyphs;
  for (const Placed& l : lines) add_line(glyphs, l);
  return read(glyphs);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + '\n';
  return out;
}

// Lines of one length, so that every row of a column ends at the same edge, as justified text does.
const std::vector<std::string> kLeft = {"alpha reads first here", "bravo reads then there",
                                        "charlie goes on to end", "delta ends left column"};
const std::vector<std::string> kRight = {"echo starts the second", "foxtrot follows it now",
                                         "golf is the third line", "hotel ends it all here"};

// Two columns of four rows, 12 units apart, the right column `gutter` units right of the left
// one's edge, its rows lowered by `offset`; drawn left column first or right column first.
std::vector<Placed> two_columns(float gutter, float offset, bool right_first, float top = 100,
                                const std::vector<std::string>& left_text = kLeft,
                                const std::vector<std::string>& right_text = kRight) {
  const float right_x = 50 + width_of(left_text[0]) + gutter;
  std::vector<Placed> left, right;
  for (std::size_t i = 0; i < left_text.size(); ++i)
    left.push_back({left_text[i], 50, top + 12 * static_cast<float>(i)});
  for (std::size_t i = 0; i < right_text.size(); ++i)
    right.push_back({right_text[i], right_x, top + offset + 12 * static_cast<float>(i)});
  std::vector<Placed> out = right_first ? right : left;
  const auto& second = right_first ? left : right;
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ReadingOrderColumns, ColumnsAreReadOneAfterTheOtherWhateverTheGutterAndDrawingOrder) {
  // A 10-unit gutter at size 10 is narrower than the 1.2 sizes across which two pieces of one
  // line are joined; rows of the two columns level with each other or half a line apart.
  struct Case {
    float gutter, offset;
    bool right_first;
  };
  for (const Case c : {Case{10, 0, false}, Case{10, 0, true}, Case{10, 6, false}, Case{10, 6, true},
                       Case{24, 6, false}, Case{40, 0, true}}) {
    EXPECT_EQ(read_lines(two_columns(c.gutter, c.offset, c.right_first)), joined(concat(kLeft, kRight)))
        << "gutter " << c.gutter << " offset " << c.offset << " right first " << c.right_first;
  }
}

TEST(ReadingOrderColumns, ATitleAcrossBothColumnsDoesNotDrawTheColumnsIntoOneBlock) {
  // The title ends a line above the columns; the right column starts with a heading a little
  // higher than the left column's first row, and its rows lie half a line below the left ones.
  auto lines = two_columns(24, 6, false, 100);
  const float right_x = lines[4].x;
  lines.insert(lines.begin(), Placed{"A title that runs across the two columns of the page", 40, 76});
  lines.push_back(Placed{"Methods here", right_x, 92});
  EXPECT_EQ(read_lines(lines),
            joined(concat(concat({"A title that runs across the two columns of the page"}, kLeft),
                          concat({"Methods here"}, kRight))));
}

TEST(ReadingOrderColumns, AFigureAcrossBothColumnsEndsTheColumnsAboveIt) {
  // Columns above a caption that spans them, and columns again below it (with the texts of the
  // upper columns swapped): each pair of columns is read in turn, the caption between them.
  auto lines = two_columns(10, 0, false, 100);
  const std::string caption = "Figure one shows the wall in section with every probe in it";
  lines.push_back(Placed{caption, 50, 160});
  const auto below = two_columns(10, 0, false, 190, kRight, kLeft);
  lines.insert(lines.end(), below.begin(), below.end());
  EXPECT_EQ(read_lines(lines),
            joined(concat(concat(concat(kLeft, kRight), {caption}), concat(kRight, kLeft))));
}

TEST(ReadingOrderColumns, AColumnIsReadToItsEndAcrossAWideGapUnderAHeading) {
  // Headings centred over each column, with a gap of three lines under them, and the right
  // column's heading higher than the left one's.
  auto lines = two_columns(16, 0, false, 140);
  const float right_x = lines[4].x;
  lines.push_back(Placed{"I. FIRST", 80, 104});
  lines.push_back(Placed{"II. SECOND", right_x + 25, 100});
  EXPECT_EQ(read_lines(lines), joined(concat(concat({"I. FIRST"}, kLeft), concat({"II. SECOND"}, kRight))));
}

TEST(ReadingOrderColumns, RowsThatShowNoGutterStayRows) {
  // A table of long descriptions with their numbers close beside them, two rows of two long
  // pieces, and three rows whose right pieces do not start at one edge: each row is one line.
  struct Case {
    const char* what;
    std::vector<Placed> lines;
    std::string expected;
  };
  const std::string d = "description of the item";
  const std::string body = "a line of running text that is set across the whole width";
  const float e = 50 + width_of(d);
  const Case cases[] = {
      {"numbers beside descriptions",
       {{d, 50, 100},
        {"12", e + 8, 100},
        {d, 50, 112},
        {"345", e + 8, 112},
        {d, 50, 124},
        {"6", e + 8, 124},
        {d, 50, 136},
        {"78", e + 8, 136}},
       joined({d + " 12", d + " 345", d + " 6", d + " 78"})},
      {"two rows of long pieces",
       {{kLeft[0], 50, 100}, {kRight[0], e + 10, 100}, {kLeft[1], 50, 112}, {kRight[1], e + 10, 112}},
       joined({kLeft[0] + " " + kRight[0], kLeft[1] + " " + kRight[1]})},
      {"right pieces at ragged edges",
       {{kLeft[0], 50, 100},
        {kRight[0], e + 8, 100},
        {kLeft[1], 50, 112},
        {kRight[1], e + 10, 112},
        {kLeft[2], 50, 124},
        {kRight[2], e + 6, 124}},
       joined({kLeft[0] + " " + kRight[0], kLeft[1] + " " + kRight[1], kLeft[2] + " " + kRight[2]})},
      {"labels set flush right in the margin beside a wide text",
       {{"\\first-macro", 140 - width_of("\\first-macro"), 100},
        {body, 150, 100},
        {"\\second-longer-one", 140 - width_of("\\second-longer-one"), 112},
        {body, 150, 112},
        {"\\third-macro-name", 140 - width_of("\\third-macro-name"), 124},
        {body, 150, 124},
        {body, 150, 136}},
       joined({"\\first-macro " + body, "\\second-longer-one " + body, "\\third-macro-name " + body, body})},
  };
  for (const Case& c : cases) EXPECT_EQ(read_lines(c.lines), c.expected) << c.what;
}

TEST(ReadingOrderColumns, AColumnsEdgeIsWhereItsTextEnds) {
  // A line of the left column that runs half a size into the right column, and a right column
  // whose entries start with a head set out left of their further lines: the columns are still
  // read one after the other.
  auto overfull = two_columns(10, 0, false);
  overfull[1].text = "bravo reads then there ok";  // ends 5 units inside the right column
  auto expected_overfull = concat(kLeft, kRight);
  expected_overfull[1] = overfull[1].text;

  std::vector<Placed> hanging;
  const std::vector<std::string> entries = {"head of the first item", "goes on to its second",
                                            "and ends on its third",  "head of the next item",
                                            "goes on to its second",  "and ends on its third"};
  for (std::size_t i = 0; i < 6; ++i) hanging.push_back({kLeft[i % 4], 50, 100 + 12 * static_cast<float>(i)});
  for (std::size_t i = 0; i < 6; ++i) {
    const bool head = entries[i].starts_with("head");
    hanging.push_back({entries[i], head ? 165.0f : 175.0f, 100 + 12 * static_cast<float>(i)});
  }
  const std::vector<std::string> left_rows = {kLeft[0], kLeft[1], kLeft[2], kLeft[3], kLeft[0], kLeft[1]};
  struct Case {
    const char* what;
    std::vector<Placed> lines;
    std::vector<std::string> expected;
  };
  const Case cases[] = {{"overfull line", overfull, expected_overfull},
                        {"hanging heads", hanging, concat(left_rows, entries)}};
  for (const Case& c : cases) EXPECT_EQ(read_lines(c.lines), joined(c.expected)) << c.what;
}

TEST(ReadingOrderColumns, AHeadingWithNothingBesideItBreaksTheColumns) {
  // Balanced columns, a heading set in the left column with nothing beside it, and columns
  // starting together below it: the text above the heading is read before it and the text
  // below after it. A heading beside the running right column is read in its column.
  auto broken = two_columns(10, 0, false, 100);
  broken.push_back({"Next part", 50, 166});
  const auto below = two_columns(10, 0, false, 190, kRight, kLeft);
  broken.insert(broken.end(), below.begin(), below.end());

  const float right_x = 50 + width_of(kLeft[0]) + 10;
  std::vector<Placed> running;
  for (std::size_t i = 0; i < 4; ++i) running.push_back({kLeft[i], 50, 100 + 12 * static_cast<float>(i)});
  running.push_back({"Next part", 50, 154});
  for (std::size_t i = 0; i < 4; ++i) running.push_back({kRight[i], 50, 166 + 12 * static_cast<float>(i)});
  const auto right_text = concat(kRight, kLeft);
  for (std::size_t i = 0; i < 8; ++i)
    running.push_back({right_text[i], right_x, 100 + 12 * static_cast<float>(i)});

  EXPECT_EQ(read_lines(broken),
            joined(concat(concat(concat(kLeft, kRight), {"Next part"}), concat(kRight, kLeft))));
  EXPECT_EQ(read_lines(running), joined(concat(concat(concat(kLeft, {"Next part"}), kRight), right_text)));
}

}  // namespace
}  // namespace tarvel::render
