#pragma once
// What the steps of the reading order share. All arithmetic is single precision; comparisons
// with NaN are false, running minima and maxima skip NaN, and float sort keys use the IEEE-754
// total order, so that no box, however broken, stops a step.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tarvel/render/reading_order.hpp"

namespace tarvel::render::order_detail {

inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// No glyph or line counts as thinner than this, so that ratios and tolerances stay finite.
inline constexpr float kMinHeight = 0.1f;
// Lists up to this length are sorted by insertion, which is stable and cheap for short lists.
inline constexpr std::size_t kInsertionSortMax = 20;

inline float nmin(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}
inline float nmax(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b > a ? b : a;
}
inline std::uint32_t total_key(float f) {
  auto u = std::bit_cast<std::uint32_t>(f);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}
inline float hgt(const FrameBox& b) {
  float d = b.y1 - b.y0;
  return d > kMinHeight ? d : kMinHeight;
}
inline float wid(const FrameBox& b) { return b.x1 - b.x0; }
inline float mid(const FrameBox& b) { return (b.y0 + b.y1) / 2; }
inline FrameBox box_of(const TextLine& l) { return FrameBox{l.x0, l.y0, l.x1, l.y1}; }
inline float lmid(const TextLine& l) { return (l.y0 + l.y1) / 2; }
inline float lwid(const TextLine& l) { return l.x1 - l.x0; }
inline bool same_text(const LayoutGlyph& a, const LayoutGlyph& b) { return a.text == b.text; }
inline bool overlaps_x(float a0, float a1, float b0, float b1) { return nmin(a1, b1) > nmax(a0, b0); }

template <class T, class Less>
void small_stable_sort(std::vector<T>& v, Less less) {
  if (v.size() <= kInsertionSortMax) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      T x = std::move(v[i]);
      std::size_t j = i;
      while (j > 0 && less(x, v[j - 1])) {
        v[j] = std::move(v[j - 1]);
        --j;
      }
      v[j] = std::move(x);
    }
  } else {
    std::stable_sort(v.begin(), v.end(), less);
  }
}

}  // namespace tarvel::render::order_detail
