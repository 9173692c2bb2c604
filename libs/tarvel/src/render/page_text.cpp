// The page text run: the interpreter draws a page into a text device; span duplicates are
// replaced; glyphs are grouped by direction, each group is read in its own frame, and the
// groups are joined into the page's PageText.

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "layout_budget.hpp"
#include "nan_minmax.hpp"
#include "tarvel/render/text_device.hpp"
#include "unicode.hpp"

namespace tarvel::render {

namespace {

constexpr std::uint64_t kNoPos = std::numeric_limits<std::uint64_t>::max();
constexpr double kTol = static_cast<double>(0.15f);

float fmin_n(float a, float b) { return static_cast<float>(dmin(a, b)); }
float fmax_n(float a, float b) { return static_cast<float>(dmax(a, b)); }

}  // namespace

std::string PageText::plain_text() const {
  std::string out;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    if (i > 0 && i < line_numbers.size() && line_numbers[i] != line_numbers[i - 1]) {
      out += '\n';
    } else if (i > 0 && i < space_before.size() && space_before[i]) {
      out += ' ';
    }
    out += glyphs[i].text;
  }
  if (!glyphs.empty()) out += '\n';
  return out;
}

// ---------------------------------------------------------------- span duplicates

namespace {

std::int64_t cell_of(float v) {
  const float c = std::floor(v * 0.125f);
  if (std::isnan(c)) return 0;
  if (c >= 9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::max();
  if (c <= -9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(c);
}

// Mixes the two cell numbers in unsigned arithmetic, where overflow wraps by definition.
struct CellHash {
  std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& c) const {
    const auto column = static_cast<std::uint64_t>(c.first), row = static_cast<std::uint64_t>(c.second);
    return std::hash<std::uint64_t>()(column * 0x9E3779B97F4A7C15ull ^ row);
  }
};

struct DuplicateRun {
  std::uint64_t start, end, record;
};

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

}  // namespace

std::vector<TextGlyph> suppress_span_duplicates(std::vector<TextGlyph> G,
                                                const std::vector<SpanRecord>& spans) {
  if (spans.empty()) return G;
  const std::size_t n = G.size();
  std::vector<std::uint8_t> mark(n, 0);
  for (const SpanRecord& s : spans) {
    if (s.inserted && s.inserted_index < n) mark[s.inserted_index] = 1;
  }
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::vector<std::uint64_t>, CellHash> grid;
  for (std::size_t i = 0; i < n; ++i) {
    if (!mark[i]) grid[{cell_of(G[i].bbox[0]), cell_of(G[i].bbox[1])}].push_back(i);
  }
  std::vector<DuplicateRun> runs;
  std::uint64_t budget = 0x400000;
  bool stop = false;
  for (std::size_t si = 0; si < spans.size() && !stop; ++si) {
    const auto& covered = spans[si].covered;
    if (covered.empty()) continue;
    const std::uint64_t L = covered.size();
    auto tol = [](const SpanGlyph& o) {
      const float d = o.bbox[3] - o.bbox[1];
      return 0.2f * (d > 0.1f ? d : 0.1f);
    };
    const SpanGlyph& o0 = covered[0];
    const float t0 = tol(o0);
    const std::int64_t c0 = cell_of(o0.bbox[0] - t0), c1 = cell_of(o0.bbox[0] + t0);
    const std::int64_t r0 = cell_of(o0.bbox[1] - t0), r1 = cell_of(o0.bbox[1] + t0);
    if (c1 < c0 || r1 < r0) continue;
    const std::uint64_t cols = static_cast<std::uint64_t>(c1) - static_cast<std::uint64_t>(c0) + 1;
    const std::uint64_t rows = static_cast<std::uint64_t>(r1) - static_cast<std::uint64_t>(r0) + 1;
    if (cols == 0 || rows == 0 || sat_mul(cols, rows) > 4096) continue;
    for (std::int64_t c = c0; c <= c1 && !stop; ++c) {
      for (std::int64_t r = r0; r <= r1 && !stop; ++r) {
        if (budget == 0) {
          stop = true;
          break;
        }
        --budget;
        auto it = grid.find({c, r});
        if (it == grid.end()) continue;
        for (std::uint64_t k : it->second) {
          if (2 * L >= budget) {
            stop = true;
            break;
          }
          budget -= 2 * L + 1;
          if (k + L < k || k + L > n) continue;
          bool ok = true;
          for (std::uint64_t i = 0; i < L && ok; ++i) {
            const TextGlyph& g = G[k + i];
            const SpanGlyph& o = covered[i];
            const float t = tol(o);
            ok = !mark[k + i] && g.text == o.text && std::fabs(g.bbox[0] - o.bbox[0]) < t &&
                 std::fabs(g.bbox[1] - o.bbox[1]) < t;
          }
          if (!ok) continue;
          for (std::uint64_t i = 0; i < L; ++i) mark[k + i] = 1;
          runs.push_back(DuplicateRun{k, k + L, si});
        }
      }
    }
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [](const DuplicateRun& a, const DuplicateRun& b) { return a.start < b.start; });
  std::vector<TextGlyph> out;
  out.reserve(n);
  std::uint64_t text_budget = 0x400000;
  std::size_t next = 0;
  std::uint64_t p = 0;
  while (p < n) {
    if (next >= runs.size() || p != runs[next].start) {
      out.push_back(std::move(G[p]));
      ++p;
      continue;
    }
    const DuplicateRun run = runs[next++];
    const bool valid = run.end >= run.start && run.end <= n;
    const std::string& text = spans[run.record].text;
    if (valid) {
      if (text_budget < text.size()) {
        for (std::uint64_t k = run.start; k < run.end; ++k) out.push_back(std::move(G[k]));
      } else {
        text_budget -= text.size();
        if (uni::has_printable(text)) {
          auto merged = merge_run(G, run.start, run.end, text);
          if (merged) {
            out.push_back(std::move(*merged));
          } else {
            for (std::uint64_t k = run.start; k < run.end; ++k) out.push_back(std::move(G[k]));
          }
        }
      }
    }
    p = std::max(run.end, p + 1);
  }
  return out;
}

// ---------------------------------------------------------------- ordering helpers

OrientedOrder order_glyphs(const std::vector<TextGlyph>& glyphs, std::vector<std::uint64_t> indices,
                           std::vector<FrameBox> boxes, bool axis_aligned, std::uint8_t turn) {
  OrientedOrder out;
  float top = std::numeric_limits<float>::infinity();
  std::vector<LayoutGlyph> items;
  std::vector<std::uint64_t> item_index;  // position in indices of each item
  items.reserve(indices.size());
  for (std::size_t k = 0; k < indices.size() && k < boxes.size(); ++k) {
    const std::uint64_t i = indices[k];
    if (i >= glyphs.size()) continue;
    top = fmin_n(top, glyphs[i].bbox[1]);
    LayoutGlyph lg;
    lg.text = glyphs[i].text;
    lg.bbox = boxes[k];
    lg.quad = glyphs[i].quad;
    lg.tag = glyphs[i].heading;
    items.push_back(std::move(lg));
    item_index.push_back(k);
  }
  ReadingOrder r = build_reading_order(items);
  ReadingOrder mapped;
  for (std::size_t k = 0; k < r.glyph_order.size(); ++k) {
    const std::uint64_t e = r.glyph_order[k] < item_index.size() ? item_index[r.glyph_order[k]] : kNoPos;
    if (e >= indices.size()) continue;
    mapped.glyph_order.push_back(indices[e]);
    mapped.line_numbers.push_back(r.line_numbers[k]);
    mapped.space_before.push_back(r.space_before[k]);
  }
  out.order = std::move(mapped);
  out.top = std::isnan(top) ? std::numeric_limits<float>::infinity() : top;
  out.axis_aligned = axis_aligned;
  out.turn = turn;
  return out;
}

void sort_oriented_orders(std::vector<OrientedOrder>& list) {
  auto less = [](const OrientedOrder& a, const OrientedOrder& b) { return total_less(a.top, b.top); };
  if (list.size() <= 20) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      for (std::size_t j = i; j > 0 && less(list[j], list[j - 1]); --j) std::swap(list[j], list[j - 1]);
    }
  } else {
    std::stable_sort(list.begin(), list.end(), less);
  }
}

