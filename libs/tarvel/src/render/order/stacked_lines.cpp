// Stacked lines: a stack of at least four identical long lines, each starting where the one
// above ends (a filled form's rows, a sheet of repeated labels), is flagged so that line
// merging and block grouping keep it apart from the running text.

#include <map>
#include <tuple>

#include "common.hpp"

namespace tarvel::render {

using namespace order_detail;

namespace {

// Short lines such as labels and numbers repeat naturally; only long identical lines stack.
constexpr std::int64_t kStackMinGlyphs = 8;
// Three identical lines in a row still occur in text; four make a stack.
constexpr std::size_t kStackMinLines = 4;
// Edges and heights are compared at an eighth of a unit.
constexpr float kStackKeyScale = 8;
// Stacked lines touch: each starts within 5 % of the height of the previous one's bottom.
constexpr float kStackTouch = 0.05f;

std::int64_t sat_round(float v) {
  const double d = std::round(static_cast<double>(v));
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

void flag_stacked_lines(std::vector<TextLine>& lines) {
  std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>, std::vector<std::size_t>>
      groups;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const TextLine& l = lines[i];
    const std::int64_t count = l.pieces ? 0 : static_cast<std::int64_t>(l.end - l.first);
    if (count < kStackMinGlyphs) continue;
    if (!(std::isfinite(l.x0) && std::isfinite(l.y0) && std::isfinite(l.x1) && std::isfinite(l.y1))) continue;
    groups[{count, sat_round(kStackKeyScale * l.x0), sat_round(kStackKeyScale * l.x1),
            sat_round(kStackKeyScale * (l.y1 - l.y0))}]
        .push_back(i);
  }
  for (auto& [key, group] : groups) {
    if (group.size() < kStackMinLines) continue;
    small_stable_sort(group,
                      [&](std::size_t a, std::size_t b) { return total_less(lines[a].y0, lines[b].y0); });
    std::size_t run_start = 0;
    for (std::size_t k = 1; k <= group.size(); ++k) {
      bool touch = false;
      if (k < group.size()) {
        const TextLine& a = lines[group[k - 1]];
        const TextLine& b = lines[group[k]];
        touch = kStackTouch * (a.y1 - a.y0) >= std::fabs(b.y0 - a.y1);
      }
      if (!touch) {
        if (k - run_start >= kStackMinLines) {
          for (std::size_t m = run_start; m < k; ++m) lines[group[m]].stacked = true;
        }
        run_start = k;
      }
    }
  }
}

}  // namespace tarvel::render
