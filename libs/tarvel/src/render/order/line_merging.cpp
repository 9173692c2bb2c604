// Line merging: line building only extends the line it is on, so parts of one visual line drawn
// apart, and superscripts and subscripts, end up as lines of their own; merging joins them and
// then puts the lines in top-edge order.

#include <numeric>

#include "../layout_budget.hpp"
#include "steps.hpp"

namespace tarvel::render {

using namespace order_detail;

namespace {

// Fragments of one line are less than 1.2 sizes apart: about a wide word space.
constexpr float kFragmentGap = 1.2f;
// A line whose box runs on at least two sizes past its last inked glyph (drawn spaces, a tab
// gap) takes a fragment that starts within eight sizes of the box's end.
constexpr float kTrailingBlank = 2;
constexpr float kTrailingReach = 8;
// Fragments of one row have middles within 0.3 sizes...
constexpr float kRowMiddle = 0.3f;
// ...and sizes within 35 % of each other, so that a heading is not joined to body text.
constexpr float kFragmentSize = 0.35f;
// A script joins a base line whose box it comes within a word space (1.2 base sizes) of.
constexpr float kScriptReach = 1.2f;

bool adjacent(const TextLine& A, const TextLine& B) {
  const float s = nmin(A.size, B.size);
  const float gap = nmax(B.x0 - A.x1, A.x0 - B.x1);
  const bool near =
      gap < kFragmentGap * s || (std::isfinite(A.ink_right) && A.x1 - A.ink_right >= kTrailingBlank * s &&
                                 0 <= B.x0 - A.x1 && B.x0 - A.x1 < kTrailingReach * s);
  return near && A.stacked == B.stacked && std::fabs(lmid(A) - lmid(B)) < kRowMiddle * s &&
         std::fabs(A.size / B.size - 1) < kFragmentSize;
}

bool base_of(const TextLine& X, const TextLine& Y) {
  return lwid(Y) > lwid(X) && nmax(X.x0 - Y.x1, Y.x0 - X.x1) < kScriptReach * Y.size &&
         X.stacked == Y.stacked && is_script(box_of(X), X.size, box_of(Y), Y.size);
}

void merge_into(TextLine& A, TextLine&& B) {
  grow_line(A, box_of(B), B.size);
  A.ink_right = nmax(A.ink_right, B.ink_right);
  if (!A.pieces) A.pieces.emplace();
  A.pieces->emplace_back(B.first, B.end);
  if (B.pieces) A.pieces->insert(A.pieces->end(), B.pieces->begin(), B.pieces->end());
}

}  // namespace

std::vector<std::uint64_t> merge_lines_and_order(std::vector<TextLine>& lines) {
  return merge_lines_apart(lines, find_gutters(lines));
}

// Lines of two columns sit side by side, sometimes closer than a word space: never joined.
std::vector<std::uint64_t> order_detail::merge_lines_apart(std::vector<TextLine>& lines,
                                                           const std::vector<Gutter>& gutters) {
  for (;;) {
    // First the fragments of one visual line...
    bool again = true;
    while (again) {
      again = false;
      for (std::size_t a = 0; a < lines.size() && !again; ++a) {
        spend_layout(lines.size());
        for (std::size_t b = 0; b < lines.size() && !again; ++b) {
          if (a == b || !adjacent(lines[a], lines[b]) ||
              split_by_gutter(gutters, box_of(lines[a]), box_of(lines[b])))
            continue;
          TextLine taken = std::move(lines[b]);
          lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(b));
          const std::size_t ai = b < a ? a - 1 : a;
          merge_into(lines[ai], std::move(taken));
          again = true;
        }
      }
    }
    // ...then superscripts and subscripts into their base lines, until neither joins anything.
    bool merged = false;
    std::size_t x = 0;
    while (x < lines.size()) {
      spend_layout(lines.size());
      const TextLine& X = lines[x];
      std::size_t base = kNone;
      float best = 0;
      for (std::size_t y = 0; y < lines.size(); ++y) {
        if (y == x || !base_of(X, lines[y])) continue;
        const float d = std::fabs(lmid(lines[y]) - lmid(X));
        if (base == kNone) {
          base = y;
          best = d;
        } else if ((std::isnan(best) && !std::isnan(d)) || d < best) {
          base = y;
          best = d;
        }
      }
      if (base == kNone) {
        ++x;
        continue;
      }
      TextLine taken = std::move(lines[x]);
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(x));
      if (x < base) --base;
      merge_into(lines[base], std::move(taken));
      merged = true;
    }
    if (!merged) break;
  }
  std::vector<std::uint64_t> order(lines.size());
  std::iota(order.begin(), order.end(), 0);
  small_stable_sort(order,
                    [&](std::uint64_t a, std::uint64_t b) { return total_less(lines[a].y0, lines[b].y0); });
  return order;
}

}  // namespace tarvel::render