std::vector<OrientedOrder> order_quarter_turns(std::array<std::vector<std::uint64_t>, 4> buckets,
                                               const std::vector<TextGlyph>& glyphs, float W, float H) {
  std::vector<OrientedOrder> out;
  out.reserve(4);
  for (std::uint8_t t = 0; t < 4; ++t) {
    auto& list = buckets[t];
    if (list.empty()) continue;
    std::vector<FrameBox> boxes;
    boxes.reserve(list.size());
    for (std::uint64_t i : list) {
      const auto& b = glyphs[i].bbox;
      const float x0 = b[0], y0 = b[1], x1 = b[2], y1 = b[3];
      switch (t) {
        case 0: boxes.push_back({x0, y0, x1, y1}); break;
        case 1: boxes.push_back({y0, W - x1, y1, W - x0}); break;
        case 2: boxes.push_back({W - x1, H - y1, W - x0, H - y0}); break;
        default: boxes.push_back({H - y1, x0, H - y0, x1}); break;
      }
    }
    out.push_back(order_glyphs(glyphs, std::move(list), std::move(boxes), true, t));
  }
  if (out.size() > 1) sort_oriented_orders(out);
  return out;
}

std::uint64_t first_position(const std::vector<std::uint64_t>& indices,
                             const std::vector<std::uint64_t>& table) {
  std::uint64_t best = kNoPos;
  for (std::uint64_t i : indices) {
    if (i < table.size()) best = std::min(best, table[i]);
  }
  return best;
}

