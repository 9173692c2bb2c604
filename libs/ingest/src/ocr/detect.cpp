// The detector's side of the engine: the scaled, normalised page it reads, and the boxes made
// from the probability map it returns (differentiable binarisation: every pixel is scored as
// text or not, and each connected region of text pixels is one piece of text, shrunk during
// training and so grown back here).

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <span>

#include "steps.hpp"

namespace quilo::ingest::ocr {

namespace {

constexpr int kStride = 32;
// ImageNet's channel means and deviations, in the blue, green, red order the detector reads.
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kDeviation[3] = {0.229f, 0.224f, 0.225f};

int round_to_stride(double side) {
  const int n = static_cast<int>(std::lround(side / kStride));
  return std::max(1, n) * kStride;
}

// A pixel's colour laid over white, as blue, green, red.
struct Bgr {
  float b, g, r;
};
inline Bgr over_white(const std::uint8_t* p) {
  const float a = static_cast<float>(p[3]) / 255.0f;
  const float white = 255.0f * (1.0f - a);
  return {p[2] * a + white, p[1] * a + white, p[0] * a + white};
}

}  // namespace

DetectionInput prepare_detection(RgbaView image, const DetectionSettings& settings) {
  DetectionInput in;
  const double longer = std::max(image.width, image.height);
  const double scale = longer > settings.max_side ? settings.max_side / longer : 1.0;
  in.width = round_to_stride(image.width * scale);
  in.height = round_to_stride(image.height * scale);
  in.scale_x = static_cast<float>(in.width) / static_cast<float>(image.width);
  in.scale_y = static_cast<float>(in.height) / static_cast<float>(image.height);
  const std::size_t plane = static_cast<std::size_t>(in.width) * in.height;
  in.planes.assign(3 * plane, 0.0f);
  const int max_x = static_cast<int>(image.width) - 1;
  const int max_y = static_cast<int>(image.height) - 1;
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  // Bilinear sampling at pixel centres.
  for (int y = 0; y < in.height; ++y) {
    const float sy =
        std::clamp((static_cast<float>(y) + 0.5f) / in.scale_y - 0.5f, 0.0f, static_cast<float>(max_y));
    const int y0 = static_cast<int>(sy);
    const int y1 = std::min(y0 + 1, max_y);
    const float fy = sy - static_cast<float>(y0);
    const std::uint8_t* row0 = image.pixels + static_cast<std::size_t>(y0) * row_bytes;
    const std::uint8_t* row1 = image.pixels + static_cast<std::size_t>(y1) * row_bytes;
    for (int x = 0; x < in.width; ++x) {
      const float sx =
          std::clamp((static_cast<float>(x) + 0.5f) / in.scale_x - 0.5f, 0.0f, static_cast<float>(max_x));
      const int x0 = static_cast<int>(sx);
      const int x1 = std::min(x0 + 1, max_x);
      const float fx = sx - static_cast<float>(x0);
      const Bgr a = over_white(row0 + x0 * 4), b = over_white(row0 + x1 * 4);
      const Bgr c = over_white(row1 + x0 * 4), d = over_white(row1 + x1 * 4);
      const auto mix = [&](float pa, float pb, float pc, float pd) {
        return (pa * (1 - fx) + pb * fx) * (1 - fy) + (pc * (1 - fx) + pd * fx) * fy;
      };
      const float v[3] = {mix(a.b, b.b, c.b, d.b), mix(a.g, b.g, c.g, d.g), mix(a.r, b.r, c.r, d.r)};
      const std::size_t at = static_cast<std::size_t>(y) * in.width + x;
      for (int ch = 0; ch < 3; ++ch)
        in.planes[ch * plane + at] = (v[ch] / 255.0f - kMean[ch]) / kDeviation[ch];
    }
  }
  return in;
}

std::vector<TextBox> boxes_from_map(std::span<const float> map, int map_width, int map_height, float scale_x,
                                    float scale_y, int image_width, int image_height,
                                    const DetectionSettings& settings) {
  std::vector<TextBox> boxes;
  if (map_width <= 0 || map_height <= 0) return boxes;
  const std::size_t w = static_cast<std::size_t>(map_width), h = static_cast<std::size_t>(map_height);
  if (map.size() < w * h) return boxes;

  // Sums of the map over every rectangle from the origin, for each region's mean score.
  std::vector<double> integral((w + 1) * (h + 1), 0.0);
  for (std::size_t y = 0; y < h; ++y) {
    double row = 0;
    for (std::size_t x = 0; x < w; ++x) {
      row += map[y * w + x];
      integral[(y + 1) * (w + 1) + x + 1] = integral[y * (w + 1) + x + 1] + row;
    }
  }
  const auto mean_over = [&](const PixelBox& b) {
    const auto at = [&](int x, int y) { return integral[static_cast<std::size_t>(y) * (w + 1) + x]; };
    const double sum = at(b.right, b.bottom) - at(b.left, b.bottom) - at(b.right, b.top) + at(b.left, b.top);
    return sum / (static_cast<double>(b.width()) * b.height());
  };

  // Connected regions of text pixels (four neighbours), each reduced to its bounding box.
  struct Region {
    PixelBox box;
    std::size_t pixels = 0;
  };
  std::vector<Region> regions;
  std::vector<std::uint8_t> seen(w * h, 0);
  std::vector<std::size_t> stack;
  for (std::size_t start = 0; start < w * h; ++start) {
    if (seen[start] || !(map[start] > settings.pixel_threshold)) continue;
    seen[start] = 1;
    stack.assign(1, start);
    Region r;
    r.box = {map_width, map_height, 0, 0};
    while (!stack.empty()) {
      const std::size_t at = stack.back();
      stack.pop_back();
      const int x = static_cast<int>(at % w), y = static_cast<int>(at / w);
      r.box.left = std::min(r.box.left, x);
      r.box.top = std::min(r.box.top, y);
      r.box.right = std::max(r.box.right, x + 1);
      r.box.bottom = std::max(r.box.bottom, y + 1);
      ++r.pixels;
      const auto visit = [&](std::size_t next) {
        if (!seen[next] && map[next] > settings.pixel_threshold) {
          seen[next] = 1;
          stack.push_back(next);
        }
      };
      if (x > 0) visit(at - 1);
      if (x + 1 < map_width) visit(at + 1);
      if (y > 0) visit(at - w);
      if (y + 1 < map_height) visit(at + w);
    }
    if (std::min(r.box.width(), r.box.height()) < settings.min_size) continue;
    regions.push_back(r);
  }
  if (regions.size() > settings.max_boxes) {
    std::stable_sort(regions.begin(), regions.end(),
                     [](const Region& a, const Region& b) { return a.pixels > b.pixels; });
    regions.resize(settings.max_boxes);
  }

  for (const Region& r : regions) {
    if (mean_over(r.box) < settings.box_threshold) continue;
    const double bw = r.box.width(), bh = r.box.height();
    const double grow = bw * bh * settings.unclip_ratio / (2.0 * (bw + bh));
    if (std::min(bw, bh) + 2 * grow < settings.min_size + 2) continue;
    const auto to_image = [&](double left, double top, double right, double bottom) {
      PixelBox out;
      out.left = std::clamp(static_cast<int>(std::floor(left / scale_x)), 0, image_width);
      out.top = std::clamp(static_cast<int>(std::floor(top / scale_y)), 0, image_height);
      out.right = std::clamp(static_cast<int>(std::ceil(right / scale_x)), 0, image_width);
      out.bottom = std::clamp(static_cast<int>(std::ceil(bottom / scale_y)), 0, image_height);
      return out;
    };
    const PixelBox box =
        to_image(r.box.left - grow, r.box.top - grow, r.box.right + grow, r.box.bottom + grow);
    const PixelBox core = to_image(r.box.left, r.box.top, r.box.right, r.box.bottom);
    if (box.width() <= 0 || box.height() <= 0 || core.width() <= 0 || core.height() <= 0) continue;
    boxes.push_back({core, box});
  }
  return boxes;
}

std::vector<TextBox> split_at_gutters(RgbaView image, std::vector<TextBox> boxes) {
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  // Whether any pixel of column x within the rows of a core is ink (darker than mid grey once
  // laid over white).
  const auto inked = [&](const PixelBox& core, int x) {
    for (int y = core.top; y < core.bottom; ++y) {
      const Bgr c = over_white(image.pixels + static_cast<std::size_t>(y) * row_bytes +
                               static_cast<std::size_t>(x) * 4);
      if (0.299f * c.r + 0.587f * c.g + 0.114f * c.b < 128.0f) return true;
    }
    return false;
  };
  // The detector's regions run a few pixels past their text, sometimes up to the next column's:
  // each core is first cut back to its ink, the box keeping its margins around it.
  for (TextBox& b : boxes) {
    int left = b.core.left, right = b.core.right;
    while (left < right && !inked(b.core, left)) ++left;
    while (right > left && !inked(b.core, right - 1)) --right;
    if (left >= right) continue;
    b.box.left = std::max(b.box.left, left - (b.core.left - b.box.left));
    b.box.right = std::min(b.box.right, right + (b.box.right - b.core.right));
    b.core.left = left;
    b.core.right = right;
  }
  // Rows holding ink in each column (every other row is looked at), and the stretches where
  // few rows do.
  std::vector<int> inked_rows(image.width, 0);
  for (std::uint32_t y = 0; y < image.height; y += 2) {
    const std::uint8_t* row = image.pixels + static_cast<std::size_t>(y) * row_bytes;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const Bgr c = over_white(row + static_cast<std::size_t>(x) * 4);
      if (0.299f * c.r + 0.587f * c.g + 0.114f * c.b < 128.0f) ++inked_rows[x];
    }
  }
  // A column of text: the upper quartile of the columns that hold any ink (a single inked
  // column, such as a rule or a row of list brackets, would set the bar too high).
  std::vector<int> some;
  for (int c : inked_rows)
    if (c > 0) some.push_back(c);
  if (some.empty()) return boxes;
  const auto quartile = some.begin() + static_cast<std::ptrdiff_t>(some.size() * 3 / 4);
  std::nth_element(some.begin(), quartile, some.end());
  const int typical = *quartile;
  // The gutters the ink shows, and those the boxes show (where a title across the columns
  // inks the gutter): of each, the widest and those nearly as wide, since the space between
  // list labels and their text is a narrower gap of the same kind.
  std::vector<PixelBox> cores;
  cores.reserve(boxes.size());
  for (const auto& b : boxes) cores.push_back(b.core);
  std::vector<std::pair<int, int>> gutters;
  for (auto found :
       {typical >= 8 ? low_runs(inked_rows, typical / 8, typical / 2, static_cast<int>(image.width) / 10)
                     : std::vector<std::pair<int, int>>{},
        page_gutters(cores, static_cast<int>(image.width))}) {
    int widest = 0;
    for (const auto& [a, b] : found) widest = std::max(widest, b - a);
    for (const auto& g : found)
      if (4 * (g.second - g.first) >= 3 * widest) gutters.push_back(g);
  }
  if (gutters.empty()) return boxes;
  std::vector<TextBox> out;
  out.reserve(boxes.size());
  for (const TextBox& box : boxes) {
    const PixelBox& core = box.core;
    const auto blank = [&](int x) { return !inked(core, x); };
    std::optional<std::pair<int, int>> cut;  // the blank run to cut at
    for (const auto& [g0, g1] : gutters) {
      if (core.left >= g0 || core.right <= g1) continue;
      // The blank run that holds the gutter's middle, if the text is blank there.
      const int middle = g0 + (g1 - g0) / 2;
      if (!blank(middle)) continue;
      int lo = middle, hi = middle + 1;
      while (lo > core.left && blank(lo - 1)) --lo;
      while (hi < core.right && blank(hi)) ++hi;
      if (hi - lo >= std::max(6, core.height() / 2) && lo > core.left && hi < core.right) {
        cut = std::make_pair(lo, hi);
        break;
      }
    }
    if (!cut) {
      out.push_back(box);
      continue;
    }
    const int margin_left = core.left - box.box.left, margin_right = box.box.right - core.right;
    TextBox left = box, right = box;
    left.core.right = cut->first;
    left.box.right = std::min(box.box.right, cut->first + margin_right);
    right.core.left = cut->second;
    right.box.left = std::max(box.box.left, cut->second - margin_left);
    out.push_back(left);
    out.push_back(right);
  }
  return out;
}

}  // namespace quilo::ingest::ocr
