// Column gutters: the empty strip that runs down a page between two columns of text. Lines on
// either side of a gutter are never one line nor one block, however narrow the gutter (the
// gutter of a two-column paper can be narrower than a wide word space, and lines of the two
// columns can sit on the same rows), and block order reads a column to its end before the
// column right of it.
//
// A gutter is only found where it is plain: on several rows a long line ends left of the strip
// and the next long line on its row starts right of it, both columns keep a left edge, hold
// lines at a paragraph's spacing and are of comparable widths, and no line crosses the strip
// between those rows. A table whose cells are short or whose rows stand apart, labels in a
// margin, a line broken in two by a wide space, or a single row of two long pieces does not make
// a gutter. A figure or heading across both columns ends a gutter; the columns below it have
// their own.

#include <optional>

#include "steps.hpp"

namespace tarvel::render {

using namespace order_detail;

namespace {

// A column line is at least eight sizes long: a table cell, a label or a number is shorter,
// while even a narrow column holds lines of twenty sizes and more.
constexpr float kColumnLine = 8;
// Two column lines stand side by side when their sizes agree within 35 %.
constexpr float kSideBySideSize = 0.35f;
// A gutter needs three rows of column lines beside it: a paragraph's lines, not a stray pair.
constexpr std::size_t kGutterRows = 3;
// Lines of a paragraph are less than 1.1 sizes apart, as block grouping has it.
constexpr float kLineGap = 1.1f;
// Left edges within one unit are the same edge: a column's lines start at one edge.
constexpr float kEdgeSlack = 1;
// A column runs on past its last row beside the gutter across a gap of up to 2.5 sizes: the
// space above a heading.
constexpr float kColumnReach = 2.5f;
// Columns are of comparable widths, the narrower at least half the wider (a sidebar beside a
// main column): labels in a margin beside the text are no column.
constexpr float kColumnBalance = 0.5f;
// Rows beside a gutter follow each other within six sizes (a display or a few short lines in
// between): labels set in the margin, each beside a line of text far apart, make no gutter.
constexpr float kRowBreak = 6;
// A line across a gutter reaches at least one size of its own past both edges of the strip.
constexpr float kCrossReach = 1;
// A heading that breaks a two-column stretch has nothing beside it within a size above and
// below...
constexpr float kHeadingClear = 1;
// ...and the columns end above it and start below it within one and a half sizes of each other.
constexpr float kHeadingAlign = 1.5f;
// Comparisons spent on finding gutters per group: a page with an absurd number of long lines
// side by side gets no gutters, and so is read as it would be without them.
constexpr std::uint64_t kGutterBudget = std::uint64_t{1} << 22;
// Gutters kept per group, those with the most rows first: real pages have a few.
constexpr std::size_t kMaxGutters = 8;
// Headings that break one gutter's columns, from the top: real pages have a few.
constexpr std::size_t kMaxBreaks = 8;

bool finite_line(const TextLine& l) {
  return std::isfinite(l.x0) && std::isfinite(l.x1) && std::isfinite(l.y0) && std::isfinite(l.y1);
}

bool column_line(const TextLine& l) {
  return !l.stacked && finite_line(l) && lwid(l) >= kColumnLine * l.size;
}

// A line crosses a strip when it reaches at least a size of its own past both edges: a line
// that runs a little over its column's edge (an overfull line, a long index entry) does not.
bool crosses(const FrameBox& b, float x0, float x1) {
  const float reach = kCrossReach * hgt(b);
  return b.x0 < x0 - reach && b.x1 > x1 + reach;
}

// A column line and the nearest column line right of it on its row.
struct SideBySide {
  std::size_t left, right;
  float top, bottom;
};

struct Found {
  Gutter gutter;
  std::size_t rows;
};

// Whether another line lies directly above or below a line, at a paragraph's line spacing.
bool in_paragraph(const std::vector<TextLine>& lines, std::size_t i) {
  const TextLine& L = lines[i];
  const float reach = kLineGap * L.size;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const TextLine& M = lines[k];
    if (k == i || !overlaps_x(L.x0, L.x1, M.x0, M.x1)) continue;
    const float below = M.y0 - L.y1, above = L.y0 - M.y1;
    if ((below >= 0 && below < reach) || (above >= 0 && above < reach)) return true;
  }
  return false;
}

// The gutter of a run of rows, if the rows show one plainly.
[[nodiscard]] std::optional<Found> gutter_of(const std::vector<TextLine>& lines,
                                             const std::vector<const SideBySide*>& run) {
  if (run.size() < kGutterRows) return std::nullopt;
  Gutter g{-kInf, kInf, kInf, -kInf, kInf};
  std::vector<std::size_t> rights;
  for (const SideBySide* q : run) {
    const TextLine& L = lines[q->left];
    const TextLine& R = lines[q->right];
    g.x0 = nmax(g.x0, L.x1);
    g.x1 = nmin(g.x1, R.x0);
    g.y0 = nmin(g.y0, q->top);
    g.y1 = nmax(g.y1, q->bottom);
    g.left_edge = nmin(g.left_edge, L.x0);
    rights.push_back(q->right);
  }
  std::sort(rights.begin(), rights.end());
  rights.erase(std::unique(rights.begin(), rights.end()), rights.end());
  // Both columns keep a left edge (labels set flush right in a margin do not).
  std::size_t on_edge = 0, on_left_edge = 0;
  for (std::size_t r : rights) on_edge += std::fabs(lines[r].x0 - g.x1) <= kEdgeSlack;
  for (const SideBySide* q : run) on_left_edge += std::fabs(lines[q->left].x0 - g.left_edge) <= kEdgeSlack;
  if (rights.size() < kGutterRows || on_edge < kGutterRows || on_left_edge < kGutterRows || !(g.x0 < g.x1))
    return std::nullopt;
  // Both columns hold running text: their lines have neighbours at a line's spacing above or
  // below. Rows of a table stand further apart.
  std::size_t left_running = 0, right_running = 0;
  for (const SideBySide* q : run) left_running += in_paragraph(lines, q->left);
  for (std::size_t r : rights) right_running += in_paragraph(lines, r);
  if (left_running < kGutterRows || right_running < kGutterRows) return std::nullopt;
  return Found{g, run.size()};
}

// The strip is what the gutter's rows leave empty: a line on the rows that starts inside it
// (the head of a hanging indent, a number set out) or ends inside it narrows it. A line inside
// the strip (a mark between the columns, a number set flush right) does not.
bool narrow(Gutter& g, const std::vector<TextLine>& lines) {
  for (const TextLine& L : lines) {
    if (!finite_line(L) || !(L.y0 < g.y1 && g.y0 < L.y1)) continue;
    if (L.x0 > g.x0 && L.x0 < g.x1 && L.x1 > g.x1) g.x1 = L.x0;
    if (L.x1 > g.x0 && L.x1 < g.x1 && L.x0 < g.x0) g.x0 = L.x1;
  }
  return g.x0 < g.x1;
}

// Whether the lines on a gutter's rows make two columns of comparable widths.
bool balanced(const Gutter& g, const std::vector<TextLine>& lines) {
  float left = 0, right = 0;
  for (const TextLine& L : lines) {
    if (!finite_line(L) || !(L.y0 < g.y1 && g.y0 < L.y1)) continue;
    const GutterSide side = x_side(g, box_of(L));
    if (side == GutterSide::left) left = nmax(left, lwid(L));
    if (side == GutterSide::right) right = nmax(right, lwid(L));
  }
  return nmin(left, right) >= kColumnBalance * nmax(left, right);
}

// A heading across the page set in the left column of a two-column stretch, with nothing
// beside it in the right column, the columns above it ending together and the columns below it
// starting together, ends that stretch: the text below it is read after all the text above it.
// A heading of the left column beside the running right column is no such break.
void split_at_headings(const Gutter& g, const std::vector<TextLine>& lines, std::vector<Gutter>& out) {
  std::vector<const TextLine*> cuts;
  for (const TextLine& H : lines) {
    if (!finite_line(H) || H.stacked || !in_region(g, box_of(H)) || x_side(g, box_of(H)) != GutterSide::left)
      continue;
    const float clear = kHeadingClear * H.size;
    float above_left = -kInf, above_right = -kInf, below_left = kInf, below_right = kInf;
    bool beside = false;
    for (const TextLine& L : lines) {
      if (&L == &H || !finite_line(L) || !in_region(g, box_of(L))) continue;
      const GutterSide side = x_side(g, box_of(L));
      if (side != GutterSide::left && side != GutterSide::right) continue;
      float& above = side == GutterSide::left ? above_left : above_right;
      float& below = side == GutterSide::left ? below_left : below_right;
      if (side == GutterSide::right && L.y0 < H.y1 + clear && H.y0 - clear < L.y1) beside = true;
      if (L.y1 <= H.y0) above = nmax(above, L.y1);
      if (L.y0 >= H.y1) below = nmin(below, L.y0);
    }
    const float align = kHeadingAlign * H.size;
    if (!beside && std::fabs(above_left - above_right) <= align &&
        std::fabs(below_left - below_right) <= align)
      cuts.push_back(&H);
  }
  std::sort(cuts.begin(), cuts.end(), [](const TextLine* a, const TextLine* b) { return a->y0 < b->y0; });
  if (cuts.size() > kMaxBreaks) cuts.resize(kMaxBreaks);
  Gutter piece = g;
  for (const TextLine* H : cuts) {
    Gutter above = piece;
    above.floor = nmin(piece.floor, H->y0);
    above.y1 = nmin(piece.y1, H->y0);
    above.y0 = nmin(above.y0, above.y1);
    out.push_back(above);
    piece.ceiling = nmax(piece.ceiling, H->y1);
    piece.y0 = nmax(piece.y0, H->y1);
    piece.y1 = nmax(piece.y1, piece.y0);
  }
  out.push_back(piece);
}

}  // namespace

