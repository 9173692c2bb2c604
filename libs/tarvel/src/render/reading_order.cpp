// Reading order of one glyph group. All arithmetic is single precision; comparisons with NaN
// are false, running minima and maxima skip NaN, float sort keys use the total order.

#include "tarvel/render/reading_order.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "layout_budget.hpp"
#include "unicode.hpp"

namespace tarvel::render {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

float nmin(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}
float nmax(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b > a ? b : a;
}
std::uint32_t total_key(float f) {
  auto u = std::bit_cast<std::uint32_t>(f);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}
float hgt(const FrameBox& b) {
  float d = b.y1 - b.y0;
  return d > 0.1f ? d : 0.1f;
}
float wid(const FrameBox& b) { return b.x1 - b.x0; }
float mid(const FrameBox& b) { return (b.y0 + b.y1) / 2; }
FrameBox box_of(const TextLine& l) { return FrameBox{l.x0, l.y0, l.x1, l.y1}; }
float lmid(const TextLine& l) { return (l.y0 + l.y1) / 2; }
float lwid(const TextLine& l) { return l.x1 - l.x0; }
bool same_text(const LayoutGlyph& a, const LayoutGlyph& b) { return a.text == b.text; }

template <class T, class Less>
void small_stable_sort(std::vector<T>& v, Less less) {
  if (v.size() <= 20) {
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

}  // namespace

bool total_less(float a, float b) { return total_key(a) < total_key(b); }

// ---------------------------------------------------------------- glyph de-duplication

std::vector<std::uint8_t> dedup_glyphs(const std::vector<LayoutGlyph>& items) {
  std::vector<std::uint8_t> keep(items.size(), 1);
  for (std::size_t i = 1; i < items.size(); ++i) {
    const FrameBox& bi = items[i].bbox;
    const float yt = 0.2f * hgt(bi);
    const float w = wid(bi);
    const float xt = w > 0 ? nmin(0.5f * w, yt) : yt;
    const std::size_t lo = i >= 4 ? i - 4 : 0;
    for (std::size_t j = i; j-- > lo;) {
      const FrameBox& bj = items[j].bbox;
      if (keep[j] && same_text(items[j], items[i]) && std::fabs(bj.x0 - bi.x0) < xt &&
          std::fabs(bj.y0 - bi.y0) < yt) {
        keep[i] = 0;
        break;
      }
    }
  }
  return keep;
}

// ---------------------------------------------------------------- line building

bool attaches_as_mark(const LayoutGlyph& e, const LayoutGlyph& c) {
  if (c.text.empty()) return false;
  bool ok = uni::each_char(c.text, [](char32_t ch) { return uni::is_nsm(ch) && !uni::is_rtl_block(ch); });
  if (!ok) return false;
  bool non_ws = false, rtl = false;
  uni::each_char(e.text, [&](char32_t ch) {
    if (!uni::is_white_space(ch)) non_ws = true;
    if (uni::is_rtl_block(ch)) rtl = true;
    return true;
  });
  if (!non_ws || rtl) return false;
  const float t = 0.3f * hgt(c.bbox);
  return e.bbox.x0 - t <= c.bbox.x0 && c.bbox.x0 <= e.bbox.x1 + t;
}

bool is_script(const FrameBox& X, float x, const FrameBox& Y, float y) {
  if (!(x >= 0.45f * y)) return false;
  if (!(wid(X) < 3 * y)) return false;
  if (!(x < 0.9f * y || (x <= y && wid(X) < wid(Y)))) return false;
  const float mx = mid(X), my = mid(Y);
  if (my > mx) {
    const float d = my - mx;
    return 0.12f * y <= d && d < 0.7f * y && Y.y1 - X.y1 >= 0.15f * y && X.y1 > Y.y0 + 0.25f * y;
  }
  if (my <= mx) {
    const float d = mx - my;
    return 0.12f * y <= d && d < 0.5f * y && X.y1 > Y.y1 && Y.y1 > X.y0 + 0.5f * x && X.y0 >= Y.y0 - 0.2f * x;
  }
  return false;
}

void grow_line(TextLine& L, const FrameBox& B, float s) {
  const float a = L.size;
  const FrameBox lb = box_of(L);
  if (s > 1.15f * a || is_script(lb, a, B, s)) {
    L.y0 = B.y0;
    L.y1 = B.y1;
  } else if (a > 1.15f * s || is_script(B, s, lb, a)) {
  } else {
    L.y0 = nmin(L.y0, B.y0);
    L.y1 = nmax(L.y1, B.y1);
  }
  L.x0 = nmin(L.x0, B.x0);
  L.x1 = nmax(L.x1, B.x1);
  L.size = nmax(a, s);
}

void build_lines(const std::vector<const LayoutGlyph*>& P, std::vector<TextLine>& lines,
                 std::vector<std::uint64_t>& anchor) {
  const std::size_t n = P.size();
  anchor.resize(n);
  std::iota(anchor.begin(), anchor.end(), 0);
  float line_x = 0, spread = 0;
  auto open = [&](std::size_t i) {
    const LayoutGlyph& g = *P[i];
    TextLine l;
    l.first = i;
    l.end = i + 1;
    l.x0 = g.bbox.x0;
    l.y0 = g.bbox.y0;
    l.x1 = g.bbox.x1;
    l.y1 = g.bbox.y1;
    l.size = hgt(g.bbox);
    l.ink_right = uni::is_blank(g.text) ? -kInf : g.bbox.x1;
    lines.push_back(std::move(l));
    line_x = g.bbox.x0;
    spread = 0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const LayoutGlyph& g = *P[i];
    const float h = hgt(g.bbox);
    if (lines.empty()) {
      open(i);
      continue;
    }
    TextLine& L = lines.back();
    const std::size_t p = L.end - 1;
    const std::size_t q = anchor[p];
    const LayoutGlyph& b = *P[q];
    const float hb = hgt(b.bbox);
    bool join = false;
    const bool mark = attaches_as_mark(*P[p], g) || (q != p && attaches_as_mark(b, g));
    if (mark && hb > std::fabs(mid(g.bbox) - mid(b.bbox))) {
      join = true;
    } else {
      const float gap = g.bbox.x0 - b.bbox.x1;
      const float hm = nmin(h, hb);
      const float a = L.size;
      const float lj = nmin(a, h);
      const float r = std::fabs(gap) < hm ? nmax(h, hb) : hm;
      const bool aligned = gap < 3 * hm && std::fabs(mid(g.bbox) - mid(b.bbox)) < 0.5f * r;
      const bool similar =
          std::fabs(mid(g.bbox) - lmid(L)) < 0.3f * lj && std::fabs(a / h - 1) < 0.35f && gap < 3 * lj;
      const bool script =
          gap < 1.2f * a && (is_script(g.bbox, h, box_of(L), a) || is_script(box_of(L), a, g.bbox, h));
      join = (aligned || similar || script) && g.bbox.x0 > b.bbox.x0 - 2 * lj;
    }
    if (join) {
      // The same text drawn again over the start of the line opens a line of its own.
      const LayoutGlyph& s = *P[L.first];
      const float t0 = 0.2f * h;
      if (same_text(s, g) && std::fabs(s.bbox.x0 - g.bbox.x0) < t0 && std::fabs(s.bbox.y0 - g.bbox.y0) < t0 &&
          std::isfinite(spread) && spread > hgt(s.bbox) && i + 2 < n && L.first + 2 < n) {
        bool repeat = true;
        for (std::size_t k = 1; k <= 2 && repeat; ++k) {
          const LayoutGlyph& u = *P[L.first + k];
          const LayoutGlyph& v = *P[i + k];
          const float tk = 0.2f * hgt(v.bbox);
          repeat = same_text(u, v) && std::fabs(u.bbox.x0 - v.bbox.x0) < tk &&
                   std::fabs(u.bbox.y0 - v.bbox.y0) < tk;
        }
        if (repeat) join = false;
      }
    }
    if (!join) {
      open(i);
      continue;
    }
    if (attaches_as_mark(*P[i - 1], g) ||
        (anchor[i - 1] != i - 1 && attaches_as_mark(*P[anchor[i - 1]], g))) {
      anchor[i] = anchor[i - 1];
    }
    L.end = i + 1;
    grow_line(L, g.bbox, h);
    if (!uni::is_blank(g.text)) L.ink_right = nmax(L.ink_right, g.bbox.x1);
    spread = nmax(spread, nmax(std::fabs(g.bbox.x0 - line_x), std::fabs(g.bbox.x1 - line_x)));
  }
}

// ---------------------------------------------------------------- duplicate lines

namespace {

std::int32_t sat_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}
std::int32_t sat_add32(std::int32_t a, int d) {
  std::int64_t r = static_cast<std::int64_t>(a) + d;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

struct LineKey {
  std::uint64_t hash;
  std::int32_t x, y;
  bool operator==(const LineKey&) const = default;
};
struct LineKeyHash {
  std::size_t operator()(const LineKey& k) const {
    return std::hash<std::uint64_t>()(k.hash ^
                                      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.x)) << 32) ^
                                      static_cast<std::uint32_t>(k.y) * 0x9E3779B97F4A7C15ull);
  }
};

}  // namespace