void append_group_order(std::vector<std::optional<PageGlyph>>& table, PageText& out,
                        const std::vector<std::uint64_t>& indices, const std::vector<std::uint32_t>& numbers,
                        const std::vector<std::uint8_t>& flags) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint32_t base =
      out.line_numbers.empty() ? 0 : (out.line_numbers.back() == kMax ? kMax : out.line_numbers.back() + 1);
  const std::size_t n = std::min({indices.size(), numbers.size(), flags.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t g = indices[i];
    if (g >= table.size() || !table[g]) continue;
    out.glyphs.push_back(std::move(*table[g]));
    table[g].reset();
    const std::uint64_t num = static_cast<std::uint64_t>(base) + numbers[i];
    out.line_numbers.push_back(num > kMax ? kMax : static_cast<std::uint32_t>(num));
    out.space_before.push_back(flags[i]);
  }
}

// ---------------------------------------------------------------- group line frames

namespace {

struct FrameMeasure {
  double S, E, lo, hi;
};

FrameMeasure measure(const TextGlyph& g, double c, double s) {
  auto a = [&](int k) { return c * g.quad[2 * k] + s * g.quad[2 * k + 1]; };
  auto n = [&](int k) { return c * g.quad[2 * k + 1] - s * g.quad[2 * k]; };
  FrameMeasure m{(a(0) + a(3)) / 2, (a(1) + a(2)) / 2, std::numeric_limits<double>::infinity(),
                 -std::numeric_limits<double>::infinity()};
  for (int k = 0; k < 4; ++k) {
    m.lo = dmin(m.lo, n(k));
    m.hi = dmax(m.hi, n(k));
  }
  return m;
}

}  // namespace

