// The OCR engine's steps between the page and the networks, on made-up maps and scores.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "steps.hpp"

namespace quilo::ingest::ocr {
namespace {

using ::testing::ElementsAre;

// A probability map of `w` × `h` with `value` inside each box.
std::vector<float> map_with(int w, int h, std::initializer_list<std::pair<PixelBox, float>> regions) {
  std::vector<float> map(static_cast<std::size_t>(w) * h, 0.0f);
  for (const auto& [b, value] : regions)
    for (int y = b.top; y < b.bottom; ++y)
      for (int x = b.left; x < b.right; ++x) map[static_cast<std::size_t>(y) * w + x] = value;
  return map;
}

TEST(OcrDetection, EachStrongRegionBecomesOneGrownBox) {
  // A 20 × 4 region grows by 20 × 4 × 1.5 / 48 = 2.5 map pixels on every side, a 30 × 4 one
  // by 2.65; the map is half the image's size, and the grown box takes in every pixel it
  // touches.
  const auto map = map_with(64, 32, {{{10, 5, 30, 9}, 0.9f}, {{10, 20, 40, 24}, 0.8f}});
  DetectionSettings s;
  auto boxes = boxes_from_map(map, 64, 32, 0.5f, 0.5f, 128, 64, s);
  EXPECT_THAT(boxes, ElementsAre(TextBox{{20, 10, 60, 18}, {15, 5, 65, 23}},
                                 TextBox{{20, 40, 80, 48}, {14, 34, 86, 54}}));
}

TEST(OcrDetection, WeakThinAndSurplusRegionsAreDropped) {
  DetectionSettings s;
  // Text pixels (above 0.3) whose box averages under 0.6; a region two pixels high.
  auto weak = map_with(64, 32, {{{10, 5, 30, 9}, 0.5f}, {{10, 20, 40, 22}, 0.9f}});
  EXPECT_TRUE(boxes_from_map(weak, 64, 32, 1, 1, 64, 32, s).empty());
  // With room for one box, the larger region is kept.
  s.max_boxes = 1;
  auto two = map_with(64, 32, {{{2, 2, 10, 8}, 0.9f}, {{20, 10, 60, 20}, 0.9f}});
  auto boxes = boxes_from_map(two, 64, 32, 1, 1, 64, 32, s);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].core, (PixelBox{20, 10, 60, 20}));
  // Growing never leaves the image.
  auto edge = map_with(16, 16, {{{0, 0, 16, 6}, 0.9f}});
  EXPECT_THAT(boxes_from_map(edge, 16, 16, 1, 1, 16, 16, DetectionSettings{}),
              ElementsAre(TextBox{{0, 0, 16, 6}, {0, 0, 16, 10}}));
}

TEST(OcrDetection, TheInputIsScaledToMultiplesOf32WithinTheLongestSide) {
  std::vector<std::uint8_t> white(1000 * 500 * 4, 255);
  DetectionSettings s;
  s.max_side = 640;
  auto in = prepare_detection({white.data(), 1000, 500}, s);
  EXPECT_EQ(in.width, 640);
  EXPECT_EQ(in.height, 320);
  EXPECT_EQ(in.planes.size(), 3u * 640 * 320);
  // White, normalised per channel (blue first).
  EXPECT_NEAR(in.planes[0], (1.0f - 0.485f) / 0.229f, 1e-4);
  EXPECT_NEAR(in.planes.back(), (1.0f - 0.406f) / 0.225f, 1e-4);
  // A small image is not enlarged beyond the next multiple of 32.
  auto small = prepare_detection({white.data(), 40, 20}, s);
  EXPECT_EQ(small.width, 32);
  EXPECT_EQ(small.height, 32);
}