void suppress_duplicate_lines(const std::vector<const LayoutGlyph*>& P, std::vector<TextLine>& lines) {
  std::size_t enterable = 0;
  for (const auto& l : lines) enterable += (l.end - l.first >= 2);
  std::unordered_map<LineKey, std::uint64_t, LineKeyHash> index;
  index.reserve(enterable);
  std::vector<std::uint64_t> next(lines.size(), kNone);
  std::size_t w = 0;
  for (std::size_t r = 0; r < lines.size(); ++r) {
    const TextLine& C = lines[r];
    if (C.end - C.first < 2) {
      std::swap(lines[w], lines[r]);
      ++w;
      continue;
    }
    std::uint64_t hash = 0xcbf29ce484222325ull;
    auto feed = [&](unsigned char byte) {
      hash ^= byte;
      hash *= 0x100000001b3ull;
    };
    for (std::uint64_t k = C.first; k < C.end; ++k) {
      const std::string& t = P[k]->text;
      std::uint64_t len = t.size();
      for (int b = 0; b < 8; ++b) feed(static_cast<unsigned char>(len >> (8 * b)));
      for (char ch : t) feed(static_cast<unsigned char>(ch));
    }
    const float q = 0.2f * C.size;
    const LayoutGlyph& F = *P[C.first];
    const LineKey key{hash, sat_i32(std::floor(F.bbox.x0 / q)), sat_i32(std::floor(F.bbox.y0 / q))};
    int budget = 32;
    auto matches = [&](const TextLine& K) {
      const std::uint64_t n = C.end - C.first;
      if (K.end - K.first != n) return false;
      for (std::uint64_t j = 0; j < n; ++j) {
        const LayoutGlyph& c = *P[C.first + j];
        const LayoutGlyph& d = *P[K.first + j];
        const float t = 0.2f * hgt(c.bbox);
        if (!(same_text(c, d) && std::fabs(d.bbox.x0 - c.bbox.x0) < t &&
              std::fabs(d.bbox.y0 - c.bbox.y0) < t))
          return false;
      }
      return true;
    };
    auto probe = [&](int dx, int dy) {
      auto it = index.find(LineKey{key.hash, sat_add32(key.x, dx), sat_add32(key.y, dy)});
      if (it == index.end()) return false;
      for (std::uint64_t k = it->second; k != kNone; k = next[k]) {
        if (budget == 0) return false;
        --budget;
        if (matches(lines[k])) return true;
      }
      return false;
    };
    bool dup = false;
    for (int dx = -1; dx <= 1 && !dup; ++dx) {
      for (int dy = -1; dy <= 1 && !dup; ++dy) dup = probe(dx, dy);
    }
    if (dup) continue;
    auto it = index.find(key);
    next[w] = it == index.end() ? kNone : it->second;
    index[key] = w;
    std::swap(lines[w], lines[r]);
    ++w;
  }
  lines.resize(w);
}