std::vector<Gutter> order_detail::find_gutters(const std::vector<TextLine>& lines) {
  std::vector<std::size_t> column;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (column_line(lines[i])) column.push_back(i);
  }
  std::uint64_t budget = kGutterBudget;
  auto spend = [&](std::uint64_t n) {
    if (budget < n) return false;
    budget -= n;
    return true;
  };
  std::vector<SideBySide> pairs;
  if (!spend(static_cast<std::uint64_t>(column.size()) * column.size())) return {};
  for (std::size_t a : column) {
    const TextLine& L = lines[a];
    std::size_t best = kNone;
    for (std::size_t b : column) {
      const TextLine& R = lines[b];
      if (b == a || !(R.x0 > L.x1) || !(R.y0 < L.y1 && L.y0 < R.y1)) continue;
      if (!(std::fabs(L.size / R.size - 1) < kSideBySideSize)) continue;
      if (best == kNone || R.x0 < lines[best].x0) best = b;
    }
    if (best != kNone)
      pairs.push_back(SideBySide{a, best, nmin(L.y0, lines[best].y0), nmax(L.y1, lines[best].y1)});
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const SideBySide& a, const SideBySide& b) { return a.top < b.top; });

  std::vector<Found> found;
  std::vector<const SideBySide*> strip_rows, run;
  std::vector<float> barriers;  // middles of the lines that cross a strip
  for (const SideBySide& p : pairs) {
    // The rows whose strips hold the middle of this row's strip: together they leave the
    // narrowest of their strips empty.
    const float c = (lines[p.left].x1 + lines[p.right].x0) / 2;
    if (!spend(found.size())) break;
    bool known = false;
    for (const Found& f : found)
      known =
          known || (f.gutter.x0 < c && c < f.gutter.x1 && f.gutter.y0 <= p.top && p.bottom <= f.gutter.y1);
    if (known) continue;
    if (!spend(pairs.size() + lines.size())) break;
    strip_rows.clear();
    float x0 = -kInf, x1 = kInf;
    for (const SideBySide& q : pairs) {
      if (!(lines[q.left].x1 < c && c < lines[q.right].x0)) continue;
      strip_rows.push_back(&q);
      x0 = nmax(x0, lines[q.left].x1);
      x1 = nmin(x1, lines[q.right].x0);
    }
    // Lines across the strip, and long stretches without rows, split its rows into runs, each
    // a gutter of its own.
    barriers.clear();
    for (const TextLine& X : lines) {
      if (finite_line(X) && crosses(box_of(X), x0, x1)) barriers.push_back(lmid(X));
    }
    std::sort(barriers.begin(), barriers.end());
    run.clear();
    auto close_run = [&] {
      if (run.size() >= kGutterRows && spend(2 * run.size() * lines.size())) {
        if (auto f = gutter_of(lines, run)) found.push_back(*f);
      }
      run.clear();
    };
    for (const SideBySide* q : strip_rows) {
      if (!run.empty()) {
        const float from = (run.back()->top + run.back()->bottom) / 2, to = (q->top + q->bottom) / 2;
        auto it = std::upper_bound(barriers.begin(), barriers.end(), from);
        const float size = lines[q->left].size;
        if ((it != barriers.end() && *it < to) || q->top - run.back()->bottom > kRowBreak * size) close_run();
      }
      run.push_back(q);
    }
    close_run();
  }
  // The columns run on above and below the rows that show the gutter, up to a line that crosses
  // the strip and as far as lines start at a column's left edge without a larger gap than a
  // heading leaves: the heading at the top of a column, a column's short last lines.
  std::vector<Found> extended;
  for (Found& f : found) {
    Gutter& g = f.gutter;
    float ceiling = -kInf, floor = kInf;
    if (!spend(lines.size())) break;
    for (const TextLine& X : lines) {
      if (!finite_line(X) || !crosses(box_of(X), g.x0, g.x1)) continue;
      if (lmid(X) < g.y0) ceiling = nmax(ceiling, X.y1);
      if (lmid(X) > g.y1) floor = nmin(floor, X.y0);
    }
    for (bool grew = true; grew && spend(lines.size());) {
      grew = false;
      for (const TextLine& L : lines) {
        const GutterSide side = x_side(g, box_of(L));
        const bool on_edge = (side == GutterSide::left && std::fabs(L.x0 - g.left_edge) <= kEdgeSlack) ||
                             (side == GutterSide::right && std::fabs(L.x0 - g.x1) <= kEdgeSlack);
        if (L.stacked || !on_edge) continue;
        const float reach = kColumnReach * L.size;
        if (L.y0 < g.y0 && L.y1 >= g.y0 - reach && L.y0 >= ceiling) {
          g.y0 = L.y0;
          grew = true;
        }
        if (L.y1 > g.y1 && L.y0 <= g.y1 + reach && L.y1 <= floor) {
          g.y1 = L.y1;
          grew = true;
        }
      }
    }
    g.ceiling = ceiling;
    g.floor = floor;
    if (spend(2 * lines.size()) && narrow(g, lines) && balanced(g, lines)) extended.push_back(f);
  }
  // One gutter seen from several rows is kept once, as seen from the most rows.
  std::stable_sort(extended.begin(), extended.end(),
                   [](const Found& a, const Found& b) { return a.rows > b.rows; });
  std::vector<Gutter> out;
  for (const Found& f : extended) {
    const Gutter& g = f.gutter;
    bool seen = false;
    for (const Gutter& h : out)
      seen = seen || (overlaps_x(h.x0, h.x1, g.x0, g.x1) && h.y0 < g.y1 && g.y0 < h.y1);
    if (!seen) out.push_back(g);
    if (out.size() == kMaxGutters) break;
  }
  std::vector<Gutter> pieces;
  for (const Gutter& g : out) {
    if (!spend(lines.size() * lines.size())) {
      pieces.push_back(g);
      continue;
    }
    split_at_headings(g, lines, pieces);
  }
  return pieces;
}

GutterSide order_detail::x_side(const Gutter& g, const FrameBox& b) {
  if (crosses(b, g.x0, g.x1)) return GutterSide::across;
  if (b.x0 >= g.x0 && b.x1 <= g.x1) return GutterSide::none;
  return b.x0 < (g.x0 + g.x1) / 2 ? GutterSide::left : GutterSide::right;
}

bool order_detail::in_region(const Gutter& g, const FrameBox& b) {
  return b.y0 < g.floor && g.ceiling < b.y1;
}

bool order_detail::split_by_gutter(const std::vector<Gutter>& gutters, const FrameBox& a, const FrameBox& b) {
  for (const Gutter& g : gutters) {
    if (!in_region(g, a) && !in_region(g, b)) continue;
    const GutterSide sa = x_side(g, a), sb = x_side(g, b);
    if (sa != GutterSide::none && sb != GutterSide::none && sa != sb) return true;
  }
  return false;
}

}  // namespace tarvel::render
