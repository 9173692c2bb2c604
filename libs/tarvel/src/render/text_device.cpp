// The text device: one TextGlyph per kept glyph, in drawing order, in page space.

#include "tarvel/render/text_device.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "nan_minmax.hpp"
#include "unicode.hpp"

namespace tarvel::render {

namespace {

constexpr double kAxisTolerance = static_cast<double>(0.15f);

bool debug_on() {
  static const bool on = std::getenv("TARVEL_TEXT_DEBUG") != nullptr;
  return on;
}

std::uint64_t quarter_class(double ax, double ay) {
  if (std::fabs(ax) >= std::fabs(ay)) return ax >= 0 ? 0 : 2;
  return ay > 0 ? 1 : 3;
}

std::string replace_ligatures(std::string_view text) {
  static const char* const kLig[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // U+FB00..U+FB06 are EF AC 80..86 in UTF-8.
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xEF &&
        static_cast<unsigned char>(text[i + 1]) == 0xAC && static_cast<unsigned char>(text[i + 2]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x86) {
      out += kLig[static_cast<unsigned char>(text[i + 2]) - 0x80];
      i += 3;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::array<double, 2> map(const quilo::mupdf::Matrix& m, double x, double y) {
  return {m.a * x + m.c * y + m.e, m.b * x + m.d * y + m.f};
}

std::string fmt_matrix(const quilo::mupdf::Matrix& m) {
  return fmt::format("[{} {} {} {} {} {}]", m.a, m.b, m.c, m.d, m.e, m.f);
}

bool is_table_tag(std::string_view t) {
  return t == "TD" || t == "TH" || t == "TR" || t == "TBody" || t == "TFoot" || t == "THead" || t == "Table";
}

}  // namespace

TextDevice::TextDevice(PageBox page_box, TextExclusions exclusions)
    : page_box_(page_box), exclusions_(std::move(exclusions)) {}

// The interpreter's callbacks must not throw: running out of memory marks the device failed,
// and the interpreter then stops the page.
void TextDevice::glyph(const quilo::mupdf::GlyphInfo& info) noexcept {
  try {
    record_glyph(info);
  } catch (...) { failed_ = true; }
}

void TextDevice::record_glyph(const quilo::mupdf::GlyphInfo& info) {
  using quilo::mupdf::DrawMode;
  if (excluded_region_ || (exclusions_.exclude_figures && info.mode == DrawMode::invisible)) {
    if (span_) span_->excluded_glyph = true;
    return;
  }
  if (info.text.empty() && !span_) {
    if (debug_on()) fmt::print(stderr, "NOUNICODE {} {}\n", info.type3 ? "t3" : "ol", info.code);
    return;
  }
  std::string text = replace_ligatures(info.text);
  if (debug_on()) {
    fmt::print(stderr, "{} {} transform={} glyph_transform={}\n", info.type3 ? "t3" : "ol", text,
               fmt_matrix(info.transform), fmt_matrix(info.glyph_transform));
  }
  double advance = info.advance;
  if (!(std::isfinite(advance) && advance > 0)) {
    if (info.type3) {
      advance = 600;
    } else {
      advance = info.outline_width > 500 ? info.outline_width : 500;
    }
  }
  const quilo::mupdf::Matrix m = quilo::mupdf::concat(info.glyph_transform, info.transform);
  std::array<std::array<double, 2>, 4> corners;
  std::array<double, 2> adv;
  if (!info.vertical) {
    corners = {map(m, 0, -200), map(m, advance, -200), map(m, advance, 800), map(m, 0, 800)};
    adv = {m.a, m.b};
  } else {
    corners = {map(m, 0, 800), map(m, 0, -200), map(m, advance, -200), map(m, advance, 800)};
    adv = {-m.c, -m.d};
  }
  TextGlyph g;
  const double len = std::hypot(adv[0], adv[1]);
  if (len == 0 || !std::isnormal(len)) {
    g.direction = {1, 0};
  } else {
    g.direction = {adv[0] / len, adv[1] / len};
  }
  g.orientation = quarter_class(adv[0], adv[1]);
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (const auto& c : corners) {
    x0 = dmin(x0, c[0]);
    y0 = dmin(y0, c[1]);
    x1 = dmax(x1, c[0]);
    y1 = dmax(y1, c[1]);
  }
  if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1))) return;
  for (const auto& c : corners) {
    if (!std::isfinite(c[0]) || !std::isfinite(c[1])) return;
  }
  if (x1 - x0 > 10000 || y1 - y0 > 10000) return;
  const bool overlaps = std::min(x1, page_box_.x1) > std::max(x0, page_box_.x0) &&
                        std::min(y1, page_box_.y1) > std::max(y0, page_box_.y0);
  if (!overlaps) {
    if (span_) span_->off_page_glyph = true;
    return;
  }
  g.text = std::move(text);
  g.bbox = {static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1), static_cast<float>(y1)};
  for (int k = 0; k < 4; ++k) {
    g.quad[2 * k] = static_cast<float>(corners[k][0]);
    g.quad[2 * k + 1] = static_cast<float>(corners[k][1]);
  }
  g.heading = {static_cast<float>(g.direction[0]), static_cast<float>(g.direction[1])};
  if (span_) {
    span_->glyphs.push_back(std::move(g));
  } else {
    glyphs.push_back(std::move(g));
  }
}