TEST(OcrDetection, BoxesJoinedAcrossAGutterAreCutThere) {
  // Two columns of text, ink from x 20 to 180 and from 220 to 380, a title inked across
  // both; the detector joined one row of the columns into a single box, and let another row's
  // box run on into the gutter.
  const std::uint32_t w = 400, h = 300;
  std::vector<std::uint8_t> page(w * h * 4, 255);
  const auto ink = [&](int x0, int x1, int y0, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        for (int c = 0; c < 3; ++c) page[(static_cast<std::size_t>(y) * w + x) * 4 + c] = 0;
  };
  std::vector<TextBox> boxes;
  const auto box = [&](int x0, int x1, int y0, int y1) {
    boxes.push_back({{x0, y0, x1, y1}, {x0 - 4, y0 - 4, x1 + 4, y1 + 4}});
  };
  ink(20, 380, 10, 20);
  box(20, 380, 10, 20);  // the title
  for (int row = 0; row < 12; ++row) {
    const int y = 40 + row * 20;
    ink(20, 180, y, y + 10);
    ink(220, 380, y, y + 10);
    if (row == 2) {
      box(20, 380, y, y + 10);
    } else if (row == 4) {
      box(20, 200, y, y + 10);
      box(220, 380, y, y + 10);
    } else {
      box(20, 180, y, y + 10);
      box(220, 380, y, y + 10);
    }
  }
  const auto out = split_at_gutters({page.data(), w, h}, boxes);
  ASSERT_EQ(out.size(), 25u);
  EXPECT_EQ(out[0].core, (PixelBox{20, 10, 380, 20}));
  for (std::size_t i = 1; i < out.size(); ++i) {
    const PixelBox& core = out[i].core;
    EXPECT_TRUE((core.left == 20 && core.right == 180) || (core.left == 220 && core.right == 380))
        << i << ": " << core.left << ".." << core.right;
    // The grown box keeps its margin around the cut core.
    EXPECT_EQ(out[i].box.left, core.left - 4);
    EXPECT_EQ(out[i].box.right, core.right + 4);
  }
}

