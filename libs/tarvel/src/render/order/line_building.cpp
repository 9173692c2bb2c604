// Glyph de-duplication and line building: glyphs drawn again at nearly the same place are
// dropped, and the rest, in drawing order, are joined into lines.

#include <numeric>

#include "../unicode.hpp"
#include "common.hpp"

namespace tarvel::render {

using namespace order_detail;

namespace {

// Overprinting for bold or shadow draws a glyph again within a few glyphs of the first drawing.
constexpr std::size_t kRepeatLookBack = 4;
// A repeat lies within a fifth of the glyph's height of the first drawing...
constexpr float kRepeatShare = 0.2f;
// ...and within half its width, so that two narrow glyphs side by side are not one repeated.
constexpr float kRepeatWidthShare = 0.5f;

// A combining mark sits over its base, give or take a third of its own height.
constexpr float kMarkReach = 0.3f;

// A script is at least this share of its base's size: smaller text is something else.
constexpr float kScriptMinSize = 0.45f;
// A script is narrower than three base sizes: an exponent, an index, a footnote mark.
constexpr float kScriptMaxWidth = 3;
// A script is clearly smaller than its base, or no larger and narrower than it.
constexpr float kScriptSmaller = 0.9f;
// A script's middle lies at least this share of the base size off the base's middle...
constexpr float kScriptShift = 0.12f;
// ...at most this share above it for a superscript...
constexpr float kRaiseMax = 0.7f;
// ...whose bottom stays at least this share of the base size above the base's bottom...
constexpr float kRaisedBottomClear = 0.15f;
// ...and reaches below the base's top by this share, so that it still touches the line;
constexpr float kRaisedBottomReach = 0.25f;
// at most this share below it for a subscript, whose top stays above the base's bottom by half
// its own size...
constexpr float kLowerMax = 0.5f;
constexpr float kLoweredTopOverlap = 0.5f;
// ...and not above the base's top by more than a fifth of its own size.
constexpr float kLoweredTopLimit = 0.2f;

// A box more than 15 % larger than the line sets the line's height (a large initial); one
// more than 15 % smaller leaves it (a small caps run, a footnote mark).
constexpr float kSizeJump = 1.15f;

// Glyphs whose middles agree join across a gap of up to three heights (justified word spaces).
constexpr float kAlignedGap = 3;
// Glyphs are aligned when their middles differ by less than half a height.
constexpr float kAlignedMiddle = 0.5f;
// A glyph of about the line's size (within 35 %) whose middle is within 0.3 sizes of the line's
// middle joins across the same gap, even when the previous glyph was raised or lowered.
constexpr float kSimilarMiddle = 0.3f;
constexpr float kSimilarSize = 0.35f;
// A superscript or subscript joins the line across a word space (1.2 sizes).
constexpr float kScriptGap = 1.2f;
// A glyph that starts more than two sizes left of the previous one starts a new line: the
// drawing went back, as it does at the start of the next line.
constexpr float kBackStep = 2;
// Text drawn again over the start of a line is recognised by its first glyph and the two after it.
constexpr std::size_t kRepeatRunGlyphs = 2;

}  // namespace

std::vector<std::uint8_t> dedup_glyphs(const std::vector<LayoutGlyph>& items) {
  std::vector<std::uint8_t> keep(items.size(), 1);
  for (std::size_t i = 1; i < items.size(); ++i) {
    const FrameBox& bi = items[i].bbox;
    const float yt = kRepeatShare * hgt(bi);
    const float w = wid(bi);
    const float xt = w > 0 ? nmin(kRepeatWidthShare * w, yt) : yt;
    const std::size_t lo = i >= kRepeatLookBack ? i - kRepeatLookBack : 0;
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
  const float t = kMarkReach * hgt(c.bbox);
  return e.bbox.x0 - t <= c.bbox.x0 && c.bbox.x0 <= e.bbox.x1 + t;
}

bool is_script(const FrameBox& X, float x, const FrameBox& Y, float y) {
  if (!(x >= kScriptMinSize * y)) return false;
  if (!(wid(X) < kScriptMaxWidth * y)) return false;
  if (!(x < kScriptSmaller * y || (x <= y && wid(X) < wid(Y)))) return false;
  const float mx = mid(X), my = mid(Y);
  if (my > mx) {
    const float d = my - mx;
    return kScriptShift * y <= d && d < kRaiseMax * y && Y.y1 - X.y1 >= kRaisedBottomClear * y &&
           X.y1 > Y.y0 + kRaisedBottomReach * y;
  }
  if (my <= mx) {
    const float d = mx - my;
    return kScriptShift * y <= d && d < kLowerMax * y && X.y1 > Y.y1 &&
           Y.y1 > X.y0 + kLoweredTopOverlap * x && X.y0 >= Y.y0 - kLoweredTopLimit * x;
  }
  return false;
}

void grow_line(TextLine& L, const FrameBox& B, float s) {
  const float a = L.size;
  const FrameBox lb = box_of(L);
  if (s > kSizeJump * a || is_script(lb, a, B, s)) {
    L.y0 = B.y0;
    L.y1 = B.y1;
  } else if (a > kSizeJump * s || is_script(B, s, lb, a)) {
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
      const bool aligned =
          gap < kAlignedGap * hm && std::fabs(mid(g.bbox) - mid(b.bbox)) < kAlignedMiddle * r;
      const bool similar = std::fabs(mid(g.bbox) - lmid(L)) < kSimilarMiddle * lj &&
                           std::fabs(a / h - 1) < kSimilarSize && gap < kAlignedGap * lj;
      const bool script =
          gap < kScriptGap * a && (is_script(g.bbox, h, box_of(L), a) || is_script(box_of(L), a, g.bbox, h));
      join = (aligned || similar || script) && g.bbox.x0 > b.bbox.x0 - kBackStep * lj;
    }
    if (join) {
      // The same text drawn again over the start of the line opens a line of its own.
      const LayoutGlyph& s = *P[L.first];
      const float t0 = kRepeatShare * h;
      if (same_text(s, g) && std::fabs(s.bbox.x0 - g.bbox.x0) < t0 && std::fabs(s.bbox.y0 - g.bbox.y0) < t0 &&
          std::isfinite(spread) && spread > hgt(s.bbox) && i + kRepeatRunGlyphs < n &&
          L.first + kRepeatRunGlyphs < n) {
        bool repeat = true;
        for (std::size_t k = 1; k <= kRepeatRunGlyphs && repeat; ++k) {
          const LayoutGlyph& u = *P[L.first + k];
          const LayoutGlyph& v = *P[i + k];
          const float tk = kRepeatShare * hgt(v.bbox);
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

}  // namespace tarvel::render
