// Reading order of the detected text: columns one after the other, each top to bottom.
//
// A group of boxes that a wide empty band splits from top to bottom (a gutter) is read left
// part first. Otherwise the group is cut across at every empty horizontal band; the bands
// that share a gutter, or that sit on one side of their neighbour's gutter, are taken together
// as one stretch of columns, and every stretch and band is ordered the same way in turn.
// Columns set on one baseline grid leave empty bands across the whole page between their lines,
// so cutting across first and gathering the bands again is what keeps their lines apart.

#include <algorithm>
#include <numeric>
#include <optional>

#include "steps.hpp"

namespace quilo::ingest::ocr {

namespace {

struct Interval {
  int lo = 0;
  int hi = 0;
  int middle() const { return lo + (hi - lo) / 2; }
};

using Ids = std::vector<std::size_t>;

// The empty stretches between the boxes' extents along one axis, at least `min_size` wide.
template <class Lo, class Hi>
std::vector<Interval> empty_bands(Ids ids, std::span<const PixelBox> boxes, Lo lo, Hi hi, int min_size) {
  std::sort(ids.begin(), ids.end(),
            [&](std::size_t a, std::size_t b) { return lo(boxes[a]) < lo(boxes[b]); });
  std::vector<Interval> out;
  int reach = hi(boxes[ids.front()]);
  for (std::size_t i = 1; i < ids.size(); ++i) {
    const int start = lo(boxes[ids[i]]);
    if (start - reach >= min_size && start > reach) out.push_back({reach, start});
    reach = std::max(reach, hi(boxes[ids[i]]));
  }
  return out;
}

std::vector<Interval> gutters(const Ids& ids, std::span<const PixelBox> boxes, int min_gutter) {
  return empty_bands(
      ids, boxes, [](const PixelBox& b) { return b.left; }, [](const PixelBox& b) { return b.right; },
      min_gutter);
}

[[nodiscard]] std::optional<Interval> widest(const std::vector<Interval>& bands) {
  if (bands.empty()) return std::nullopt;
  return *std::max_element(bands.begin(), bands.end(),
                           [](const Interval& a, const Interval& b) { return a.hi - a.lo < b.hi - b.lo; });
}

// Whether any of the boxes reaches into the gutter.
bool reaches_into(const Ids& ids, std::span<const PixelBox> boxes, const Interval& gutter) {
  return std::any_of(ids.begin(), ids.end(),
                     [&](std::size_t i) { return boxes[i].left < gutter.hi && boxes[i].right > gutter.lo; });
}

// Boxes that no empty band separates, read row by row: a box joins the current row when its
// middle lies within the row's height.
void read_rows(Ids ids, std::span<const PixelBox> boxes, Ids& out) {
  std::sort(ids.begin(), ids.end(), [&](std::size_t a, std::size_t b) {
    return boxes[a].top != boxes[b].top ? boxes[a].top < boxes[b].top : a < b;
  });
  std::size_t i = 0;
  while (i < ids.size()) {
    int bottom = boxes[ids[i]].bottom;
    const int top = boxes[ids[i]].top;
    std::size_t j = i + 1;
    while (j < ids.size()) {
      const PixelBox& b = boxes[ids[j]];
      const int middle = b.top + b.height() / 2;
      if (middle < top || middle >= bottom) break;
      bottom = std::max(bottom, b.bottom);
      ++j;
    }
    const auto first = ids.begin() + static_cast<std::ptrdiff_t>(i),
               last = ids.begin() + static_cast<std::ptrdiff_t>(j);
    std::sort(first, last, [&](std::size_t a, std::size_t b) {
      return boxes[a].left != boxes[b].left ? boxes[a].left < boxes[b].left : a < b;
    });
    out.insert(out.end(), first, last);
    i = j;
  }
}

// A group split at x: the boxes whose middle lies left of it, then the others.
std::pair<Ids, Ids> split_at(const Ids& ids, std::span<const PixelBox> boxes, int x) {
  Ids left, right;
  for (std::size_t i : ids) (boxes[i].left + boxes[i].width() / 2 < x ? left : right).push_back(i);
  return {std::move(left), std::move(right)};
}

int median_height(std::span<const PixelBox> boxes) {
  std::vector<int> h;
  h.reserve(boxes.size());
  for (const auto& b : boxes) h.push_back(b.height());
  std::nth_element(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(h.size() / 2), h.end());
  return h[h.size() / 2];
}

}  // namespace

std::vector<std::pair<int, int>> low_runs(std::span<const int> cover, int low, int high, int min_side) {
  const int width = static_cast<int>(cover.size());
  // High columns before each column.
  std::vector<int> high_before(static_cast<std::size_t>(width) + 1, 0);
  for (int x = 0; x < width; ++x)
    high_before[static_cast<std::size_t>(x) + 1] =
        high_before[static_cast<std::size_t>(x)] + (cover[static_cast<std::size_t>(x)] >= high);
  const int total = high_before.back();
  std::vector<std::pair<int, int>> out;
  int run = -1;
  for (int x = 0; x <= width; ++x) {
    if (x < width && cover[static_cast<std::size_t>(x)] <= low) {
      if (run < 0) run = x;
      continue;
    }
    if (run >= 0 && x < width && x - run >= 8) {
      const int left = high_before[static_cast<std::size_t>(run)];
      const int right = total - high_before[static_cast<std::size_t>(x)];
      if (left >= std::max(1, min_side) && right >= std::max(1, min_side)) out.emplace_back(run, x);
    }
    run = -1;
  }
  return out;
}

std::vector<std::pair<int, int>> page_gutters(std::span<const PixelBox> cores, int width) {
  std::vector<int> cover(static_cast<std::size_t>(width) + 1, 0);
  for (const auto& b : cores) {
    ++cover[static_cast<std::size_t>(std::clamp(b.left, 0, width))];
    --cover[static_cast<std::size_t>(std::clamp(b.right, 0, width))];
  }
  int most = 0;
  for (int x = 0, c = 0; x < width; ++x)
    most = std::max(most, cover[static_cast<std::size_t>(x)] = c += cover[static_cast<std::size_t>(x)]);
  if (most < 4) return {};
  cover.pop_back();
  return low_runs(cover, most / 4, most / 2, width / 10);
}

std::vector<std::size_t> reading_order(std::span<const PixelBox> boxes) {
  Ids out;
  out.reserve(boxes.size());
  if (boxes.empty()) return out;
  // A gutter is at least as wide as a line of text is high.
  const int min_gutter = std::max(1, median_height(boxes));
  int page_width = 0;
  for (const auto& b : boxes) page_width = std::max(page_width, b.right);
  const auto page = page_gutters(boxes, page_width);
  // A band's gutter narrowed to the page's gutter within it: a short heading beside a column
  // leaves a wide gap that only part of is the gutter.
  const auto narrowed = [&](Interval g) {
    for (const auto& [lo, hi] : page)
      if (lo < g.hi && hi > g.lo) return Interval{std::max(lo, g.lo), std::min(hi, g.hi)};
    return g;
  };

  // Groups still to order, the next one last. Every group pushed is smaller than the one it
  // came from, so this ends.
  std::vector<Ids> pending(1);
  pending[0].resize(boxes.size());
  std::iota(pending[0].begin(), pending[0].end(), std::size_t{0});
  const auto push_in_order = [&](std::vector<Ids> parts) {
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
      if (!it->empty()) pending.push_back(std::move(*it));
  };
  while (!pending.empty()) {
    Ids ids = std::move(pending.back());
    pending.pop_back();
    if (ids.size() == 1) {
      out.push_back(ids[0]);
      continue;
    }
    if (auto gutter = widest(gutters(ids, boxes, min_gutter))) {
      auto [left, right] = split_at(ids, boxes, gutter->middle());
      push_in_order({std::move(left), std::move(right)});
      continue;
    }
    // Cut across at every empty band.
    const auto across = empty_bands(
        ids, boxes, [](const PixelBox& b) { return b.top; }, [](const PixelBox& b) { return b.bottom; }, 1);
    if (across.empty()) {
      // One row in pieces, or boxes that overlap.
      if (auto gap = widest(gutters(ids, boxes, 1))) {
        auto [left, right] = split_at(ids, boxes, gap->middle());
        push_in_order({std::move(left), std::move(right)});
      } else {
        read_rows(std::move(ids), boxes, out);
      }
      continue;
    }
    std::vector<Ids> bands(across.size() + 1);
    for (std::size_t i : ids) {
      const auto after = std::upper_bound(across.begin(), across.end(), boxes[i].top,
                                          [](int top, const Interval& band) { return top < band.hi; });
      bands[static_cast<std::size_t>(after - across.begin())].push_back(i);
    }
    // Gather the bands into stretches of columns. A stretch in which a single band shows the
    // gutter is one row with a wide space in it (a justified line), not columns: its bands are
    // read one by one.
    std::vector<Ids> parts;
    std::vector<Ids> stretch;
    int with_gutter = 0;
    std::optional<Interval> shared;
    const auto close = [&] {
      if (stretch.empty()) return;
      if (shared && with_gutter >= 2) {
        Ids all;
        for (const Ids& b : stretch) all.insert(all.end(), b.begin(), b.end());
        auto [left, right] = split_at(all, boxes, shared->middle());
        parts.push_back(std::move(left));
        parts.push_back(std::move(right));
      } else {
        for (Ids& b : stretch) parts.push_back(std::move(b));
      }
      stretch.clear();
      with_gutter = 0;
      shared.reset();
    };
    const auto stretch_reaches_into = [&](const Interval& g) {
      return std::any_of(stretch.begin(), stretch.end(),
                         [&](const Ids& b) { return reaches_into(b, boxes, g); });
    };
    for (Ids& band : bands) {
      const auto own = gutters(band, boxes, min_gutter);
      bool joins = false, shows_gutter = !own.empty();
      if (!stretch.empty() && shared) {
        for (const Interval& g : own) {
          const Interval n = narrowed(g);
          const Interval common{std::max(n.lo, shared->lo), std::min(n.hi, shared->hi)};
          if (common.lo < common.hi) {
            shared = common;
            joins = true;
            break;
          }
        }
        // Once the columns are known, any gap in the gutter continues them: a line that runs
        // close to the gutter leaves a narrower gap than the one the columns were found by.
        if (!joins) {
          for (const Interval& g : gutters(band, boxes, 1)) {
            if (g.lo < shared->hi && g.hi > shared->lo) {
              joins = shows_gutter = true;
              break;
            }
          }
        }
        if (!joins && !reaches_into(band, boxes, *shared)) joins = true;
      } else if (!stretch.empty() && !own.empty()) {
        const Interval g = narrowed(*widest(own));
        if (!stretch_reaches_into(g)) {
          shared = g;
          joins = true;
        }
      }
      if (!joins) {
        close();
        if (!own.empty()) shared = narrowed(*widest(own));
      }
      if (shows_gutter) ++with_gutter;
      stretch.push_back(std::move(band));
    }
    close();
    push_in_order(std::move(parts));
  }
  return out;
}

}  // namespace quilo::ingest::ocr
