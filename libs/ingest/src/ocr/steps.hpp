#pragma once
// The pure steps of the OCR engine, between the page image and the two networks: preparing the
// detector's input, turning its probability map into text boxes, putting the boxes in reading
// order, preparing the recogniser's input, and reading characters off its output by greedy
// CTC decoding. None of them touches ONNX Runtime, so each is tested on its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilo::ingest::ocr {

// A box in whole pixels; right and bottom are exclusive.
struct PixelBox {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  friend bool operator==(const PixelBox&, const PixelBox&) = default;
};

// A borrowed 8-bit RGBA image, rows top to bottom, 4 × width bytes each.
struct RgbaView {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// --- Detection ---------------------------------------------------------------------------

struct DetectionSettings {
  // The detector sees the page scaled down so that its longer side is at most this many pixels.
  int max_side = 1600;
  // A map pixel above this probability is text.
  float pixel_threshold = 0.3f;
  // A region whose mean probability over its box is below this is dropped.
  float box_threshold = 0.6f;
  // How far a region's box is grown back to the whole text: area × ratio / perimeter.
  float unclip_ratio = 1.5f;
  // Regions thinner than this (map pixels) are noise.
  int min_size = 3;
  // At most this many boxes from one page, the largest kept.
  std::size_t max_boxes = 1000;
};

// The detector's input: the page scaled so that both sides are multiples of 32, as planar
// BGR floats normalised by the ImageNet mean and deviation the detector was trained with.
struct DetectionInput {
  std::vector<float> planes;  // 3 × height × width
  int width = 0;
  int height = 0;
  float scale_x = 1;  // map pixels per image pixel
  float scale_y = 1;
};
DetectionInput prepare_detection(RgbaView image, const DetectionSettings& settings);

// One piece of text found by the detector, in image pixels: the box of its text pixels as the
// map shows them (shrunk, as the detector was trained to mark text), and that box grown back
// to the whole text.
struct TextBox {
  PixelBox core;
  PixelBox box;
  friend bool operator==(const TextBox&, const TextBox&) = default;
};

// Text boxes from the detector's probability map (map_width × map_height values), in no
// particular order. Each connected region of text pixels gives one box, grown by the unclip
// distance and scaled back to the image; weak and tiny regions are dropped.
std::vector<TextBox> boxes_from_map(std::span<const float> map, int map_width, int map_height, float scale_x,
                                    float scale_y, int image_width, int image_height,
                                    const DetectionSettings& settings);

// Each box's core cut back to the columns that hold ink, and boxes cut at the page's gutters.
// Gutters are stretches of the page, seen from top to bottom, that hold ink on few rows with
// much ink on both sides: the space between two columns (a title across it inks a few rows). The detector
// sometimes joins a line of each column into one box across a narrow gutter; such a box is cut where its text
// is blank across the gutter. Lines whose text runs over the gutter (a title across both
// columns) stay whole.
std::vector<TextBox> split_at_gutters(RgbaView image, std::vector<TextBox> boxes);

// --- Reading order -----------------------------------------------------------------------

// The page's gutters: stretches of columns, at least 8 pixels wide, that fewer than a quarter
// as many box cores cover as the most covered column does, with well-covered columns on both
// sides, each at least a tenth of the page wide. `width` is the page's.
std::vector<std::pair<int, int>> page_gutters(std::span<const PixelBox> cores, int width);

// The stretches of at least 8 columns whose cover is at most `low`, with at least `min_side`
// columns of a cover of at least `high` on each side: a gutter has columns of text beside it,
// not a narrow run of list labels.
std::vector<std::pair<int, int>> low_runs(std::span<const int> cover, int low, int high, int min_side);

// The order in which to read the boxes (their cores, whose gaps are wider): columns one after
// the other, each top to bottom, the pieces of a row left to right.
std::vector<std::size_t> reading_order(std::span<const PixelBox> boxes);

// --- Recognition -------------------------------------------------------------------------

inline constexpr int kLineHeight = 48;
// The recogniser always sees at least this width; narrower lines are padded.
inline constexpr int kMinLineWidth = 320;
// Longer lines are squeezed to this width, which bounds the recogniser's input and output.
inline constexpr int kMaxLineWidth = 3200;

// The width a box takes once scaled to the recogniser's height.
int line_width(const PixelBox& box);

// Writes one box of the image into `out`, one batch item of the recogniser's input (planar
// BGR, 3 × kLineHeight × batch_width floats), scaled to kLineHeight rows and `width` columns
// and normalised to -1..1; columns past `width` keep what `out` held (the padding).
void prepare_line(RgbaView image, const PixelBox& box, int width, int batch_width, float* out);

// One character read off the recogniser's output: its text and the output steps it spans.
struct DecodedChar {
  std::string text;
  int first_step = 0;
  int last_step = 0;
  float confidence = 0;
};

// Greedy CTC decoding of one line: the most likely class at each of `steps` steps (rows of
// `classes` probabilities), repeats merged, class 0 (blank) dropped. Class k in 1..characters
// is characters[k - 1]; the class after the last character is a space.
std::vector<DecodedChar> ctc_greedy(std::span<const float> probabilities, int steps, int classes,
                                    std::span<const std::string_view> characters);

// The middles of the word spaces of a line: the blank runs, across the rows of the line's
// core, at least half the core's height wide, between its first and last ink.
std::vector<int> word_spaces(RgbaView image, const PixelBox& core);

// Puts a space between two decoded characters wherever a word space of the image lies between
// their middles and the recogniser put none (it drops many spaces of tightly set lines).
// `middle` gives a character's middle in image pixels.
void add_word_spaces(std::vector<DecodedChar>& chars, std::span<const int> spaces,
                     const std::function<double(const DecodedChar&)>& middle);

// The recognition model's character list, one character a line.
std::span<const std::string_view> recognition_characters();

}  // namespace quilo::ingest::ocr
