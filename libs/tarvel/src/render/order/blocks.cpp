// Blocks and block order: lines are gathered into blocks of vertically consecutive,
// horizontally overlapping lines of similar size, and the blocks are read down a column while
// the next block clearly continues it, otherwise the topmost block left, preferring a block to
// its left on the same band.

#include "../layout_budget.hpp"
#include "steps.hpp"

namespace tarvel::render {

using namespace order_detail;

namespace {

// A line may start up to half a size above the bottom of the line before it (tall glyph boxes,
// tight leading)...
constexpr float kBlockRise = 0.5f;
// ...and at most 1.1 sizes below it: more is a paragraph gap or a break in the text.
constexpr float kBlockGap = 1.1f;
// A line and its block overlap horizontally by more than 0.3 of the narrower of the two.
constexpr float kColumnOverlap = 0.3f;
// Lines of one block are within 60 % of each other's size: a heading is not a paragraph line.
constexpr float kBlockSize = 0.6f;

// The next block continues a column when it starts no more than half a height of the previous
// block's last line above that block's bottom...
constexpr float kContinueRise = 0.5f;
// ...and less than five of those half heights (two and a half lines) below it.
constexpr float kContinueReach = 5;
// Blocks share a band when they overlap by more than half the shorter one's height...
constexpr float kSameBand = 0.5f;
// ...and first lines share a row when they overlap by more than 0.3 of the taller one's height.
constexpr float kSameRow = 0.3f;
// Left edges within one unit are the same edge: columns differ in their edges by rounding only.
constexpr float kEdgeSlack = 1;

// A fragment stands on its host line's baseline, estimated a fifth of the size above the
// bottom, within a fifth of the smaller size...
constexpr float kBaselineShare = 0.2f;
// ...and ends within half its size of its column's right edge.
constexpr float kFlushSlack = 0.5f;

}  // namespace

std::vector<TextBlock> group_blocks(const std::vector<TextLine>& lines,
                                    const std::vector<std::uint64_t>& top_order) {
  return group_blocks_apart(lines, top_order, find_gutters(lines));
}

// A block keeps to its column: a line across a gutter from the block's last line starts a
// block of its own.
std::vector<TextBlock> order_detail::group_blocks_apart(const std::vector<TextLine>& lines,
                                                        const std::vector<std::uint64_t>& top_order,
                                                        const std::vector<Gutter>& gutters) {
  std::vector<TextBlock> blocks;
  for (std::uint64_t li : top_order) {
    spend_layout(blocks.size());
    const TextLine& L = lines[li];
    bool placed = false;
    for (TextBlock& B : blocks) {
      const TextLine& M = lines[B.lines.back()];
      const float g = L.y0 - M.y1;
      if (!(g > -kBlockRise * M.size && g < kBlockGap * nmax(M.size, L.size))) continue;
      const float overlap = nmin(L.x1, B.bbox.x1) - nmax(L.x0, B.bbox.x0);
      if (!(overlap > kColumnOverlap * nmax(nmin(lwid(L), B.bbox.x1 - B.bbox.x0), 1.0f))) continue;
      if (!(std::fabs(M.size / L.size - 1) < kBlockSize)) continue;
      if (M.stacked != L.stacked) continue;
      if (split_by_gutter(gutters, box_of(M), box_of(L))) continue;
      B.lines.push_back(li);
      B.bbox.x0 = nmin(B.bbox.x0, L.x0);
      B.bbox.y0 = nmin(B.bbox.y0, L.y0);
      B.bbox.x1 = nmax(B.bbox.x1, L.x1);
      B.bbox.y1 = nmax(B.bbox.y1, L.y1);
      placed = true;
      break;
    }
    if (!placed) blocks.push_back(TextBlock{{li}, box_of(L)});
  }
  return blocks;
}

// A one-line block standing on the row of another block's line, right of it and flush with
// the right edge of that line's column: a page number at the end of a contents entry, a
// reference tag set at the end of a paragraph's last line. Block grouping cannot take it into
// the block beside it (it only stacks lines), so without this the fragment reads as a column
// of its own and breaks the reading down the real column. A fragment is read right after the
// line it stands beside. The column's right edge is that of a block reaching over the host
// line which does not itself span a gutter between blocks of several lines, so a block in the
// next column is never taken for a fragment, nor is a line across a gutter from the fragment.
// Hosts are never fragments themselves.
std::vector<RowHost> order_detail::find_row_fragments(const std::vector<TextBlock>& blocks,
                                                      const std::vector<TextLine>& lines,
                                                      const std::vector<Gutter>& gutters) {
  const std::size_t n = blocks.size();
  std::vector<RowHost> hosts(n);
  // Blocks that reach over a gutter: two blocks of several lines under them lie side by side.
  std::vector<std::uint8_t> spans_gutter(n, 0);
  for (std::size_t s = 0; s < n; ++s) {
    spend_layout(n);
    float least_x1 = kInf, most_x0 = -kInf;
    for (std::size_t k = 0; k < n; ++k) {
      if (blocks[k].lines.size() < 2) continue;
      const FrameBox& B = blocks[k].bbox;
      if (!overlaps_x(B.x0, B.x1, blocks[s].bbox.x0, blocks[s].bbox.x1)) continue;
      least_x1 = nmin(least_x1, B.x1);
      most_x0 = nmax(most_x0, B.x0);
    }
    spans_gutter[s] = least_x1 < most_x0;
  }
  for (std::size_t f = 0; f < n; ++f) {
    if (blocks[f].lines.size() != 1) continue;
    spend_layout(lines.size() + n);
    const TextLine& Lf = lines[blocks[f].lines.front()];
    if (Lf.stacked) continue;
    RowHost best;
    float best_x1 = -kInf;
    for (std::size_t h = 0; h < n; ++h) {
      if (h == f) continue;
      for (std::uint64_t li : blocks[h].lines) {
        const TextLine& Lh = lines[li];
        if (Lh.stacked || !(Lf.x0 > Lh.x1) || split_by_gutter(gutters, box_of(Lh), box_of(Lf))) continue;
        const float m = nmin(Lh.size, Lf.size);
        if (!(std::fabs((Lh.y1 - kBaselineShare * Lh.size) - (Lf.y1 - kBaselineShare * Lf.size)) <
              kBaselineShare * m))
          continue;
        if (best.block != kNone && !(Lh.x1 > best_x1)) continue;
        best = RowHost{h, li};
        best_x1 = Lh.x1;
      }
    }
    if (best.block == kNone) continue;
    const TextLine& Lh = lines[best.line];
    bool flush = false;
    for (std::size_t s = 0; s < n && !flush; ++s) {
      const FrameBox& S = blocks[s].bbox;
      flush = s != f && !spans_gutter[s] && overlaps_x(S.x0, S.x1, Lh.x0, Lh.x1) &&
              std::fabs(S.x1 - Lf.x1) <= kFlushSlack * Lf.size;
    }
    if (flush) hosts[f] = best;
  }
  // A fragment whose neighbour on the left is itself a fragment stays a block of its own.
  std::vector<RowHost> out(n);
  for (std::size_t f = 0; f < n; ++f) {
    if (hosts[f].block != kNone && hosts[hosts[f].block].block == kNone) out[f] = hosts[f];
  }
  return out;
}

std::vector<std::uint64_t> order_detail::order_blocks_with(const std::vector<TextBlock>& blocks,
                                                           const std::vector<TextLine>& lines,
                                                           const std::vector<RowHost>& hosts,
                                                           const std::vector<Gutter>& gutters) {
  std::vector<std::uint64_t> remaining, stacked, out;
  // A block is ordered by its box together with the fragments beside its lines.
  std::vector<FrameBox> boxes(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) boxes[i] = blocks[i].bbox;
  std::vector<std::vector<std::uint64_t>> fragments(blocks.size());
  for (std::size_t f = 0; f < blocks.size(); ++f) {
    const std::uint64_t h = hosts[f].block;
    if (h == kNone) continue;
    fragments[h].push_back(f);
    FrameBox& B = boxes[h];
    const FrameBox& F = blocks[f].bbox;
    B = FrameBox{nmin(B.x0, F.x0), nmin(B.y0, F.y0), nmax(B.x1, F.x1), nmax(B.y1, F.y1)};
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (hosts[i].block != kNone) continue;
    const bool s = !blocks[i].lines.empty() && lines[blocks[i].lines.front()].stacked;
    (s ? stacked : remaining).push_back(i);
  }
  auto first_line_box = [&](const TextBlock& b) {
    return b.lines.empty() ? b.bbox : box_of(lines[b.lines.front()]);
  };
  // A block is in a column when it keeps to one side of a gutter in the gutter's region; two
  // blocks are in one column when they keep to the same side of a gutter in whose region both
  // lie, and no gutter separates them.
  auto column_side = [](const Gutter& g, const FrameBox& a) {
    const GutterSide s = x_side(g, a);
    return in_region(g, a) && (s == GutterSide::left || s == GutterSide::right) ? s : GutterSide::none;
  };
  auto in_column = [&](const FrameBox& a) {
    for (const Gutter& g : gutters) {
      if (column_side(g, a) != GutterSide::none) return true;
    }
    return false;
  };
  auto same_region = [&](const FrameBox& a, const FrameBox& b) {
    for (const Gutter& g : gutters) {
      if (column_side(g, a) != GutterSide::none && column_side(g, b) != GutterSide::none) return true;
    }
    return false;
  };
  auto same_column = [&](const FrameBox& a, const FrameBox& b) {
    if (split_by_gutter(gutters, a, b)) return false;
    for (const Gutter& g : gutters) {
      const GutterSide s = column_side(g, a);
      if (s != GutterSide::none && s == column_side(g, b)) return true;
    }
    return false;
  };
  auto emit = [&](std::uint64_t b) {
    out.push_back(b);
    out.insert(out.end(), fragments[b].begin(), fragments[b].end());
  };
  std::uint64_t prev = kNone;
  while (!remaining.empty()) {
    spend_layout(4 * remaining.size());
    std::size_t t = 0;
    for (std::size_t k = 1; k < remaining.size(); ++k) {
      if (total_less(boxes[remaining[k]].y0, boxes[remaining[t]].y0)) t = k;
    }
    // Of the blocks in the region of a gutter, those left of it come first.
    auto leftmost_column = [&](std::size_t from) {
      for (std::size_t step = 0; step <= gutters.size(); ++step) {
        std::size_t left = kNone;
        for (const Gutter& g : gutters) {
          if (column_side(g, boxes[remaining[from]]) != GutterSide::right) continue;
          for (std::size_t k = 0; k < remaining.size(); ++k) {
            const FrameBox& D = boxes[remaining[k]];
            if (column_side(g, D) != GutterSide::left) continue;
            if (left == kNone || total_less(D.y0, boxes[remaining[left]].y0)) left = k;
          }
          if (left != kNone) break;
        }
        if (left == kNone) break;
        from = left;
      }
      return from;
    };
    t = leftmost_column(t);
    std::size_t next = kNone;
    if (prev != kNone && in_column(boxes[prev])) {
      // A column is read down to its end, across any gap: the next block is the topmost one of
      // the column below the last. At the column's end the next column of the same stretch of
      // columns follows, before anything below the stretch.
      const FrameBox& P = boxes[prev];
      const FrameBox M = blocks[prev].lines.empty() ? P : box_of(lines[blocks[prev].lines.back()]);
      const float q = kContinueRise * hgt(FrameBox{0, M.y0, 0, M.y1});
      std::size_t mate = kNone;
      for (std::size_t k = 0; k < remaining.size(); ++k) {
        const FrameBox& C = boxes[remaining[k]];
        if (same_column(P, C) && C.y0 >= P.y1 - q &&
            (next == kNone || total_less(C.y0, boxes[remaining[next]].y0)))
          next = k;
        if (same_region(P, C) && (mate == kNone || total_less(C.y0, boxes[remaining[mate]].y0))) mate = k;
      }
      if (next == kNone && mate != kNone) next = leftmost_column(mate);
    }
    if (prev != kNone && next == kNone) {
      const FrameBox& P = boxes[prev];
      const FrameBox M = blocks[prev].lines.empty() ? P : box_of(lines[blocks[prev].lines.back()]);
      const float q = kContinueRise * hgt(FrameBox{0, M.y0, 0, M.y1});
      std::size_t c = kNone;
      for (std::size_t k = 0; k < remaining.size(); ++k) {
        const FrameBox& C = boxes[remaining[k]];
        if (!(C.y0 >= P.y1 - q)) continue;
        const float ov = nmin(C.x1, P.x1) - nmax(C.x0, P.x0);
        if (!(ov > kColumnOverlap * nmax(nmin(wid(C), wid(P)), 1.0f))) continue;
        if (c == kNone || total_less(C.y0, boxes[remaining[c]].y0)) c = k;
      }
      if (c != kNone && !(boxes[remaining[c]].y0 - P.y1 >= kContinueReach * q)) {
        const FrameBox& C = boxes[remaining[c]];
        const FrameBox F = first_line_box(blocks[remaining[c]]);
        bool rejected = false;
        for (std::size_t k = 0; k < remaining.size() && !rejected; ++k) {
          if (k == c) continue;
          const FrameBox& R = boxes[remaining[k]];
          const FrameBox G = first_line_box(blocks[remaining[k]]);
          rejected = (C.y0 > R.y0 && nmin(R.x1, C.x1) > nmax(R.x0, C.x0)) ||
                     (C.x0 + kEdgeSlack >= R.x1 &&
                      nmin(R.y1, C.y1) - nmax(R.y0, C.y0) > kSameBand * nmin(R.y1 - R.y0, C.y1 - C.y0)) ||
                     (nmin(G.y1, F.y1) - nmax(G.y0, F.y0) > kSameRow * nmax(G.y1 - G.y0, F.y1 - F.y0));
        }
        if (!rejected) next = c;
      }
    }
    if (next == kNone) {
      next = t;
      const FrameBox& T = boxes[remaining[t]];
      auto left_on_band = [&](const FrameBox& D) {
        return T.x0 + kEdgeSlack >= D.x1 &&
               nmin(D.y1, T.y1) - nmax(D.y0, T.y0) > kSameBand * nmin(D.y1 - D.y0, T.y1 - T.y0);
      };
      std::size_t d = kNone;
      for (std::size_t k = 0; k < remaining.size(); ++k) {
        if (k == t || !left_on_band(boxes[remaining[k]])) continue;
        if (d == kNone || total_less(boxes[remaining[k]].x0, boxes[remaining[d]].x0)) d = k;
      }
      // Blocks of one column differ in their left edges by rounding only; of those the upper
      // one is read first, not the one whose edge happens to lie a hair further left.
      if (d != kNone) {
        const float edge = boxes[remaining[d]].x0;
        for (std::size_t k = 0; k < remaining.size(); ++k) {
          const FrameBox& D = boxes[remaining[k]];
          if (k == t || k == d || !left_on_band(D) || !(D.x0 <= edge + kEdgeSlack)) continue;
          if (total_less(D.y0, boxes[remaining[d]].y0) || (D.y0 == boxes[remaining[d]].y0 && k < d)) d = k;
        }
        next = d;
      }
    }
    prev = remaining[next];
    emit(prev);
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(next));
  }
  for (std::uint64_t b : stacked) emit(b);
  return out;
}

std::vector<std::uint64_t> order_blocks(const std::vector<TextBlock>& blocks,
                                        const std::vector<TextLine>& lines) {
  const std::vector<Gutter> gutters = find_gutters(lines);
  return order_blocks_with(blocks, lines, find_row_fragments(blocks, lines, gutters), gutters);
}

}  // namespace tarvel::render