void layout_group(GlyphGroup group, const std::vector<TextGlyph>& glyphs, std::vector<OrientedOrder>& out) {
  std::vector<FrameBox> boxes;
  boxes.reserve(group.indices.size());
  if (group.direction) {
    const double c = (*group.direction)[0], s = (*group.direction)[1];
    for (std::uint64_t i : group.indices) {
      const FrameMeasure m = measure(glyphs[i], c, s);
      boxes.push_back(FrameBox{static_cast<float>(dmin(m.S, m.E)), static_cast<float>(m.lo),
                               static_cast<float>(dmax(m.S, m.E)), static_cast<float>(m.hi)});
    }
  } else {
    double t = 0, v = 0;
    std::array<double, 2> prev_dir{1, 0};
    double prev_start = 0, prev_lo = 0, prev_hi = 0;
    for (std::size_t k = 0; k < group.indices.size(); ++k) {
      const TextGlyph& g = glyphs[group.indices[k]];
      if (k > 0) {
        const FrameMeasure pm = measure(g, prev_dir[0], prev_dir[1]);
        t += dmin(pm.S, pm.E) - prev_start;
        v += ((pm.lo + pm.hi) - (prev_lo + prev_hi)) / 2;
      }
      const FrameMeasure m = measure(g, g.direction[0], g.direction[1]);
      const double w = dmax(m.S, m.E) - dmin(m.S, m.E);
      const double q = (m.hi - m.lo) / 2;
      boxes.push_back(FrameBox{static_cast<float>(t), static_cast<float>(v - q), static_cast<float>(t + w),
                               static_cast<float>(v + q)});
      prev_dir = g.direction;
      prev_start = dmin(m.S, m.E);
      prev_lo = m.lo;
      prev_hi = m.hi;
    }
  }
  out.push_back(order_glyphs(glyphs, std::move(group.indices), std::move(boxes), false, 0));
}

// ---------------------------------------------------------------- page assembly

namespace {

bool off_axis(const TextGlyph& g) {
  return std::min(std::fabs(g.direction[0]), std::fabs(g.direction[1])) > kTol;
}
bool agree(const std::array<double, 2>& d, const std::array<double, 2>& e) {
  const double dot = d[0] * e[0] + d[1] * e[1];
  const double cross = d[0] * e[1] - d[1] * e[0];
  return dot > 0 && std::fabs(cross) <= kTol;
}

struct Line {
  std::size_t begin, end;  // range within the record's lists
};

std::vector<Line> split_lines(const ReadingOrder& r) {
  std::vector<Line> lines;
  for (std::size_t i = 0; i < r.glyph_order.size();) {
    std::size_t j = i + 1;
    while (j < r.glyph_order.size() && r.line_numbers[j] == r.line_numbers[i]) ++j;
    lines.push_back(Line{i, j});
    i = j;
  }
  return lines;
}

struct Pending {
  std::vector<std::uint64_t> indices;
  std::vector<std::uint8_t> flags;
  std::uint64_t key = kNoPos;
};

}  // namespace

