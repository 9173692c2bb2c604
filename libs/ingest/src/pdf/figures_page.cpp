// The figures of a page that has a text layer: its image objects (also inside forms), the ones
// large enough to be figures rendered, tested, stored, and captioned from the page's lines.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "quilo/ingest/pdf/figures.hpp"
#include "quilo/log/log.hpp"

namespace quilo::ingest {

namespace {

constexpr std::string_view kLogTarget = "quilo_ingest::pdf";

// Pictures smaller than this on either side are not figures.
constexpr unsigned kMinFigurePixels = 150;
// A caption is not extended past this many bytes.
constexpr std::size_t kMaxCaptionBytes = 600;

struct Point {
  float x = 0, y = 0;
};

Point apply(const FS_MATRIX& m, Point p) {
  return {m.a * p.x + m.c * p.y + m.e, m.b * p.x + m.d * p.y + m.f};
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// The picture of an image object: rendered as drawn on the page, else its own pixels.
[[nodiscard]] std::optional<RgbaImage> picture_of(const PdfiumDocument& document, const PdfiumPage& page,
                                                  FPDF_PAGEOBJECT object) {
  const PdfiumEngine& engine = page.engine();
  const auto convert = [&](FPDF_BITMAP bitmap) -> std::optional<RgbaImage> {
    if (bitmap == nullptr) return std::nullopt;
    auto image = image_from_bitmap(engine, bitmap);
    engine.call(&PdfiumApi::FPDFBitmap_Destroy, bitmap);
    if (!image) return std::nullopt;
    return std::move(*image);
  };
  if (auto rendered = convert(
          engine.call(&PdfiumApi::FPDFImageObj_GetRenderedBitmap, document.handle(), page.handle(), object)))
    return rendered;
  return convert(engine.call(&PdfiumApi::FPDFImageObj_GetBitmap, object));
}

bool has_horizontal_overlap(float a0, float a1, float b0, float b1) {
  return std::min(a1, b1) - std::max(a0, b0) > 0;
}

}  // namespace

void collect_image_objects(const PdfiumEngine& engine, FPDF_PAGEOBJECT object, float page_height,
                           std::vector<FS_MATRIX>& forms, std::vector<FigureCandidate>& out) {
  if (object == nullptr) return;
  const int type = engine.call(&PdfiumApi::FPDFPageObj_GetType, object);
  if (out.size() >= kMaxPageCandidates) return;
  if (type == FPDF_PAGEOBJ_IMAGE) {
    FS_QUADPOINTSF quad{};
    if (!engine.call(&PdfiumApi::FPDFPageObj_GetRotatedBounds, object, &quad)) return;
    std::array<Point, 4> corners{Point{quad.x1, quad.y1}, Point{quad.x2, quad.y2}, Point{quad.x3, quad.y3},
                                 Point{quad.x4, quad.y4}};
    // The box of the corners, then the corners mapped out through each form, innermost first.
    const auto [min_x, max_x] = std::minmax({corners[0].x, corners[1].x, corners[2].x, corners[3].x});
    const auto [min_y, max_y] = std::minmax({corners[0].y, corners[1].y, corners[2].y, corners[3].y});
    corners = {Point{min_x, min_y}, Point{max_x, min_y}, Point{max_x, max_y}, Point{min_x, max_y}};
    for (auto m = forms.rbegin(); m != forms.rend(); ++m)
      for (Point& p : corners) p = apply(*m, p);
    float x0 = corners[0].x, x1 = corners[0].x, lo = corners[0].y, hi = corners[0].y;
    for (const Point& p : corners) {
      x0 = std::fmin(x0, p.x);
      x1 = std::fmax(x1, p.x);
      lo = std::fmin(lo, p.y);
      hi = std::fmax(hi, p.y);
    }
    out.push_back(FigureCandidate{object, x0, x1, page_height - hi, page_height - lo});
    return;
  }
  if (type == FPDF_PAGEOBJ_FORM && forms.size() < kMaxFormDepth) {
    FS_MATRIX matrix{};
    if (!engine.call(&PdfiumApi::FPDFPageObj_GetMatrix, object, &matrix)) return;
    forms.push_back(matrix);
    const int count = engine.call(&PdfiumApi::FPDFFormObj_CountObjects, object);
    for (int i = 0; i < count && out.size() < kMaxPageCandidates; ++i) {
      FPDF_PAGEOBJECT inner =
          engine.call(&PdfiumApi::FPDFFormObj_GetObject, object, static_cast<unsigned long>(i));
      if (inner != nullptr) collect_image_objects(engine, inner, page_height, forms, out);
    }
    forms.pop_back();
  }
}

[[nodiscard]] std::optional<std::string> find_figure_caption(std::span<const TextLine> lines, float x0,
                                                             float x1, float y0, float y1, float page_height,
                                                             const CaptionText& text) {
  if (!text.label) return std::nullopt;
  const float reach = 0.25f * page_height;
  std::optional<std::size_t> best;
  float best_distance = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const TextLine& line = lines[i];
    const std::optional<std::string> label = text.label(line.text);
    if (!label) continue;
    if (!has_horizontal_overlap(line.x0, line.x1, x0, x1)) continue;
    const float s = std::fmax(line.size, 2.0f);
    float distance = 0;
    if (line.y0 >= y1 - s) {
      distance = line.y0 - y1;
    } else if (line.y1 <= y0 + s) {
      distance = y0 - line.y1;
      if (!label->starts_with("Table")) distance *= 1.5f;
    } else {
      continue;
    }
    distance = std::fmax(distance, 0.0f);
    if (distance > reach) continue;
    if (!best || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  if (!best) return std::nullopt;

  std::string caption;
  const auto join = [&](std::string_view line) {
    if (text.join) {
      text.join(caption, line);
    } else {
      if (!caption.empty()) caption += ' ';
      caption += line;
    }
  };
  join(lines[*best].text);
  const TextLine* previous = &lines[*best];
  for (std::size_t i = *best + 1; i < lines.size(); ++i) {
    const TextLine& line = lines[i];
    if (line.y0 < previous->y0) break;
    if (!(line.y0 - previous->y1 < 0.8f * std::fmax(previous->size, 1.0f))) break;
    if (!has_horizontal_overlap(line.x0, line.x1, previous->x0, previous->x1)) break;
    if (text.label(line.text)) break;
    if (caption.size() > kMaxCaptionBytes) break;
    join(line.text);
    previous = &line;
  }
  return caption;
}

std::vector<core::Figure> page_figures(const PageFigureInput& in) {
  const PdfiumEngine& engine = in.page.engine();
  const FPDF_PAGE page = in.page.handle();
  const float W = in.lines.width, H = in.lines.height;

  std::vector<FigureCandidate> candidates;
  std::vector<FS_MATRIX> forms;
  const int count = engine.call(&PdfiumApi::FPDFPage_CountObjects, page);
  for (int i = 0; i < count && candidates.size() < kMaxPageCandidates; ++i) {
    FPDF_PAGEOBJECT object = engine.call(&PdfiumApi::FPDFPage_GetObject, page, i);
    collect_image_objects(engine, object, H, forms, candidates);
  }

  const float min_width = 0.15f * W, min_height = 0.1f * H;
  const float page_area = std::fmax(W * H, 1.0f);
  std::vector<core::Figure> kept;
  for (const FigureCandidate& c : candidates) {
    if (kept.size() >= kMaxPageFigures) break;
    FPDF_IMAGEOBJ_METADATA metadata{};
    if (!engine.call(&PdfiumApi::FPDFImageObj_GetImageMetadata, c.object, page, &metadata)) continue;
    if (metadata.width < kMinFigurePixels || metadata.height < kMinFigurePixels) continue;
    if (!(c.x1 - c.x0 >= min_width && c.y1 - c.y0 >= min_height)) continue;
    if (!((c.x1 - c.x0) * (c.y1 - c.y0) / page_area < 0.75f)) continue;

    std::optional<RgbaImage> picture = picture_of(in.document, in.page, c.object);
    if (!picture) continue;
    if (std::max(picture->width, picture->height) > kMaxFigureSide) {
      const ImageSize fitted = fit_within(picture->width, picture->height, kMaxFigureSide);
      picture = resize_area(*picture, fitted.width, fitted.height);
    }
    if (is_blank_image(*picture)) continue;

    const std::size_t n = kept.size() + 1;
    auto saved = save_figure(*picture, in.dir.absolute, fmt::format("p{}-{}", in.page_number, n));
    if (!saved) {
      QLOG_WARN("figures on a page skipped: {}", saved.error().display());
      return {};
    }

    core::Figure figure;
    figure.id = fmt::format("{}-p{}-{}", in.source_id, in.page_number, n);
    figure.page = in.page_number;
    const float cx0 = clamp01(c.x0 / W), cy0 = clamp01(c.y0 / H);
    const float cx1 = clamp01(c.x1 / W), cy1 = clamp01(c.y1 / H);
    figure.bbox = core::Bbox{cx0, cy0, cx1 - cx0, cy1 - cy0};
    figure.file_path = fmt::format("{}/{}", in.dir.relative, saved->file_name);
    figure.caption = find_figure_caption(in.lines.lines, c.x0, c.x1, c.y0, c.y1, H, in.text);
    figure.width = saved->width;
    figure.height = saved->height;
    kept.push_back(std::move(figure));
  }
  return kept;
}

}  // namespace quilo::ingest
