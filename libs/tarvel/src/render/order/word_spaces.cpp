// Word spaces and right-to-left runs of a line: a space goes where the gap between two glyphs
// exceeds what the line's own gaps make usual, with exceptions for CJK text, combining marks of
// complex scripts and drawn whitespace; a line with right-to-left text is then put in reading
// order by a simplified form of the bidirectional algorithm.

#include <string_view>

#include "../unicode.hpp"
#include "steps.hpp"

namespace tarvel::render {

using namespace order_detail;

namespace {

// A combining mark drawn right before the next glyph (within 5 % of its height) carries the
// right edge the next gap is measured from.
constexpr float kMarkJoin = 0.05f;
// Gaps inside a run of at least five identical symbol glyphs (dot leaders, rules of dashes)
// say nothing about the line's letter spacing: counted up to three on each side of a gap.
constexpr int kLeaderSide = 3;
constexpr int kLeaderRun = 3;
// The usual gap of a line is its gap at the first third of the sorted gaps: letter gaps
// outnumber word gaps in any text.
constexpr std::size_t kUsualGapRank = 3;
// A word space is wider than the usual gap by more than 0.15 sizes.
constexpr float kSpaceMargin = 0.15f;
// CJK text sets no spaces: gaps under half a size between CJK glyphs are not word spaces...
constexpr float kCjkTight = 0.5f;
// ...nor gaps under 0.6 sizes around a combining mark of a complex script.
constexpr float kMarkTight = 0.6f;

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

}  // namespace

void order_detail::word_spaces(const LineContext& cx, const TextLine& line, Scratch& s) {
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
    } else if (g + 1 < cx.P.size() && std::fabs(cx.box(g + 1).x0 - b.x1) <= kMarkJoin * hgt(b) && R < b.x1) {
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
      for (std::size_t k = p - 1; k-- > 0 && before < kLeaderSide && cx.text(lo[k]) == a;) ++before;
      for (std::size_t k = p + 1; k < n && after < kLeaderSide && cx.text(lo[k]) == a; ++k) ++after;
      if (before + after >= kLeaderRun) continue;
    }
    s.stats.push_back(s.gaps[p].second);
  }
  small_stable_sort(s.stats, [](float a, float b) { return total_less(a, b); });
  float g3 = 0;
  if (!s.stats.empty() && n >= 2) {
    const float v = s.stats[s.stats.size() / kUsualGapRank];
    g3 = v > 0 ? v : 0;
  }
  const float T = g3 + kSpaceMargin * line.size;
  s.flags.assign(n, 0);
  for (std::size_t p = 1; p < n; ++p) {
    if (s.gaps[p].first != 1) continue;
    const std::uint64_t aa = cx.anc(lo[p - 1]), bb = cx.anc(lo[p]);
    const std::string_view A = aa < cx.P.size() ? std::string_view(cx.text(aa)) : std::string_view();
    const std::string_view B = bb < cx.P.size() ? std::string_view(cx.text(bb)) : std::string_view();
    const float d = s.gaps[p].second;
    const bool cjk = has_cjk(A) && has_cjk(B) && d < kCjkTight * line.size;
    const bool mark = d < kMarkTight * line.size && (is_complex_mark_text(A) || is_complex_mark_text(B));
    const bool forced = std::binary_search(s.forced.begin(), s.forced.end(), lo[p]);
    if (!cjk && !mark && (forced || d > T) && has_non_ws(A) && has_non_ws(B) && !last_is_ws(A) &&
        !first_is_ws(B)) {
      s.flags[p] = 1;
    }
  }
}

void order_detail::rtl_runs(const LineContext& cx, Scratch& s) {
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

}  // namespace tarvel::render