TEST(OcrReadingOrder, ColumnsAreReadOneAfterTheOther) {
  struct Case {
    std::string_view layout;
    std::vector<PixelBox> boxes;
    std::vector<std::size_t> order;
  };
  const PixelBox title{10, 10, 590, 40};
  const std::vector<Case> cases = {
      {"one column, given bottom up", {{10, 70, 500, 90}, {10, 40, 500, 60}, {10, 10, 500, 30}}, {2, 1, 0}},
      // Columns on one baseline grid: an empty band crosses the page between every two rows.
      {"title and two columns",
       {title, {10, 60, 280, 80}, {320, 60, 590, 80}, {10, 90, 280, 110}, {320, 90, 590, 110}},
       {0, 1, 3, 2, 4}},
      // A heading in the left column where the right one is empty stays in its column.
      {"a band with one column",
       {title,
        {10, 60, 280, 80},
        {320, 60, 590, 80},
        {10, 100, 120, 120},
        {10, 130, 280, 150},
        {320, 130, 590, 150}},
       {0, 1, 3, 4, 2, 5}},
      // A full-width line under the columns ends them.
      {"two columns, then a line across",
       {{10, 10, 280, 30}, {320, 10, 590, 30}, {10, 40, 280, 60}, {320, 40, 590, 60}, {10, 80, 590, 100}},
       {0, 2, 1, 3, 4}},
      // One justified line with a wide space is a row, not two columns.
      {"a row with a wide space",
       {{10, 10, 300, 30}, {340, 10, 590, 30}, {10, 40, 200, 60}, {10, 70, 590, 90}},
       {0, 1, 2, 3}},
      // Once the columns are known, a line running close to the gutter does not end them.
      {"a narrow gap in a known gutter",
       {title,
        {10, 60, 280, 80},
        {320, 60, 590, 80},
        {10, 90, 310, 110},
        {320, 90, 590, 110},
        {10, 120, 280, 140},
        {320, 120, 590, 140}},
       {0, 1, 3, 5, 2, 4, 6}},
      // One row cut in pieces at word gaps, then a line below.
      {"row in pieces",
       {{300, 10, 400, 30}, {10, 12, 120, 30}, {140, 10, 280, 29}, {10, 50, 400, 70}},
       {1, 2, 0, 3}},
      // Overlapping boxes: no band separates them, so they are read by rows.
      {"overlapping", {{50, 12, 300, 40}, {10, 10, 100, 38}, {20, 35, 200, 60}}, {1, 0, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(reading_order(c.boxes), c.order) << c.layout;
  EXPECT_TRUE(reading_order({}).empty());
}

TEST(OcrRecognition, GreedyDecodingMergesRepeatsAndDropsBlanks) {
  const std::vector<std::string_view> chars = {"a", "l", "o"};
  // Classes: 0 blank, 1 a, 2 l, 3 o, 4 space; a sixth class past the list reads as nothing.
  const int classes = 6;
  const auto steps = [&](std::initializer_list<int> best) {
    std::vector<float> p;
    for (int b : best) {
      std::vector<float> row(classes, 0.01f);
      row[b] = 0.9f;
      p.insert(p.end(), row.begin(), row.end());
    }
    return p;
  };
  const auto decode = [&](std::initializer_list<int> best) {
    std::string s;
    for (const auto& c : ctc_greedy(steps(best), static_cast<int>(best.size()), classes, chars)) s += c.text;
    return s;
  };
  EXPECT_EQ(decode({1, 1, 2, 2, 0, 2, 3}), "allo");
  EXPECT_EQ(decode({0, 1, 4, 4, 3, 0}), "a o");
  EXPECT_EQ(decode({5, 1, 5, 1}), "aa");
  EXPECT_EQ(decode({0, 0}), "");
  // Each character spans the steps of its run.
  auto spans = ctc_greedy(steps({0, 2, 2, 2, 0, 3}), 6, classes, chars);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].first_step, 1);
  EXPECT_EQ(spans[0].last_step, 3);
  EXPECT_EQ(spans[1].first_step, 5);
  // Too few scores for the steps claimed: nothing.
  EXPECT_TRUE(ctc_greedy(std::vector<float>(5, 0.0f), 2, classes, chars).empty());
}

TEST(OcrRecognition, WordSpacesComeFromTheImage) {
  // Two words of 8-pixel letters, 2 pixels apart within a word and 14 between the words, on
  // a core 10 pixels high (a space must be 7 pixels wide).
  const std::uint32_t w = 120, h = 20;
  std::vector<std::uint8_t> line(w * h * 4, 255);
  const auto letter = [&](int x0) {
    for (int y = 5; y < 15; ++y)
      for (int x = x0; x < x0 + 8; ++x)
        for (int c = 0; c < 3; ++c) line[(static_cast<std::size_t>(y) * w + x) * 4 + c] = 0;
  };
  for (int x : {10, 20, 30, 52, 62}) letter(x);
  const PixelBox core{5, 5, 115, 15};
  const auto spaces = word_spaces({line.data(), w, h}, core);
  EXPECT_THAT(spaces, ElementsAre(45));

  // Letters whose middles lie either side of the space get one between them, unless the
  // recogniser gave one already.
  const auto decoded = [](std::initializer_list<std::pair<std::string, int>> letters) {
    std::vector<DecodedChar> out;
    for (const auto& [text, middle] : letters) out.push_back({text, middle, middle, 0.9f});
    return out;
  };
  const auto middle = [](const DecodedChar& c) { return static_cast<double>(c.first_step); };
  const auto joined = [](const std::vector<DecodedChar>& chars) {
    std::string s;
    for (const auto& c : chars) s += c.text;
    return s;
  };
  auto chars = decoded({{"a", 14}, {"b", 24}, {"c", 34}, {"d", 56}, {"e", 66}});
  add_word_spaces(chars, spaces, middle);
  EXPECT_EQ(joined(chars), "abc de");
  auto spaced = decoded({{"a", 14}, {"b", 24}, {"c", 34}, {" ", 44}, {"d", 56}});
  add_word_spaces(spaced, spaces, middle);
  EXPECT_EQ(joined(spaced), "abc d");
  auto apart = decoded({{"a", 14}, {"b", 24}});
  add_word_spaces(apart, spaces, middle);
  EXPECT_EQ(joined(apart), "ab");
}

TEST(OcrRecognition, LineWidthKeepsTheAspectWithinBounds) {
  EXPECT_EQ(line_width({0, 0, 100, 24}), 200);
  EXPECT_EQ(line_width({0, 0, 100000, 10}), kMaxLineWidth);
  EXPECT_EQ(line_width({0, 0, 1, 1000}), 1);
  EXPECT_EQ(line_width({5, 5, 5, 5}), 1);
}

TEST(OcrRecognition, TheCharacterListMatchesTheModelsClasses) {
  // The recognition model scores 6625 classes: the blank, these characters and the space.
  const auto chars = recognition_characters();
  EXPECT_EQ(chars.size() + 2, 6625u);
  EXPECT_EQ(chars[0], "'");
  for (std::string_view c : chars) EXPECT_FALSE(c.empty());
}

}  // namespace
}  // namespace quilo::ingest::ocr
