// Glyph order within a line: glyphs are read left to right by the x of their base glyph, so
// that combining marks stay behind their base; pieces printed over one another are read one
// after the other instead of interleaved; zero-width glyphs are slotted in by position; and in
// a line with right-to-left text a whitespace glyph the sort moved gets its place back.

#include <numeric>

#include "../unicode.hpp"
#include "steps.hpp"

namespace tarvel::render {

using namespace order_detail;

namespace {

// A piece is narrow (zero-width markers, invisible anchors) when every glyph is narrower than
// 5 % of its height; narrow glyphs are slotted in by position afterwards.
constexpr float kNarrowShare = 0.05f;
// Steps of the collision scan per glyph pair: beyond it a pathological overprinted line is
// taken as one colliding set, which keeps the scan linear.
constexpr std::uint64_t kCollisionSteps = 16;
// Pieces collide when glyphs of both overlap by more than a quarter of the smaller height.
constexpr float kCollisionShare = 0.25f;
// A colliding piece that starts more than half a size left of where the text before it ended
// starts back over it, and gets a word space.
constexpr float kStartBack = 0.5f;
// The whitespace repair looks this many glyphs ahead in drawing order for a space's successor...
constexpr std::uint64_t kSuccessorLookAhead = 9;
// ...and as far around it for the displaced window...
constexpr std::size_t kWindowReach = 9;
// ...and decides the direction from at most this many glyphs around the window.
constexpr std::size_t kContextReach = 8;
// A displaced space lies at least half over the glyph that follows it in drawing order.
constexpr float kSpaceOverSuccessor = 0.5f;

std::size_t uf_find(std::vector<std::size_t>& parent, std::size_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

}  // namespace

void order_detail::count_letters(const LineContext& cx, const std::vector<std::uint64_t>& order,
                                 std::uint64_t& rtl, std::uint64_t& ltr) {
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

void order_detail::line_glyph_order(const LineContext& cx, const TextLine& line, Scratch& s) {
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
      is_wide = std::isnan(w) || w > kNarrowShare * hgt(cx.box(p));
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
    std::uint64_t budget = kCollisionSteps * static_cast<std::uint64_t>(s.pairs.size());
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
        if (nmin(a.x1, b.x1) - b.x0 > kCollisionShare * nmin(hgt(a), hgt(b))) {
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
          if (m.min_x < R - kStartBack * line.size) s.forced.push_back(m.lead);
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
    for (std::uint64_t k = sp + 1; k <= sp + kSuccessorLookAhead && k < kept; ++k) {
      const std::string& tt = cx.text(k);
      if (tt.empty() || !uni::each_char(tt, [](char32_t c) { return uni::is_nsm(c); })) {
        t = k;
        break;
      }
    }
    if (t == kNone) continue;
    std::size_t back = 0, fwd = 0;
    while (back < kWindowReach && i >= back + 1 && lo[i - back - 1] > sp && lo[i - back - 1] <= t) ++back;
    while (fwd < kWindowReach && i + fwd + 1 < lo.size() && lo[i + fwd + 1] > sp && lo[i + fwd + 1] <= t)
      ++fwd;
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
        if (looked == kContextReach) break;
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
        if (looked == kContextReach) break;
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
    if (after == 1 && sb.x0 >= tb.x0 && w > 0 && nmin(tb.x1, sb.x1) - sb.x0 >= kSpaceOverSuccessor * w &&
        prev_ok) {
      std::sort(lo.begin() + static_cast<std::ptrdiff_t>(ws),
                lo.begin() + static_cast<std::ptrdiff_t>(we + 1));
    }
  }
}

}  // namespace tarvel::render