void TextDevice::drawing(const quilo::mupdf::Rect& r, const quilo::mupdf::Matrix& ctm, bool image) noexcept {
  if (!span_) return;
  const bool left_out = excluded_region_.has_value() || (image && exclusions_.exclude_figures);
  add_drawing_box(PageBox{r.x0, r.y0, r.x1, r.y1}, ctm, left_out);
}

void TextDevice::add_drawing_box(PageBox box, const quilo::mupdf::Matrix& ctm, bool left_out) {
  auto meet = [](PageBox a, const PageBox& b, bool& ok) {
    a.x0 = std::max(a.x0, b.x0);
    a.y0 = std::max(a.y0, b.y0);
    a.x1 = std::min(a.x1, b.x1);
    a.y1 = std::min(a.y1, b.y1);
    ok = a.x0 <= a.x1 && a.y0 <= a.y1;
    return a;
  };
  bool ok = false;
  box = meet(box, page_box_, ok);
  if (!ok) {
    span_->off_page_drawing = true;
    return;
  }
  if (!clips_.empty()) {
    box = meet(box, clips_.back(), ok);
    if (!ok) return;
  }
  if (left_out) {
    span_->excluded_drawing = true;
    return;
  }
  if (!span_->extent) {
    const double len = std::hypot(ctm.a, ctm.b);
    Extent e{};
    if (len == 0 || !std::isnormal(len)) {
      e.dx = 1;
      e.dy = 0;
    } else {
      e.dx = ctm.a / len;
      e.dy = ctm.b / len;
    }
    e.cls = quarter_class(ctm.a, ctm.b);
    e.amin = e.nmin = std::numeric_limits<double>::infinity();
    e.amax = e.nmax = -std::numeric_limits<double>::infinity();
    span_->extent = e;
  }
  Extent& e = *span_->extent;
  const double xs[4] = {box.x0, box.x1, box.x1, box.x0};
  const double ys[4] = {box.y0, box.y0, box.y1, box.y1};
  for (int k = 0; k < 4; ++k) {
    const double a = e.dx * xs[k] + e.dy * ys[k];
    const double n = e.dx * ys[k] - e.dy * xs[k];
    e.amin = dmin(e.amin, a);
    e.amax = dmax(e.amax, a);
    e.nmin = dmin(e.nmin, n);
    e.nmax = dmax(e.nmax, n);
  }
}

void TextDevice::begin_form(const quilo::mupdf::Rect& r) noexcept {
  PageBox b{r.x0, r.y0, r.x1, r.y1};
  if (!clips_.empty()) {
    const PageBox& top = clips_.back();
    b = PageBox{std::max(b.x0, top.x0), std::max(b.y0, top.y0), std::min(b.x1, top.x1),
                std::min(b.y1, top.y1)};
  }
  try {
    clips_.push_back(b);
  } catch (...) { failed_ = true; }
}

void TextDevice::end_form() noexcept {
  if (!clips_.empty()) clips_.pop_back();
}

void TextDevice::begin_marked(std::string_view tag, const quilo::mupdf::MarkedProperties& props) noexcept {
  try {
    open_marked(tag, props);
  } catch (...) { failed_ = true; }
}

void TextDevice::open_marked(std::string_view tag, const quilo::mupdf::MarkedProperties& props) {
  if (depth_ != std::numeric_limits<std::uint64_t>::max()) ++depth_;
  if (excluded_region_) return;
  if ((exclusions_.exclude_tables && is_table_tag(tag)) || (exclusions_.exclude_code && tag == "Code") ||
      (exclusions_.exclude_figures && tag == "Figure") ||
      (props.mcid && *props.mcid >= 0 && *props.mcid <= 0xFFFFFFFFll &&
       exclusions_.excluded_ids.contains(static_cast<std::uint32_t>(*props.mcid)))) {
    excluded_region_ = depth_;
    return;
  }
  if (props.actual_text && !span_) {
    span_.emplace();
    span_->text = *props.actual_text;
    span_->start_depth = depth_;
  }
}

void TextDevice::end_marked() noexcept {
  if (span_ && span_->start_depth == depth_) {
    try {
      end_span();
    } catch (...) { failed_ = true; }
  }
  if (excluded_region_ && *excluded_region_ == depth_) excluded_region_.reset();
  if (depth_ > 0) --depth_;
}

