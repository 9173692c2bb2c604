// Reading order of one glyph group, the pipeline: glyph de-duplication and line building,
// duplicate lines, stacked lines, line merging, blocks and block order, then for each line its
// glyph order, word spaces, right-to-left runs and output line number. The steps live in
// order/; all arithmetic is single precision (see order/common.hpp).

#include <unordered_map>

#include "order/steps.hpp"
#include "unicode.hpp"

namespace tarvel::render {

using namespace order_detail;

namespace {

// A one-line block continues the previous output line when it stands on the same baseline,
// estimated a fifth of the size above the bottom, within a fifth of the smaller size...
constexpr float kBaselineShare = 0.2f;
// ...starts no more than 0.15 sizes back over the previous line's end...
constexpr float kContinueOverlap = 0.15f;
// ...and less than eight sizes after it (a label and its value, a tab stop).
constexpr float kContinueReach = 8;
// A line shorter than eight sizes is a label, which a block of several lines may continue.
constexpr float kShortLine = 8;
// A continuing line is set off by a space when it starts more than 0.15 sizes after the end.
constexpr float kContinueSpace = 0.15f;

}  // namespace

bool total_less(float a, float b) { return total_key(a) < total_key(b); }

ReadingOrder build_reading_order(const std::vector<LayoutGlyph>& items) {
  ReadingOrder out;
  const auto keep = dedup_glyphs(items);
  std::vector<const LayoutGlyph*> P;
  std::vector<std::uint64_t> kept_index;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (keep[i]) {
      P.push_back(&items[i]);
      kept_index.push_back(i);
    }
  }
  if (P.empty()) return out;
  std::vector<TextLine> lines;
  std::vector<std::uint64_t> anchor;
  build_lines(P, lines, anchor);
  suppress_duplicate_lines(P, lines);
  flag_stacked_lines(lines);
  const auto gutters = find_gutters(lines);
  const auto top = merge_lines_apart(lines, gutters);
  const auto blocks = group_blocks_apart(lines, top, gutters);
  const auto hosts = find_row_fragments(blocks, lines, gutters);
  const auto order = order_blocks_with(blocks, lines, hosts, gutters);
  // Fragments are read right after the line they stand beside, left to right.
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> beside;
  for (std::uint64_t f = 0; f < hosts.size(); ++f) {
    if (hosts[f].block != kNone) beside[hosts[f].line].push_back(f);
  }
  for (auto& [line, list] : beside) {
    small_stable_sort(list, [&](std::uint64_t a, std::uint64_t b) {
      return total_less(lines[blocks[a].lines.front()].x0, lines[blocks[b].lines.front()].x0);
    });
  }

  LineContext cx{P, anchor};
  Scratch s;
  std::uint32_t counter = 0;
  const TextLine* Q = nullptr;
  bool q_rtl = false, q_single = false;
  auto emit_line = [&](const TextLine& L, bool first_of_block, std::size_t block_lines) {
    line_glyph_order(cx, L, s);
    word_spaces(cx, L, s);
    bool l_rtl = false;
    for (std::uint64_t p : s.order) l_rtl = l_rtl || uni::has_rtl(cx.text(p));
    if (l_rtl) rtl_runs(cx, s);
    bool cont = false;
    float gap = 0;
    if (Q != nullptr && first_of_block && !q_rtl && !l_rtl) {
      const float m = nmin(Q->size, L.size);
      gap = L.x0 - Q->x1;
      cont = gap > -kContinueOverlap * m &&
             std::fabs((Q->y1 - kBaselineShare * Q->size) - (L.y1 - kBaselineShare * L.size)) <
                 kBaselineShare * m &&
             gap < kContinueReach * nmax(Q->size, L.size) &&
             (q_single ? (block_lines < 2 || kShortLine * Q->size > Q->x1 - Q->x0) : block_lines < 2) &&
             Q->stacked == L.stacked;
    }
    std::uint32_t number;
    if (cont) {
      number = counter == 0 ? 0 : counter - 1;
      if (!s.flags.empty()) s.flags[0] = gap > kContinueSpace * nmin(Q->size, L.size) ? 1 : 0;
    } else {
      number = counter;
      if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
    }
    for (std::size_t i = 0; i < s.order.size(); ++i) {
      out.glyph_order.push_back(kept_index[s.order[i]]);
      out.line_numbers.push_back(number);
      out.space_before.push_back(i < s.flags.size() ? s.flags[i] : 0);
    }
    Q = &L;
    q_rtl = l_rtl;
    q_single = block_lines == 1;
  };
  for (std::uint64_t bi : order) {
    if (hosts[bi].block != kNone) continue;
    const TextBlock& block = blocks[bi];
    for (std::size_t k = 0; k < block.lines.size(); ++k) {
      emit_line(lines[block.lines[k]], k == 0, block.lines.size());
      auto it = beside.find(block.lines[k]);
      if (it == beside.end()) continue;
      for (std::uint64_t f : it->second) emit_line(lines[blocks[f].lines.front()], true, 1);
    }
  }
  return out;
}

}  // namespace tarvel::render