PageText assemble_page(std::vector<TextGlyph> G, float W, float H) {
  const std::size_t n = G.size();
  std::vector<std::uint8_t> marked(n, 0);
  std::vector<GlyphGroup> chained;
  // Runs of glyphs whose direction turns a little from glyph to glyph: text on a curve.
  std::size_t run_start = 0;
  auto close_run = [&](std::size_t begin, std::size_t end) {
    bool any_off = false, all_agree = true;
    for (std::size_t k = begin; k < end; ++k) {
      any_off = any_off || off_axis(G[k]);
      all_agree = all_agree && agree(G[begin].direction, G[k].direction);
    }
    if (any_off && !all_agree) {
      GlyphGroup g;
      for (std::size_t k = begin; k < end; ++k) {
        g.indices.push_back(k);
        marked[k] = 1;
      }
      chained.push_back(std::move(g));
    }
  };
  for (std::size_t i = 1; i <= n; ++i) {
    bool cont = false;
    if (i < n) {
      const TextGlyph& A = G[i - 1];
      const TextGlyph& B = G[i];
      const double c = A.direction[0], s = A.direction[1];
      const double dot = c * B.direction[0] + s * B.direction[1];
      const double cross = c * B.direction[1] - s * B.direction[0];
      if (std::fabs(cross) < dot) {
        const FrameMeasure ma = measure(A, c, s);
        const FrameMeasure mb = measure(B, c, s);
        const FrameMeasure mbo = measure(B, B.direction[0], B.direction[1]);
        const double h = dmax(dmin(ma.hi - ma.lo, mbo.hi - mbo.lo), 0.1);
        const double ca = (ma.lo + ma.hi) / 2, cb = (mb.lo + mb.hi) / 2;
        cont = std::fabs(ca - cb) < 0.5 * h && dmin(mb.S, mb.E) - dmax(ma.S, ma.E) < 3 * h &&
               dmin(mb.S, mb.E) > dmin(ma.S, ma.E) - 2 * h;
      }
    }
    if (!cont) {
      if (n > 0) close_run(run_start, i);
      run_start = i;
    }
  }
  std::vector<GlyphGroup> direction_groups;
  std::array<std::vector<std::uint64_t>, 4> buckets;
  for (std::size_t i = 0; i < n; ++i) {
    if (marked[i]) continue;
    if (off_axis(G[i])) {
      spend_layout(direction_groups.size());
      bool joined = false;
      for (auto& dg : direction_groups) {
        if (agree(*dg.direction, G[i].direction)) {
          dg.indices.push_back(i);
          joined = true;
          break;
        }
      }
      if (!joined) direction_groups.push_back(GlyphGroup{G[i].direction, {i}});
    } else {
      buckets[G[i].orientation & 3].push_back(i);
    }
  }
  std::vector<OrientedOrder> R = order_quarter_turns(std::move(buckets), G, W, H);

  // The main body: the upright record when it is strictly the largest.
  std::size_t main = kNoPos;
  for (std::size_t k = 0; k < R.size(); ++k) {
    if (R[k].axis_aligned && R[k].turn == 0) {
      main = k;
      break;
    }
  }
  if (main != kNoPos) {
    for (std::size_t k = 0; k < R.size(); ++k) {
      if (k != main && R[k].order.glyph_order.size() >= R[main].order.glyph_order.size()) {
        main = kNoPos;
        break;
      }
    }
  }
  std::vector<Pending> pending;
  std::vector<std::uint64_t> main_pos;
  if (main != kNoPos) {
    float bx0 = std::numeric_limits<float>::infinity(), by0 = bx0, bx1 = -bx0, by1 = -bx0;
    for (std::uint64_t g : R[main].order.glyph_order) {
      bx0 = fmin_n(bx0, G[g].bbox[0]);
      by0 = fmin_n(by0, G[g].bbox[1]);
      bx1 = fmax_n(bx1, G[g].bbox[2]);
      by1 = fmax_n(by1, G[g].bbox[3]);
    }
    for (std::size_t k = 0; k < R.size(); ++k) {
      if (k == main || !R[k].axis_aligned || (R[k].turn != 1 && R[k].turn != 3)) continue;
      ReadingOrder& r = R[k].order;
      ReadingOrder keep;
      for (const Line& l : split_lines(r)) {
        float x0 = std::numeric_limits<float>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
        for (std::size_t i = l.begin; i < l.end; ++i) {
          const auto& b = G[r.glyph_order[i]].bbox;
          x0 = fmin_n(x0, b[0]);
          y0 = fmin_n(y0, b[1]);
          x1 = fmax_n(x1, b[2]);
          y1 = fmax_n(y1, b[3]);
        }
        const float cx = (x1 + x0) / 2, cy = (y1 + y0) / 2;
        if (cx >= bx0 && cx <= bx1 && cy >= by0 && cy <= by1) {
          Pending p;
          p.indices.assign(r.glyph_order.begin() + static_cast<std::ptrdiff_t>(l.begin),
                           r.glyph_order.begin() + static_cast<std::ptrdiff_t>(l.end));
          p.flags.assign(r.space_before.begin() + static_cast<std::ptrdiff_t>(l.begin),
                         r.space_before.begin() + static_cast<std::ptrdiff_t>(l.end));
          pending.push_back(std::move(p));
        } else {
          for (std::size_t i = l.begin; i < l.end; ++i) {
            keep.glyph_order.push_back(r.glyph_order[i]);
            keep.line_numbers.push_back(r.line_numbers[i]);
            keep.space_before.push_back(r.space_before[i]);
          }
        }
      }
      r = std::move(keep);
    }
    if (!pending.empty()) {
      std::vector<std::uint64_t> idx = R[main].order.glyph_order;
      for (const Pending& p : pending) idx.insert(idx.end(), p.indices.begin(), p.indices.end());
      std::vector<FrameBox> boxes;
      for (std::uint64_t g : idx)
        boxes.push_back(FrameBox{G[g].bbox[0], G[g].bbox[1], G[g].bbox[2], G[g].bbox[3]});
      OrientedOrder o = order_glyphs(G, std::move(idx), std::move(boxes), true, 0);
      main_pos.assign(n, kNoPos);
      for (std::size_t k = 0; k < o.order.glyph_order.size(); ++k) {
        if (o.order.glyph_order[k] < n) main_pos[o.order.glyph_order[k]] = k;
      }
      for (Pending& p : pending) p.key = first_position(p.indices, main_pos);
      std::stable_sort(pending.begin(), pending.end(),
                       [](const Pending& a, const Pending& b) { return a.key < b.key; });
    }
  }
  std::vector<OrientedOrder> groups;
  groups.reserve(chained.size() + direction_groups.size());
  for (auto& g : chained) layout_group(std::move(g), G, groups);
  for (auto& g : direction_groups) layout_group(std::move(g), G, groups);
  std::vector<std::uint64_t> page_pos;
  if (!groups.empty()) {
    std::array<std::vector<std::uint64_t>, 4> all;
    for (std::size_t i = 0; i < n; ++i) all[G[i].orientation & 3].push_back(i);
    auto second = order_quarter_turns(std::move(all), G, W, H);
    page_pos.assign(n, kNoPos);
    std::uint64_t count = 0;
    for (const auto& rec : second) {
      for (std::uint64_t g : rec.order.glyph_order) {
        if (g < n) page_pos[g] = count++;
      }
    }
    std::stable_sort(groups.begin(), groups.end(), [&](const OrientedOrder& a, const OrientedOrder& b) {
      return first_position(a.order.glyph_order, page_pos) < first_position(b.order.glyph_order, page_pos);
    });
  }
  std::vector<std::optional<PageGlyph>> table(n);
  for (std::size_t i = 0; i < n; ++i) {
    PageGlyph pg;
    pg.text = std::move(G[i].text);
    pg.bbox = G[i].bbox;
    pg.quad = G[i].quad;
    pg.heading = G[i].heading;
    table[i] = std::move(pg);
  }
  PageText out;
  std::size_t next_group = 0, next_pending = 0;
  auto append_group = [&](const OrientedOrder& o) {
    append_group_order(table, out, o.order.glyph_order, o.order.line_numbers, o.order.space_before);
  };
  auto append_line = [&](const std::vector<std::uint64_t>& idx, const std::vector<std::uint8_t>& flags) {
    append_group_order(table, out, idx, std::vector<std::uint32_t>(idx.size(), 0), flags);
  };
  for (std::size_t k = 0; k < R.size(); ++k) {
    const ReadingOrder& r = R[k].order;
    for (const Line& l : split_lines(r)) {
      std::vector<std::uint64_t> idx(r.glyph_order.begin() + static_cast<std::ptrdiff_t>(l.begin),
                                     r.glyph_order.begin() + static_cast<std::ptrdiff_t>(l.end));
      std::vector<std::uint8_t> flags(r.space_before.begin() + static_cast<std::ptrdiff_t>(l.begin),
                                      r.space_before.begin() + static_cast<std::ptrdiff_t>(l.end));
      if (next_group < groups.size()) {
        const std::uint64_t key = first_position(idx, page_pos);
        while (next_group < groups.size() &&
               first_position(groups[next_group].order.glyph_order, page_pos) < key) {
          append_group(groups[next_group++]);
        }
      }
      if (k == main && next_pending < pending.size()) {
        const std::uint64_t key = first_position(idx, main_pos);
        while (next_pending < pending.size() && pending[next_pending].key < key) {
          append_line(pending[next_pending].indices, pending[next_pending].flags);
          ++next_pending;
        }
      }
      append_line(idx, flags);
    }
    if (k == main) {
      while (next_pending < pending.size()) {
        append_line(pending[next_pending].indices, pending[next_pending].flags);
        ++next_pending;
      }
    }
  }
  while (next_group < groups.size()) append_group(groups[next_group++]);
  return out;
}