void TextDevice::end_span() {
  if (!span_) return;
  Span span = std::move(*span_);
  span_.reset();
  if (span.excluded_glyph) {
    if (!span.glyphs.empty()) mixed = true;
    return;
  }
  if (span.off_page_glyph) {
    for (auto& g : span.glyphs) {
      if (uni::has_printable(g.text)) glyphs.push_back(std::move(g));
    }
    return;
  }
  if (span.glyphs.empty() && !exclusions_.no_drawing_boxes && span.extent &&
      span.extent->amax - span.extent->amin <= 10000 && span.extent->nmax - span.extent->nmin <= 10000) {
    const Extent& e = *span.extent;
    auto pt = [&](double a, double n) {
      return std::array<double, 2>{a * e.dx + n * -e.dy, a * e.dy + n * e.dx};
    };
    const std::array<std::array<double, 2>, 4> q = {pt(e.amin, e.nmax), pt(e.amax, e.nmax),
                                                    pt(e.amax, e.nmin), pt(e.amin, e.nmin)};
    TextGlyph g;
    g.direction = {e.dx, e.dy};
    g.orientation = e.cls;
    g.heading = {static_cast<float>(e.dx), static_cast<float>(e.dy)};
    float x0 = std::numeric_limits<float>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (int k = 0; k < 4; ++k) {
      g.quad[2 * k] = static_cast<float>(q[k][0]);
      g.quad[2 * k + 1] = static_cast<float>(q[k][1]);
      x0 = std::min(x0, g.quad[2 * k]);
      y0 = std::min(y0, g.quad[2 * k + 1]);
      x1 = std::max(x1, g.quad[2 * k]);
      y1 = std::max(y1, g.quad[2 * k + 1]);
    }
    g.bbox = {x0, y0, x1, y1};
    if (std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1)) {
      if (span.excluded_drawing) {
        mixed = true;
        return;
      }
      if (span.off_page_drawing) return;
      span.glyphs.push_back(std::move(g));
    }
  }
  std::optional<TextGlyph> merged = merge_run(span.glyphs, 0, span.glyphs.size(), span.text);
  if (!merged) {
    for (auto& g : span.glyphs) {
      if (uni::has_printable(g.text)) glyphs.push_back(std::move(g));
    }
    return;
  }
  SpanRecord record;
  for (const auto& g : span.glyphs) {
    if (uni::has_printable(g.text)) record.covered.push_back(SpanGlyph{g.text, g.bbox});
  }
  if (uni::has_printable(span.text)) {
    record.inserted = true;
    record.inserted_index = glyphs.size();
    glyphs.push_back(std::move(*merged));
  }
  record.text = std::move(span.text);
  span_records.push_back(std::move(record));
}

std::optional<TextGlyph> merge_run(const std::vector<TextGlyph>& run, std::size_t begin, std::size_t end,
                                   std::string text) {
  if (begin >= end || end > run.size()) return std::nullopt;
  const auto f = run[begin].direction;
  const std::array<double, 2> m = {-f[1], f[0]};
  double amin = std::numeric_limits<double>::infinity(), nmin = amin, amax = -amin, nmax = -amin;
  for (std::size_t i = begin; i < end; ++i) {
    const TextGlyph& g = run[i];
    const double dot = f[0] * g.direction[0] + f[1] * g.direction[1];
    const double cross = f[0] * g.direction[1] - f[1] * g.direction[0];
    if (!(dot > 0 && std::fabs(cross) <= kAxisTolerance)) return std::nullopt;
    for (int k = 0; k < 4; ++k) {
      const double x = g.quad[2 * k], y = g.quad[2 * k + 1];
      const double a = f[0] * x + f[1] * y;
      const double n = f[0] * y - f[1] * x;
      amin = dmin(amin, a);
      amax = dmax(amax, a);
      nmin = dmin(nmin, n);
      nmax = dmax(nmax, n);
    }
  }
  const TextGlyph& first = run[begin];
  auto across = [&](int k) { return f[0] * first.quad[2 * k + 1] - f[1] * first.quad[2 * k]; };
  const double h = across(0) - across(3);
  if (!(nmax - nmin <= 2 * std::fabs(h))) return std::nullopt;
  if (!std::isfinite(amin) || !std::isfinite(amax) || !std::isfinite(nmin) || !std::isfinite(nmax))
    return std::nullopt;
  const double near = h >= 0 ? nmax : nmin;
  const double far = h >= 0 ? nmin : nmax;
  TextGlyph out;
  const double pts[4][2] = {{amin, near}, {amax, near}, {amax, far}, {amin, far}};
  float x0 = std::numeric_limits<float>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (int k = 0; k < 4; ++k) {
    const float x = static_cast<float>(pts[k][0] * f[0] + pts[k][1] * m[0]);
    const float y = static_cast<float>(pts[k][0] * f[1] + pts[k][1] * m[1]);
    out.quad[2 * k] = x;
    out.quad[2 * k + 1] = y;
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x);
    y1 = std::max(y1, y);
  }
  out.bbox = {x0, y0, x1, y1};
  out.direction = f;
  out.orientation = first.orientation;
  out.heading = first.heading;
  out.text = std::move(text);
  return out;
}

}  // namespace tarvel::render