// ---------------------------------------------------------------- stacked lines

namespace {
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
    if (count < 8) continue;
    if (!(std::isfinite(l.x0) && std::isfinite(l.y0) && std::isfinite(l.x1) && std::isfinite(l.y1))) continue;
    groups[{count, sat_round(8 * l.x0), sat_round(8 * l.x1), sat_round(8 * (l.y1 - l.y0))}].push_back(i);
  }
  for (auto& [key, group] : groups) {
    if (group.size() < 4) continue;
    small_stable_sort(group,
                      [&](std::size_t a, std::size_t b) { return total_less(lines[a].y0, lines[b].y0); });
    std::size_t run_start = 0;
    for (std::size_t k = 1; k <= group.size(); ++k) {
      bool touch = false;
      if (k < group.size()) {
        const TextLine& a = lines[group[k - 1]];
        const TextLine& b = lines[group[k]];
        touch = 0.05f * (a.y1 - a.y0) >= std::fabs(b.y0 - a.y1);
      }
      if (!touch) {
        if (k - run_start >= 4) {
          for (std::size_t m = run_start; m < k; ++m) lines[group[m]].stacked = true;
        }
        run_start = k;
      }
    }
  }
}

// ---------------------------------------------------------------- line merging

namespace {

bool adjacent(const TextLine& A, const TextLine& B) {
  const float s = nmin(A.size, B.size);
  const float gap = nmax(B.x0 - A.x1, A.x0 - B.x1);
  const bool near = gap < 1.2f * s || (std::isfinite(A.ink_right) && A.x1 - A.ink_right >= 2 * s &&
                                       0 <= B.x0 - A.x1 && B.x0 - A.x1 < 8 * s);
  return near && A.stacked == B.stacked && std::fabs(lmid(A) - lmid(B)) < 0.3f * s &&
         std::fabs(A.size / B.size - 1) < 0.35f;
}

bool base_of(const TextLine& X, const TextLine& Y) {
  return lwid(Y) > lwid(X) && nmax(X.x0 - Y.x1, Y.x0 - X.x1) < 1.2f * Y.size && X.stacked == Y.stacked &&
         is_script(box_of(X), X.size, box_of(Y), Y.size);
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
  for (;;) {
    // Pass 1: fragments of one visual line.
    bool again = true;
    while (again) {
      again = false;
      for (std::size_t a = 0; a < lines.size() && !again; ++a) {
        spend_layout(lines.size());
        for (std::size_t b = 0; b < lines.size() && !again; ++b) {
          if (a == b || !adjacent(lines[a], lines[b])) continue;
          TextLine taken = std::move(lines[b]);
          lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(b));
          const std::size_t ai = b < a ? a - 1 : a;
          merge_into(lines[ai], std::move(taken));
          again = true;
        }
      }
    }
    // Pass 2: superscripts and subscripts into their base lines.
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

// ---------------------------------------------------------------- blocks and block order

std::vector<TextBlock> group_blocks(const std::vector<TextLine>& lines,
                                    const std::vector<std::uint64_t>& top_order) {
  std::vector<TextBlock> blocks;
  for (std::uint64_t li : top_order) {
    spend_layout(blocks.size());
    const TextLine& L = lines[li];
    bool placed = false;
    for (TextBlock& B : blocks) {
      const TextLine& M = lines[B.lines.back()];
      const float g = L.y0 - M.y1;
      if (!(g > -0.5f * M.size && g < 1.1f * nmax(M.size, L.size))) continue;
      const float overlap = nmin(L.x1, B.bbox.x1) - nmax(L.x0, B.bbox.x0);
      if (!(overlap > 0.3f * nmax(nmin(lwid(L), B.bbox.x1 - B.bbox.x0), 1.0f))) continue;
      if (!(std::fabs(M.size / L.size - 1) < 0.6f)) continue;
      if (M.stacked != L.stacked) continue;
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

namespace {

// Where a row fragment sits: the block and the line it stands beside.
struct RowHost {
  std::uint64_t block = kNone;
  std::uint64_t line = kNone;
};

// A one-line block standing on the row of another block's line, right of it and flush with
// the right edge of that line's column: a page number at the end of a contents entry, a
// reference tag set at the end of a paragraph's last line. Block grouping cannot take it into
// the block beside it (it only stacks lines), so without this the fragment reads as a column
// of its own and breaks the reading down the real column. A fragment is read right after the
// line it stands beside. The column's right edge is that of a block reaching over the host
// line which does not itself span a gutter between blocks of several lines, so a block in the
// next column is never taken for a fragment. Hosts are never fragments themselves.
std::vector<RowHost> find_row_fragments(const std::vector<TextBlock>& blocks,
                                        const std::vector<TextLine>& lines) {
  const std::size_t n = blocks.size();
  std::vector<RowHost> hosts(n);
  auto overlaps_x = [](float a0, float a1, float b0, float b1) { return nmin(a1, b1) > nmax(a0, b0); };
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
        if (Lh.stacked || !(Lf.x0 > Lh.x1)) continue;
        const float m = nmin(Lh.size, Lf.size);
        if (!(std::fabs((Lh.y1 - 0.2f * Lh.size) - (Lf.y1 - 0.2f * Lf.size)) < 0.2f * m)) continue;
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
              std::fabs(S.x1 - Lf.x1) <= 0.5f * Lf.size;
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

std::vector<std::uint64_t> order_blocks_with(const std::vector<TextBlock>& blocks,
                                             const std::vector<TextLine>& lines,
                                             const std::vector<RowHost>& hosts) {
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
    std::size_t next = kNone;
    if (prev != kNone) {
      const FrameBox& P = boxes[prev];
      const FrameBox M = blocks[prev].lines.empty() ? P : box_of(lines[blocks[prev].lines.back()]);
      const float q = 0.5f * hgt(FrameBox{0, M.y0, 0, M.y1});
      std::size_t c = kNone;
      for (std::size_t k = 0; k < remaining.size(); ++k) {
        const FrameBox& C = boxes[remaining[k]];
        if (!(C.y0 >= P.y1 - q)) continue;
        const float ov = nmin(C.x1, P.x1) - nmax(C.x0, P.x0);
        if (!(ov > 0.3f * nmax(nmin(wid(C), wid(P)), 1.0f))) continue;
        if (c == kNone || total_less(C.y0, boxes[remaining[c]].y0)) c = k;
      }
      if (c != kNone && !(boxes[remaining[c]].y0 - P.y1 >= 5 * q)) {
        const FrameBox& C = boxes[remaining[c]];
        const FrameBox F = first_line_box(blocks[remaining[c]]);
        bool rejected = false;
        for (std::size_t k = 0; k < remaining.size() && !rejected; ++k) {
          if (k == c) continue;
          const FrameBox& R = boxes[remaining[k]];
          const FrameBox G = first_line_box(blocks[remaining[k]]);
          rejected = (C.y0 > R.y0 && nmin(R.x1, C.x1) > nmax(R.x0, C.x0)) ||
                     (C.x0 + 1 >= R.x1 &&
                      nmin(R.y1, C.y1) - nmax(R.y0, C.y0) > 0.5f * nmin(R.y1 - R.y0, C.y1 - C.y0)) ||
                     (nmin(G.y1, F.y1) - nmax(G.y0, F.y0) > 0.3f * nmax(G.y1 - G.y0, F.y1 - F.y0));
        }
        if (!rejected) next = c;
      }
    }
    if (next == kNone) {
      next = t;
      const FrameBox& T = boxes[remaining[t]];
      auto left_on_band = [&](const FrameBox& D) {
        return T.x0 + 1 >= D.x1 &&
               nmin(D.y1, T.y1) - nmax(D.y0, T.y0) > 0.5f * nmin(D.y1 - D.y0, T.y1 - T.y0);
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
          if (k == t || k == d || !left_on_band(D) || !(D.x0 <= edge + 1)) continue;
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

}  // namespace

std::vector<std::uint64_t> order_blocks(const std::vector<TextBlock>& blocks,
                                        const std::vector<TextLine>& lines) {
  return order_blocks_with(blocks, lines, find_row_fragments(blocks, lines));
}

// ---------------------------------------------------------------- per-line order and spaces

namespace {

struct LineContext {
  const std::vector<const LayoutGlyph*>& P;
  const std::vector<std::uint64_t>& anchor;

  std::uint64_t anc(std::uint64_t p) const { return p < anchor.size() ? anchor[p] : p; }
  float X(std::uint64_t p) const {
    const std::uint64_t a = anc(p);
    return a < P.size() ? P[a]->bbox.x0 : 0.0f;
  }
  const FrameBox& box(std::uint64_t p) const { return P[p]->bbox; }
  const std::string& text(std::uint64_t p) const { return P[p]->text; }
  bool by_x_less(std::uint64_t a, std::uint64_t b) const {
    const auto ka = total_key(X(a)), kb = total_key(X(b));
    if (ka != kb) return ka < kb;
    if (anc(a) != anc(b)) return anc(a) < anc(b);
    return a < b;
  }
  bool is_base(std::uint64_t p) const { return anc(p) == p; }
};

struct Scratch {
  std::vector<std::uint64_t> order, narrow, forced, work, merged;
  std::vector<std::pair<std::uint64_t, std::size_t>> pairs;
  std::vector<std::size_t> parent;
  std::vector<std::pair<std::uint8_t, float>> gaps;
  std::vector<float> stats;
  std::vector<std::uint8_t> flags;
};

std::size_t uf_find(std::vector<std::size_t>& parent, std::size_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

void count_letters(const LineContext& cx, const std::vector<std::uint64_t>& order, std::uint64_t& rtl,
                   std::uint64_t& ltr) {
  rtl = ltr = 0;
  for (std::uint64_t p : order) {
    uni::each_char(cx.text(p), [&](char32_t c) {
      if (uni::is_nsm(c)) return true;
      if (uni::is_alphabetic(c)) {
        if (uni::is_rtl_block(c)) {
          if (rtl != kNone) ++rtl;
        } else if (ltr != kNone) {
          ++ltr;
        }
      }
      return true;
    });
  }
}

void line_glyph_order(const LineContext& cx, const TextLine& line, Scratch& s) {
  s.order.clear();
  s.narrow.clear();
  s.forced.clear();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  pieces.emplace_back(line.first, line.end);
  if (line.pieces) pieces.insert(pieces.end(), line.pieces->begin(), line.pieces->end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> wide;
  for (const auto& pc : pieces) {
    bool is_wide = false;
    for (std::uint64_t p = pc.first; p < pc.second && !is_wide; ++p) {
      const float w = wid(cx.box(p));
      is_wide = std::isnan(w) || w > 0.05f * hgt(cx.box(p));
    }
    if (is_wide) {
      wide.push_back(pc);
    } else {
      for (std::uint64_t p = pc.first; p < pc.second; ++p) s.narrow.push_back(p);
    }
  }
  auto byx = [&](std::uint64_t a, std::uint64_t b) { return cx.by_x_less(a, b); };
  if (wide.size() <= 1) {
    if (!wide.empty()) {
      for (std::uint64_t p = wide[0].first; p < wide[0].second; ++p) s.order.push_back(p);
      std::sort(s.order.begin(), s.order.end(), byx);
    }
  } else {
    s.pairs.clear();
    for (std::size_t k = 0; k < wide.size(); ++k) {
      for (std::uint64_t p = wide[k].first; p < wide[k].second; ++p) s.pairs.emplace_back(p, k);
    }
    std::sort(s.pairs.begin(), s.pairs.end(),
              [&](const auto& a, const auto& b) { return cx.by_x_less(a.first, b.first); });
    s.parent.resize(wide.size());
    std::iota(s.parent.begin(), s.parent.end(), 0);
    std::uint64_t budget = 16 * static_cast<std::uint64_t>(s.pairs.size());
    bool collided = false, exhausted = false;
    for (std::size_t ai = 0; ai < s.pairs.size() && !exhausted; ++ai) {
      if (!cx.is_base(s.pairs[ai].first)) continue;
      const FrameBox& a = cx.box(s.pairs[ai].first);
      const std::size_t pa = s.pairs[ai].second;
      for (std::size_t bi = ai + 1; bi < s.pairs.size(); ++bi) {
        if (budget == 0) {
          exhausted = true;
          break;
        }
        --budget;
        if (!cx.is_base(s.pairs[bi].first)) continue;
        const FrameBox& b = cx.box(s.pairs[bi].first);
        if (b.x0 >= a.x1) break;
        const std::size_t ra = uf_find(s.parent, pa), rb = uf_find(s.parent, s.pairs[bi].second);
        if (is_script(b, hgt(b), a, hgt(a)) || is_script(a, hgt(a), b, hgt(b)) || ra == rb) continue;
        if (nmin(a.x1, b.x1) - b.x0 > 0.25f * nmin(hgt(a), hgt(b))) {
          s.parent[ra] = rb;
          collided = true;
        }
      }
    }
    if (exhausted) {
      for (std::size_t k = 0; k < s.parent.size(); ++k) s.parent[k] = 0;
      collided = true;
    }
    if (!collided) {
      for (const auto& pr : s.pairs) s.order.push_back(pr.first);
    } else {
      // Sets of colliding pieces, each read whole, one after the other.
      std::vector<std::vector<std::size_t>> members(wide.size());
      for (std::size_t k = 0; k < wide.size(); ++k) members[uf_find(s.parent, k)].push_back(k);
      struct Item {
        std::size_t start, end;
        std::uint64_t ref;
        float x;
      };
      struct Member {
        std::size_t start, end;
        std::uint64_t range_start, lead;
        float min_x, max_x;
      };
      std::vector<Item> items;
      s.work.clear();
      std::vector<std::uint64_t> buffer;
      for (std::size_t r = 0; r < wide.size(); ++r) {
        if (uf_find(s.parent, r) != r || members[r].empty()) continue;
        if (members[r].size() == 1) {
          const auto& pc = wide[members[r][0]];
          for (std::uint64_t p = pc.first; p < pc.second; ++p) {
            items.push_back(Item{s.work.size(), s.work.size() + 1, p, cx.X(p)});
            s.work.push_back(p);
          }
          continue;
        }
        buffer.clear();
        std::vector<Member> ms;
        for (auto it = members[r].rbegin(); it != members[r].rend(); ++it) {
          const auto& pc = wide[*it];
          const std::size_t st = buffer.size();
          for (std::uint64_t p = pc.first; p < pc.second; ++p) buffer.push_back(p);
          std::sort(buffer.begin() + static_cast<std::ptrdiff_t>(st), buffer.end(), byx);
          Member m{st, buffer.size(), pc.first, buffer.size() > st ? buffer[st] : pc.first, kInf, -kInf};
          for (std::size_t k = st; k < buffer.size(); ++k) {
            m.min_x = nmin(m.min_x, cx.X(buffer[k]));
            m.max_x = nmax(m.max_x, cx.box(buffer[k]).x1);
          }
          ms.push_back(m);
        }
        std::sort(ms.begin(), ms.end(), [](const Member& a, const Member& b) {
          if (total_key(a.min_x) != total_key(b.min_x)) return total_key(a.min_x) < total_key(b.min_x);
          return a.range_start < b.range_start;
        });
        Item item{s.work.size(), 0, kNone, kInf};
        float R = -kInf;
        for (const Member& m : ms) {
          if (m.min_x < R - 0.5f * line.size) s.forced.push_back(m.lead);
          s.work.insert(s.work.end(), buffer.begin() + static_cast<std::ptrdiff_t>(m.start),
                        buffer.begin() + static_cast<std::ptrdiff_t>(m.end));
          R = nmax(R, m.max_x);
          item.ref = std::min(item.ref, m.range_start);
          item.x = nmin(item.x, m.min_x);
        }
        item.end = s.work.size();
        items.push_back(item);
      }
      std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (total_key(a.x) != total_key(b.x)) return total_key(a.x) < total_key(b.x);
        return a.ref < b.ref;
      });
      for (const Item& it : items) {
        s.order.insert(s.order.end(), s.work.begin() + static_cast<std::ptrdiff_t>(it.start),
                       s.work.begin() + static_cast<std::ptrdiff_t>(it.end));
      }
      std::sort(s.forced.begin(), s.forced.end());
    }
  }
  // Zero-width glyphs slot in by position.
  if (!s.narrow.empty()) {
    std::stable_sort(s.narrow.begin(), s.narrow.end(), byx);
    s.merged.clear();
    std::size_t li = 0;
    for (std::uint64_t z : s.narrow) {
      while (li < s.order.size() && cx.X(z) >= cx.X(s.order[li])) s.merged.push_back(s.order[li++]);
      s.merged.push_back(z);
    }
    while (li < s.order.size()) s.merged.push_back(s.order[li++]);
    s.order.swap(s.merged);
  }
  // Right-to-left whitespace repair.
  bool any_rtl = false;
  for (std::uint64_t p : s.order) any_rtl = any_rtl || uni::has_rtl(cx.text(p));
  if (!any_rtl || s.order.size() <= 1) return;
  std::uint64_t rtl = 0, ltr = 0;
  count_letters(cx, s.order, rtl, ltr);
  const int line_dir = ltr < rtl ? 1 : 0;
  auto& lo = s.order;
  const std::size_t kept = cx.P.size();
  for (std::size_t i = 1; i < lo.size(); ++i) {
    const std::uint64_t sp = lo[i];
    if (!uni::all_white_space(cx.text(sp))) continue;
    std::uint64_t t = kNone;
    for (std::uint64_t k = sp + 1; k <= sp + 9 && k < kept; ++k) {
      const std::string& tt = cx.text(k);
      if (tt.empty() || !uni::each_char(tt, [](char32_t c) { return uni::is_nsm(c); })) {
        t = k;
        break;
      }
    }
    if (t == kNone) continue;
    std::size_t back = 0, fwd = 0;
    while (back < 9 && i >= back + 1 && lo[i - back - 1] > sp && lo[i - back - 1] <= t) ++back;
    while (fwd < 9 && i + fwd + 1 < lo.size() && lo[i + fwd + 1] > sp && lo[i + fwd + 1] <= t) ++fwd;
    if (back == 0) continue;
    const std::size_t ws = i - back, we = i + fwd;
    bool t_in = false;
    for (std::size_t k = ws; k <= we; ++k) t_in = t_in || lo[k] == t;
    if (!t_in) continue;
    const std::string& tt = cx.text(t);
    if (!uni::each_char(tt, [](char32_t c) {
          return !((uni::is_alphabetic(c) || uni::is_numeric(c)) && !uni::is_rtl_block(c));
        }))
      continue;
    int after = 0;
    if (uni::text_direction_class(tt) == 1) {
      after = 1;
    } else {
      int before = -1;
      std::size_t looked = 0;
      bool ran_off = false;
      for (;;) {
        if (looked == 8) break;
        if (ws < looked + 1) {
          ran_off = true;
          break;
        }
        const int c = uni::text_direction_class(cx.text(lo[ws - looked - 1]));
        ++looked;
        if (c != 2) {
          before = c;
          break;
        }
      }
      if (before == -1 && ran_off) before = line_dir;
      if (before == -1) continue;  // eight neutral glyphs
      if (before != 1) continue;
      int aft = -1;
      looked = 0;
      ran_off = false;
      for (;;) {
        if (looked == 8) break;
        if (we + looked + 1 >= lo.size()) {
          ran_off = true;
          break;
        }
        const int c = uni::text_direction_class(cx.text(lo[we + looked + 1]));
        ++looked;
        if (c != 2) {
          aft = c;
          break;
        }
      }
      if (aft == -1) aft = ran_off ? line_dir : 0;
      after = aft;
    }
    if (uni::all_white_space(tt)) continue;
    const FrameBox& sb = cx.box(sp);
    const FrameBox& tb = cx.box(t);
    const float w = wid(sb);
    const bool prev_ok = ws == 0 || sb.x0 >= cx.box(lo[ws - 1]).x1;
    if (after == 1 && sb.x0 >= tb.x0 && w > 0 && nmin(tb.x1, sb.x1) - sb.x0 >= 0.5f * w && prev_ok) {
      std::sort(lo.begin() + static_cast<std::ptrdiff_t>(ws),
                lo.begin() + static_cast<std::ptrdiff_t>(we + 1));
    }
  }
}

bool has_cjk(std::string_view t) {
  return !uni::each_char(t, [](char32_t c) {
    const bool cjk = (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0x9FFF) ||
                     (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
                     (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3134F);
    return !cjk;
  });
}
bool is_complex_mark_text(std::string_view t) {
  if (t.empty()) return false;
  bool complex = false;
  const bool all = uni::each_char(t, [&](char32_t c) {
    if (!uni::is_nsm(c) || uni::is_rtl_block(c)) return false;
    if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x0900 && c <= 0x0DFF) || (c >= 0x0E00 && c <= 0x0EFF) ||
        (c >= 0x1000 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF)) {
      complex = true;
    }
    return true;
  });
  return all && complex;
}
bool has_non_ws(std::string_view t) {
  return !uni::each_char(t, [](char32_t c) { return uni::is_white_space(c); });
}
bool last_is_ws(std::string_view t) {
  bool ws = false;
  uni::each_char(t, [&](char32_t c) {
    ws = uni::is_white_space(c);
    return true;
  });
  return ws;
}
bool first_is_ws(std::string_view t) {
  bool ws = false;
  uni::each_char(t, [&](char32_t c) {
    ws = uni::is_white_space(c);
    return false;
  });
  return ws;
}
bool is_number_separator(std::string_view t) {
  return t == "+" || t == "," || t == "-" || t == "." || t == "/" || t == ":" || t == "\xD9\xAB" ||
         t == "\xD9\xAC";
}
bool is_terminator_text(std::string_view t) {
  if (t.empty()) return false;
  return uni::each_char(t, [](char32_t c) {
    return (c >= 0x23 && c <= 0x25) || (c >= 0xA2 && c <= 0xA5) || c == 0xB0 || c == 0x066A || c == 0x2030 ||
           (c >= 0x20A0 && c <= 0x20CF);
  });
}

void word_spaces(const LineContext& cx, const TextLine& line, Scratch& s) {
  auto& lo = s.order;
  const std::size_t n = lo.size();
  s.gaps.assign(n, {0, 0.0f});
  float R = -kInf;
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint64_t g = lo[p];
    const FrameBox& b = cx.box(g);
    if (cx.is_base(g)) {
      if (p > 0) s.gaps[p] = {1, b.x0 - R};
      R = b.x1;
    } else if (g + 1 < cx.P.size() && std::fabs(cx.box(g + 1).x0 - b.x1) <= 0.05f * hgt(b) && R < b.x1) {
      R = b.x1;
    }
  }
  s.stats.clear();
  for (std::size_t p = 1; p < n; ++p) {
    if (s.gaps[p].first != 1) continue;
    const std::string& a = cx.text(lo[p - 1]);
    const std::string& b = cx.text(lo[p]);
    if (a == b && uni::each_char(a, [](char32_t c) {
          return !(uni::is_alphabetic(c) || uni::is_numeric(c) || uni::is_white_space(c));
        })) {
      int before = 0, after = 0;
      for (std::size_t k = p - 1; k-- > 0 && before < 3 && cx.text(lo[k]) == a;) ++before;
      for (std::size_t k = p + 1; k < n && after < 3 && cx.text(lo[k]) == a; ++k) ++after;
      if (before + after >= 3) continue;
    }
    s.stats.push_back(s.gaps[p].second);
  }
  small_stable_sort(s.stats, [](float a, float b) { return total_less(a, b); });
  float g3 = 0;
  if (!s.stats.empty() && n >= 2) {
    const float v = s.stats[s.stats.size() / 3];
    g3 = v > 0 ? v : 0;
  }
  const float T = g3 + 0.15f * line.size;
  s.flags.assign(n, 0);
  for (std::size_t p = 1; p < n; ++p) {
    if (s.gaps[p].first != 1) continue;
    const std::uint64_t aa = cx.anc(lo[p - 1]), bb = cx.anc(lo[p]);
    const std::string_view A = aa < cx.P.size() ? std::string_view(cx.text(aa)) : std::string_view();
    const std::string_view B = bb < cx.P.size() ? std::string_view(cx.text(bb)) : std::string_view();
    const float d = s.gaps[p].second;
    const bool cjk = has_cjk(A) && has_cjk(B) && d < 0.5f * line.size;
    const bool mark = d < 0.6f * line.size && (is_complex_mark_text(A) || is_complex_mark_text(B));
    const bool forced = std::binary_search(s.forced.begin(), s.forced.end(), lo[p]);
    if (!cjk && !mark && (forced || d > T) && has_non_ws(A) && has_non_ws(B) && !last_is_ws(A) &&
        !first_is_ws(B)) {
      s.flags[p] = 1;
    }
  }
}

void rtl_runs(const LineContext& cx, Scratch& s) {
  auto& lo = s.order;
  struct Tok {
    bool space;
    std::uint64_t pos;
    int kind;
    int level;
  };
  std::vector<Tok> toks;
  for (std::size_t p = 0; p < lo.size(); ++p) {
    if (p > 0 && s.flags[p]) toks.push_back(Tok{true, 0, 3, 0});
    const std::string& t = cx.text(lo[p]);
    bool rtl = false, num = false, alpha = false, all_nsm = true;
    uni::each_char(t, [&](char32_t c) {
      if (uni::is_rtl_block(c) && !uni::is_numeric(c)) rtl = true;
      if (uni::is_numeric(c)) num = true;
      if (uni::is_alphabetic(c)) alpha = true;
      if (!uni::is_nsm(c)) all_nsm = false;
      return true;
    });
    int kind = rtl ? 1 : num ? 2 : (t.empty() || all_nsm) ? 3 : alpha ? 0 : 3;
    toks.push_back(Tok{false, lo[p], kind, 0});
  }
  std::uint64_t rl = 0, lr = 0;
  count_letters(cx, lo, rl, lr);
  const int D = lr < rl ? 1 : 0;
  for (std::size_t i = 1; i < toks.size(); ++i) {
    Tok& cur = toks[i];
    const Tok& prev = toks[i - 1];
    if (cur.space || prev.space) continue;
    const std::string& t = cx.text(cur.pos);
    if (!cx.is_base(cur.pos) && !t.empty() && uni::each_char(t, [](char32_t c) { return uni::is_nsm(c); }) &&
        cx.anc(prev.pos) == cx.anc(cur.pos)) {
      cur.kind = prev.kind;
    }
  }
  for (std::size_t i = 1; i + 1 < toks.size(); ++i) {
    if (!toks[i].space && is_number_separator(cx.text(toks[i].pos)) && toks[i - 1].kind == 2 &&
        toks[i + 1].kind == 2) {
      toks[i].kind = 2;
    }
  }
  auto terminator = [&](const Tok& t) {
    return !t.space && t.kind == 3 && is_terminator_text(cx.text(t.pos));
  };
  for (std::size_t i = 1; i < toks.size(); ++i) {
    if (terminator(toks[i]) && toks[i - 1].kind == 2) toks[i].kind = 2;
  }
  for (std::size_t i = toks.size(); i-- > 1;) {
    if (terminator(toks[i - 1]) && toks[i].kind == 2) toks[i - 1].kind = 2;
  }
  int last = D;
  for (Tok& t : toks) {
    if (t.kind == 0 || t.kind == 1) {
      last = t.kind;
    } else if (t.kind == 2 && last == 0) {
      t.kind = 0;
    }
  }
  for (std::size_t i = 0; i < toks.size();) {
    if (toks[i].kind != 3) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < toks.size() && toks[j].kind == 3) ++j;
    const int b = i == 0 ? D : (toks[i - 1].kind == 0 ? 0 : 1);
    const int a = j == toks.size() ? D : (toks[j].kind == 0 ? 0 : 1);
    for (std::size_t k = i; k < j; ++k) toks[k].kind = a == b ? b : D;
    i = j;
  }
  int m = 0;
  for (Tok& t : toks) {
    t.level = t.kind == 1 ? 1 : t.kind == 2 ? 2 : (D == 1 ? 2 : 0);
    m = std::max(m, t.level);
  }
  for (int lvl = m; lvl >= 1; --lvl) {
    for (std::size_t i = 0; i < toks.size();) {
      if (toks[i].level < lvl) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < toks.size() && toks[j].level >= lvl) ++j;
      std::reverse(toks.begin() + static_cast<std::ptrdiff_t>(i),
                   toks.begin() + static_cast<std::ptrdiff_t>(j));
      i = j;
    }
  }
  lo.clear();
  s.flags.clear();
  for (std::size_t i = 0; i < toks.size(); ++i) {
    if (toks[i].space) continue;
    s.flags.push_back(!lo.empty() && i > 0 && toks[i - 1].space ? 1 : 0);
    lo.push_back(toks[i].pos);
  }
}

}  // namespace

// ---------------------------------------------------------------- the pipeline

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
  const auto top = merge_lines_and_order(lines);
  const auto blocks = group_blocks(lines, top);
  const auto hosts = find_row_fragments(blocks, lines);
  const auto order = order_blocks_with(blocks, lines, hosts);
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
      cont = gap > -0.15f * m && std::fabs((Q->y1 - 0.2f * Q->size) - (L.y1 - 0.2f * L.size)) < 0.2f * m &&
             gap < 8 * nmax(Q->size, L.size) &&
             (q_single ? (block_lines < 2 || 8 * Q->size > Q->x1 - Q->x0) : block_lines < 2) &&
             Q->stacked == L.stacked;
    }
    std::uint32_t number;
    if (cont) {
      number = counter == 0 ? 0 : counter - 1;
      if (!s.flags.empty()) s.flags[0] = gap > 0.15f * nmin(Q->size, L.size) ? 1 : 0;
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
