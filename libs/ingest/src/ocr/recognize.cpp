// The recogniser's side of the engine: one text box scaled to the line height it reads, and
// the characters read off its per-step class probabilities.

#include <algorithm>
#include <cmath>
#include <functional>

#include "steps.hpp"

namespace quilo::ingest::ocr {

int line_width(const PixelBox& box) {
  if (box.width() <= 0 || box.height() <= 0) return 1;
  const double w = std::ceil(static_cast<double>(kLineHeight) * box.width() / box.height());
  return static_cast<int>(std::clamp(w, 1.0, static_cast<double>(kMaxLineWidth)));
}

void prepare_line(RgbaView image, const PixelBox& box, int width, int batch_width, float* out) {
  const std::size_t plane = static_cast<std::size_t>(kLineHeight) * batch_width;
  const float step_x = static_cast<float>(box.width()) / static_cast<float>(width);
  const float step_y = static_cast<float>(box.height()) / static_cast<float>(kLineHeight);
  const int max_x = box.right - 1, max_y = box.bottom - 1;
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  for (int y = 0; y < kLineHeight; ++y) {
    const float sy = std::clamp(box.top + (y + 0.5f) * step_y - 0.5f, static_cast<float>(box.top),
                                static_cast<float>(max_y));
    const int y0 = static_cast<int>(sy);
    const int y1 = std::min(y0 + 1, max_y);
    const float fy = sy - static_cast<float>(y0);
    const std::uint8_t* row0 = image.pixels + static_cast<std::size_t>(y0) * row_bytes;
    const std::uint8_t* row1 = image.pixels + static_cast<std::size_t>(y1) * row_bytes;
    for (int x = 0; x < width; ++x) {
      const float sx = std::clamp(box.left + (x + 0.5f) * step_x - 0.5f, static_cast<float>(box.left),
                                  static_cast<float>(max_x));
      const int x0 = static_cast<int>(sx);
      const int x1 = std::min(x0 + 1, max_x);
      const float fx = sx - static_cast<float>(x0);
      const std::uint8_t* p[4] = {row0 + x0 * 4, row0 + x1 * 4, row1 + x0 * 4, row1 + x1 * 4};
      const float wt[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
      for (int ch = 0; ch < 3; ++ch) {
        // Blue, green, red from the RGBA bytes, each laid over white.
        const int from = 2 - ch;
        float v = 0;
        for (int k = 0; k < 4; ++k) {
          const float a = p[k][3] / 255.0f;
          v += wt[k] * (p[k][from] * a + 255.0f * (1 - a));
        }
        out[ch * plane + static_cast<std::size_t>(y) * batch_width + x] = v / 127.5f - 1.0f;
      }
    }
  }
}

std::vector<DecodedChar> ctc_greedy(std::span<const float> probabilities, int steps, int classes,
                                    std::span<const std::string_view> characters) {
  std::vector<DecodedChar> out;
  if (steps <= 0 || classes <= 0 ||
      probabilities.size() < static_cast<std::size_t>(steps) * static_cast<std::size_t>(classes))
    return out;
  const int space = static_cast<int>(characters.size()) + 1;
  int previous = 0;
  for (int t = 0; t < steps; ++t) {
    const float* row = probabilities.data() + static_cast<std::size_t>(t) * classes;
    const int best = static_cast<int>(std::max_element(row, row + classes) - row);
    if (best != 0 && best == previous) {
      out.back().last_step = t;
      continue;
    }
    previous = best;
    if (best == 0 || best > space) {
      // A class past the character list reads as nothing, like the blank.
      previous = 0;
      continue;
    }
    DecodedChar c;
    c.text = best == space ? std::string(" ") : std::string(characters[best - 1]);
    c.first_step = c.last_step = t;
    c.confidence = row[best];
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<int> word_spaces(RgbaView image, const PixelBox& core) {
  std::vector<int> out;
  if (core.width() <= 0 || core.height() <= 0) return out;
  const int min_run = std::max(3, (core.height() * 7 + 9) / 10);
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  const auto inked = [&](int x) {
    for (int y = core.top; y < core.bottom; ++y) {
      const std::uint8_t* p =
          image.pixels + static_cast<std::size_t>(y) * row_bytes + static_cast<std::size_t>(x) * 4;
      const float a = p[3] / 255.0f;
      if ((0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2]) * a + 255.0f * (1 - a) < 128.0f) return true;
    }
    return false;
  };
  int last_ink = -1;
  for (int x = core.left; x < core.right; ++x) {
    if (!inked(x)) continue;
    if (last_ink >= 0 && x - last_ink - 1 >= min_run) out.push_back((last_ink + 1 + x) / 2);
    last_ink = x;
  }
  return out;
}

void add_word_spaces(std::vector<DecodedChar>& chars, std::span<const int> spaces,
                     const std::function<double(const DecodedChar&)>& middle) {
  if (chars.size() < 2 || spaces.empty()) return;
  std::vector<DecodedChar> out;
  out.reserve(chars.size() + spaces.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    out.push_back(chars[i]);
    if (i + 1 == chars.size()) break;
    const double here = middle(chars[i]), there = middle(chars[i + 1]);
    bool gap = false;
    while (next < spaces.size() && spaces[next] < there) {
      if (spaces[next] > here) gap = true;
      ++next;
    }
    if (gap && chars[i].text != " " && chars[i + 1].text != " ") {
      DecodedChar space;
      space.text = " ";
      space.first_step = chars[i].last_step;
      space.last_step = chars[i + 1].first_step;
      space.confidence = chars[i].confidence;
      out.push_back(std::move(space));
    }
  }
  chars = std::move(out);
}

}  // namespace quilo::ingest::ocr