// ---------------------------------------------------------------- the page run

std::expected<PageText, TextRunError> extract_page_glyphs(const quilo::mupdf::Document& pages,
                                                          std::uint64_t index, const DocumentContext& context,
                                                          TextExclusions exclusions) {
  if (index >= pages.page_count()) return std::unexpected(TextRunError{"the page could not be read", false});
  auto info = pages.page_info(index);
  if (!info) return std::unexpected(TextRunError{info.error().message, true});
  const auto& rb = info->render_box;
  const auto& m = info->page_transform;
  PageBox box{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
              -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (auto [x, y] : {std::pair{rb.x0, rb.y0}, {rb.x1, rb.y0}, {rb.x1, rb.y1}, {rb.x0, rb.y1}}) {
    const double px = m.a * x + m.c * y + m.e, py = m.b * x + m.d * y + m.f;
    box.x0 = dmin(box.x0, px);
    box.y0 = dmin(box.y0, py);
    box.x1 = dmax(box.x1, px);
    box.y1 = dmax(box.y1, py);
  }
  auto warned = std::make_shared<bool>(false);
  quilo::mupdf::DrawOptions options = draw_options(context);
  options.warn = [warned, pass_on = std::move(options.warn)](std::uint8_t kind) {
    if (kind == 2) *warned = true;
    pass_on(kind);
  };
  TextDevice device(box, std::move(exclusions));
  auto drawn = pages.draw_page(index, device, options);
  if (!drawn) {
    const bool stopped = drawn.error().stop != quilo::mupdf::Stop::none;
    return std::unexpected(TextRunError{drawn.error().message, !stopped, stopped});
  }
  device.end_span();
  if (device.mixed) {
    return std::unexpected(TextRunError{
        "a replacement text span mixes included and excluded content; disable the exclusions to count this page",
        false});
  }
  LayoutBudget budget(context.layout_steps, context.cancel.get());
  try {
    std::vector<TextGlyph> glyphs = suppress_span_duplicates(std::move(device.glyphs), device.span_records);
    // The page's size after rotation, in page units.
    const float u = info->user_unit;
    float w = static_cast<float>(rb.x1 - rb.x0), h = static_cast<float>(rb.y1 - rb.y0);
    float W, H;
    if (std::fabs(w) <= 0x1p-12f || std::fabs(h) <= 0x1p-12f) {
      W = 612;
      H = 792;
    } else {
      W = std::max(w, 1 / u) * u;
      H = std::max(h, 1 / u) * u;
    }
    if (info->rotation == 1 || info->rotation == 3) std::swap(W, H);
    PageText text = assemble_page(std::move(glyphs), W, H);
    text.warned = *warned;
    return text;
  } catch (const LayoutStopped& stopped) {
    return std::unexpected(TextRunError{
        stopped.cancelled
            ? std::string("the text layout was cancelled")
            : "the page's text layout needs more than " + std::to_string(context.layout_steps) + " steps",
        false, true});
  }
}

}  // namespace tarvel::render
