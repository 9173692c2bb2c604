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

std::vector<Placed> concat_placed(std::vector<Placed> a, const std::vector<Placed>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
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
  // Pieces drawn left ones first, each row's pieces closer than 1.2 sizes: numbers beside long
  // descriptions, two rows of two long pieces, three rows whose right pieces do not start at one
  // edge, and labels set flush right in the margin beside a wide text. None shows a gutter, so
  // each row is one line.
  struct Case {
    const char* what;
    std::vector<Placed> left, right;
    std::vector<std::string> expected;
  };
  const std::string d = "description of the item";
  const std::string body = "a line of running text that is set across the whole width";
  const float e = 50 + width_of(d), f = 50 + width_of(kLeft[0]);
  auto flush_right = [](const std::string& label, float y) {
    return Placed{label, 140 - width_of(label), y};
  };
  const Case cases[] = {
      {"numbers beside descriptions",
       {{d, 50, 100}, {d, 50, 112}, {d, 50, 124}, {d, 50, 136}},
       {{"12", e + 8, 100}, {"345", e + 8, 112}, {"6", e + 8, 124}, {"78", e + 8, 136}},
       {d + " 12", d + " 345", d + " 6", d + " 78"}},
      {"two rows of long pieces",
       {{kLeft[0], 50, 100}, {kLeft[1], 50, 112}},
       {{kRight[0], f + 10, 100}, {kRight[1], f + 10, 112}},
       {kLeft[0] + " " + kRight[0], kLeft[1] + " " + kRight[1]}},
      {"right pieces at ragged edges",
       {{kLeft[0], 50, 100}, {kLeft[1], 50, 112}, {kLeft[2], 50, 124}},
       {{kRight[0], f + 8, 100}, {kRight[1], f + 10, 112}, {kRight[2], f + 6, 124}},
       {kLeft[0] + " " + kRight[0], kLeft[1] + " " + kRight[1], kLeft[2] + " " + kRight[2]}},
      {"labels in the margin",
       {flush_right("\\first-long-macro", 100), flush_right("\\second-longer-one", 112),
        flush_right("\\third-macro-name", 124)},
       {{body, 150, 100}, {body, 150, 112}, {body, 150, 124}, {body, 150, 136}},
       {"\\first-long-macro " + body, "\\second-longer-one " + body, "\\third-macro-name " + body, body}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_lines(concat_placed(c.left, c.right)), joined(c.expected)) << c.what;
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

// ---- duplicate lines

struct Drawn {
  std::string text;
  float x, y, width = kAdvance;
};

// Which of the lines survive duplicate line suppression, by their index in the input.
std::vector<std::size_t> surviving(const std::vector<std::vector<Drawn>>& drawn) {
  std::vector<LayoutGlyph> glyphs;
  std::vector<TextLine> lines;
  for (const auto& line : drawn) {
    TextLine l;
    l.first = glyphs.size();
    l.x0 = l.y0 = std::numeric_limits<float>::infinity();
    l.x1 = l.y1 = -std::numeric_limits<float>::infinity();
    for (const Drawn& d : line) {
      LayoutGlyph g;
      g.text = d.text;
      g.bbox = FrameBox{d.x, d.y, d.x + d.width, d.y + kSize};
      l.x0 = std::min(l.x0, d.x);
      l.y0 = std::min(l.y0, d.y);
      l.x1 = std::max(l.x1, d.x + d.width);
      l.y1 = std::max(l.y1, d.y + kSize);
      glyphs.push_back(std::move(g));
    }
    l.end = glyphs.size();
    l.size = kSize;
    lines.push_back(l);
  }
  std::vector<std::uint64_t> firsts;
  for (const TextLine& l : lines) firsts.push_back(l.first);
  std::vector<const LayoutGlyph*> kept;
  for (const auto& g : glyphs) kept.push_back(&g);
  suppress_duplicate_lines(kept, lines);
  std::vector<std::size_t> out;
  for (const TextLine& l : lines)
    out.push_back(
        static_cast<std::size_t>(std::find(firsts.begin(), firsts.end(), l.first) - firsts.begin()));
  return out;
}

std::vector<Drawn> ab_at(float x, float y) { return {{"a", x, y}, {"b", x + 5, y}}; }

TEST(DuplicateLines, ACopyWithinAFifthOfTheHeightIsDroppedAndTheFirstKept) {
  // Glyphs 10 high: the tolerance is 2 units in x and in y, and lines are filed in cells of 2.
  struct Case {
    const char* what;
    std::vector<std::vector<Drawn>> lines;
    std::vector<std::size_t> survivors;
  };
  const std::vector<Drawn> empty_pair = {{"", 0, 0}, {"", 5, 0}};
  const Case cases[] = {
      {"shifted 1.9 right", {ab_at(0, 0), ab_at(1.9f, 0)}, {0}},
      {"shifted 2 right", {ab_at(0, 0), ab_at(2, 0)}, {0, 1}},
      {"shifted 1.9 down", {ab_at(0, 0), ab_at(0, 1.9f)}, {0}},
      {"shifted 2 down", {ab_at(0, 0), ab_at(0, 2)}, {0, 1}},
      {"over a cell edge to the right", {ab_at(1.95f, 0), ab_at(2.05f, 0)}, {0}},
      {"over a cell edge upward", {ab_at(0, 2.05f), ab_at(0, 1.95f)}, {0}},
      {"one glyph", {{{"a", 0, 0}}, {{"a", 0, 0}}}, {0, 1}},
      {"the same text split into other glyphs",
       {{{"ab", 0, 0, 10}, {"c", 10, 0}}, {{"a", 0, 0}, {"b", 5, 0}, {"c", 10, 0}}},
       {0, 1}},
      {"the same count split otherwise",
       {{{"ab", 0, 0, 10}, {"c", 10, 0}}, {{"a", 0, 0}, {"bc", 5, 0, 10}}},
       {0, 1}},
      {"one glyph of the copy moved", {ab_at(0, 0), {{"a", 0, 0}, {"b", 8, 0}}}, {0, 1}},
      {"glyphs without text", {empty_pair, empty_pair}, {0}},
      {"a line between original and copy", {ab_at(0, 0), ab_at(0, 40), ab_at(0.5f, 0)}, {0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(surviving(c.lines), c.survivors) << c.what;
}

TEST(DuplicateLines, ThirtyTwoLinesAreComparedAtMost) {
  // Lines with the same texts and first glyph, told apart by their second glyph, stand between a
  // line and its copy; the copy is compared with the newest first, 32 lines in all.
  for (const std::size_t between : {31u, 32u}) {
    std::vector<std::vector<Drawn>> lines = {ab_at(0, 0)};
    for (std::size_t k = 1; k <= between; ++k)
      lines.push_back({{"a", 0, 0}, {"b", 5 + 3 * static_cast<float>(k), 0}});
    lines.push_back(ab_at(0, 0));
    const auto left = surviving(lines);
    EXPECT_EQ(left.size(), between == 31 ? between + 1 : between + 2) << between << " lines between";
  }
}

// ---- word spaces

std::string read_row(const std::vector<Drawn>& row) {
  std::vector<LayoutGlyph> glyphs;
  for (const Drawn& d : row) {
    LayoutGlyph g;
    g.text = d.text;
    g.bbox = FrameBox{d.x, 0, d.x + d.width, kSize};
    glyphs.push_back(std::move(g));
  }
  return read(glyphs);
}

// Glyphs 5 wide, one after another with the given gaps before each (the first gap is ignored).
std::vector<Drawn> spaced(const std::vector<std::pair<std::string, float>>& glyphs) {
  std::vector<Drawn> out;
  float x = 0;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    if (i > 0) x += kAdvance + glyphs[i].second;
    out.push_back({glyphs[i].first, x, 0});
  }
  return out;
}

std::vector<std::pair<std::string, float>> run_of(const std::string& glyph, std::size_t n, float gap) {
  return std::vector<std::pair<std::string, float>>(n, {glyph, gap});
}

std::vector<std::pair<std::string, float>> operator+(std::vector<std::pair<std::string, float>> a,
                                                     const std::vector<std::pair<std::string, float>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// "abc", a gap of 8, twelve copies of a glyph 4 apart, a gap of 8 and "7".
std::vector<std::pair<std::string, float>> spaced_leader(const std::string& glyph) {
  auto leader = run_of(glyph, 12, 4);
  leader.front().second = 8;
  return run_of("a", 1, 0) + run_of("b", 1, 0) + run_of("c", 1, 0) + leader + run_of("7", 1, 8);
}

TEST(WordSpaces, TheExceptionsForCjkMarksAndLeaders) {
  // Three glyphs set tight and a fourth after a gap: the usual gap of the line is 0, so any gap
  // over 1.5 units (0.15 sizes) is a word space unless an exception holds.
  const std::string han = "\xE6\xBC\xA2", zi = "\xE5\xAD\x97", ka = "\xE0\xA4\x95";
  const std::string vowel_u = "\xE0\xA5\x81", acute = "\xCC\x81";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, float>> glyphs;
    std::string expected;
  };
  const Case cases[] = {
      {"CJK 0.4 sizes apart", {{han, 0}, {zi, 0}, {han, 0}, {zi, 4}}, han + zi + han + zi + "\n"},
      {"CJK 0.6 sizes apart", {{han, 0}, {zi, 0}, {han, 0}, {zi, 6}}, han + zi + han + " " + zi + "\n"},
      {"CJK then Latin 0.4 sizes apart", {{han, 0}, {zi, 0}, {han, 0}, {"a", 4}}, han + zi + han + " a\n"},
      {"Latin 0.4 sizes apart", {{"a", 0}, {"b", 0}, {"c", 0}, {"a", 4}}, "abc a\n"},
      {"a Devanagari mark 0.4 sizes off",
       {{ka, 0}, {ka, 0}, {ka, 0}, {vowel_u, 4}},
       ka + ka + ka + vowel_u + "\n"},
      {"a Devanagari mark 0.7 sizes off",
       {{ka, 0}, {ka, 0}, {ka, 0}, {vowel_u, 7}},
       ka + ka + ka + " " + vowel_u + "\n"},
      {"a combining acute 0.4 sizes off", {{"a", 0}, {"b", 0}, {"c", 0}, {acute, 4}}, "abc" + acute + "\n"},
      {"a leader of twelve dots", spaced_leader("."), "abc . . . . . . . . . . . . 7\n"},
      {"a leader of twelve letters", spaced_leader("x"), "abc xxxxxxxxxxxx 7\n"},
      {"four dots",
       [] {
         auto dots = run_of(".", 4, 4);
         dots.front().second = 8;
         return run_of("a", 1, 0) + run_of("b", 1, 0) + run_of("c", 1, 0) + dots + run_of("7", 1, 8);
       }(),
       "abc .... 7\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_row(spaced(c.glyphs)), c.expected) << c.what;
}
TEST(WordSpaces, AOneLineBlockOnALabelsBaselineContinuesTheLabelsLine) {
  // "Name:" ends at 25; the value stands on its baseline (or not) some distance to its right. A
  // label shorter than eight sizes is continued even by a block of several lines.
  struct Case {
    const char* what;
    std::vector<Placed> lines;
    std::string expected;
  };
  const Case cases[] = {
      {"three sizes right", {{"Name:", 0, 100}, {"Alice", 55, 100}}, "Name: Alice\n"},
      {"nine sizes right", {{"Name:", 0, 100}, {"Alice", 115, 100}}, "Name:\nAlice\n"},
      {"a third of a size lower", {{"Name:", 0, 100}, {"Alice", 55, 103}}, "Name:\nAlice\n"},
      {"a value of two lines",
       {{"Name:", 0, 100}, {"Alice", 55, 100}, {"Smith", 55, 112}},
       "Name: Alice\nSmith\n"},
      {"a long label",
       {{"Name of the applicant:", 0, 100}, {"Alice", 140, 100}},
       "Name of the applicant: Alice\n"},
      {"a long label and a value of two lines",
       {{"Name of the applicant:", 0, 100}, {"Alice", 140, 100}, {"Smith", 140, 112}},
       "Name of the applicant:\nAlice\nSmith\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_lines(c.lines), c.expected) << c.what;
}

TEST(PageLineNumbers, AppendedLinesAreNumberedOnFromThePageAndStopAtTheLargestNumber) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::vector<std::uint32_t> before;
    std::vector<std::uint32_t> appended;
  };
  const Case cases[] = {{{}, {0, 1}}, {{4}, {5, 6}}, {{kMax - 1}, {kMax, kMax}}, {{kMax}, {kMax, kMax}}};
  for (const Case& c : cases) {
    std::vector<std::optional<PageGlyph>> table(2, PageGlyph{});
    PageText out;
    out.line_numbers = c.before;
    out.glyphs.resize(c.before.size());
    out.space_before.resize(c.before.size());
    append_group_order(table, out, {0, 1}, {0, 1}, {0, 1});
    const std::vector<std::uint32_t> appended(
        out.line_numbers.begin() + static_cast<std::ptrdiff_t>(c.before.size()), out.line_numbers.end());
    EXPECT_EQ(appended, c.appended) << (c.before.empty() ? 0 : c.before.back());
  }
}
}  // namespace
}  // namespace tarvel::render
