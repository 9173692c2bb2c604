#include "tarvel/render/page_job.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "quilo/base/error.hpp"
#include "tarvel/render/text_device.hpp"

namespace tarvel::render {

bool operator==(const PageJob& a, const PageJob& b) {
  return a.page == b.page && a.kind == b.kind && a.variant == b.variant &&
         std::bit_cast<std::uint32_t>(a.scale) == std::bit_cast<std::uint32_t>(b.scale) &&
         a.quick == b.quick && a.tile == b.tile;
}

std::size_t PageJobHash::operator()(const PageJob& j) const {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto feed = [&](std::uint64_t v) {
    h ^= v;
    h *= 0x100000001b3ull;
    h ^= h >> 29;
  };
  feed(j.page);
  feed(static_cast<std::uint64_t>(j.kind));
  feed(j.tile.has_value());
  if (j.tile) {
    feed(j.tile->x);
    feed(j.tile->y);
    feed(j.tile->width);
    feed(j.tile->height);
  }
  feed(std::bit_cast<std::uint32_t>(j.scale));
  feed(j.variant);
  feed(j.quick);
  return static_cast<std::size_t>(h);
}

std::string panic_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const quilo::Panic& p) { return p.message(); } catch (const std::exception& e) {
    return e.what();
  } catch (...) {}
  return "unknown panic";
}

namespace {

float fmin_n(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}
float fmax_n(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}
double dmin(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double dmax(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

std::uint32_t output_side(float v) {
  const float x = std::ceil(v - 0.01f);
  if (!std::isfinite(x)) return x > 0 ? 8192 : 1;
  if (x < 1) return 1;
  if (x > 8192) return 8192;
  return static_cast<std::uint32_t>(x);
}

JobOutcome render_job(const quilo::mupdf::Document& pages, const DocumentContext& ctx,
                      const RenderConfig& config, const PageJob& job, bool plain) {
  const std::uint64_t n = job.page + 1;
  if (job.page >= pages.page_count()) return JobFailure{fmt::format("page {} does not exist", n), false};
  // A page the interpreter cannot load counts as a crash of the renderer on that page; it is
  // damage in the document, not a broken invariant, so it is returned rather than panicked.
  auto info = pages.page_info(job.page);
  if (!info) return JobFailure{fmt::format("renderer crashed on page {}: {}", n, info.error().message), true};
  const double x0 = dmax(info->crop.x0, info->media.x0), x1 = dmin(info->crop.x1, info->media.x1);
  const double y0 = dmax(info->crop.y0, info->media.y0), y1 = dmin(info->crop.y1, info->media.y1);
  float width = static_cast<float>(dmax(x1, x0) - x0);
  float height = static_cast<float>(dmax(y1, y0) - y0);
  const float u = info->user_unit;
  if (std::fabs(width) <= 0x1p-12f || std::fabs(height) <= 0x1p-12f) {
    width = 612;
    height = 792;
  } else {
    float m = 1 / u;
    if (u * m < 1) m = std::nextafter(m, std::numeric_limits<float>::infinity());
    width = fmax_n(width, m);
    height = fmax_n(height, m);
  }
  width *= u;
  height *= u;
  if (info->rotation == 1 || info->rotation == 3) std::swap(width, height);
  if (!std::isfinite(width) || !std::isfinite(height) || width < 0.5f || height < 0.5f) {
    return JobFailure{
        fmt::format("page {} has an empty or invalid page box ({}\u00d7{} pt)", n, width, height), false};
  }
  quilo::mupdf::RenderRequest request;
  const std::uint8_t kind = plain ? 2 : static_cast<std::uint8_t>(config.paint & 0xFF);
  if (kind == 2) {
    request.background[0] = request.background[1] = request.background[2] = 1;
  } else {
    for (int i = 0; i < 3; ++i) {
      request.background[i] = static_cast<float>((config.paint >> (8 * (5 + i))) & 0xFF) * (1.0f / 255.0f);
    }
  }
  request.background[3] = 1;
  if (config.transparent)
    request.background[0] = request.background[1] = request.background[2] = request.background[3] = 0;
  std::uint32_t ow, oh;
  if (job.tile) {
    float s = job.scale;
    request.scale = std::isnan(s) ? 0.01f : std::clamp(s, 0.01f, 400.0f);
    ow = std::clamp<std::uint32_t>(job.tile->width, 1, 4096);
    oh = std::clamp<std::uint32_t>(job.tile->height, 1, 4096);
    request.offset_x = static_cast<float>(job.tile->x);
    request.offset_y = static_cast<float>(job.tile->y);
  } else {
    const float W = fmax_n(width, 1), H = fmax_n(height, 1);
    const float side = 8192 / fmax_n(W, H);
    const float area = std::sqrt(64000000.0f / (W * H));
    const float cap = fmax_n(fmin_n(side, area), 0x1p-126f);
    const float candidate = fmin_n(fmin_n(job.scale, side), area);
    const float eff = (candidate > 0 && candidate < std::numeric_limits<float>::infinity()) ? candidate : cap;
    if (config.strict_scale && !(job.scale > 0 && job.scale <= eff)) {
      return JobFailure{
          fmt::format("requested page {} raster scale {} exceeds renderer limits (maximum scale {})", n,
                      job.scale, eff),
          false};
    }
    request.scale = eff;
    ow = output_side(width * eff);
    oh = output_side(height * eff);
  }
  if (static_cast<std::uint64_t>(ow) * oh > 64000000) {
    return JobFailure{fmt::format("page {} raster size {}x{} exceeds renderer pixel limit", n, ow, oh),
                      false};
  }
  request.width = ow;
  request.height = oh;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(ow) * oh, 0);
  const quilo::mupdf::DrawOptions options = draw_options(ctx);
  std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(pixels.data()), pixels.size() * 4);
  auto drawn = pages.render_page(job.page, request, bytes, options);
  if (!drawn && drawn.error().stop != quilo::mupdf::Stop::none)
    return JobFailure{fmt::format("rendering of page {} was stopped: {}", n, drawn.error().message), false};
  if (!drawn)
    return JobFailure{fmt::format("renderer crashed on page {}: {}", n, drawn.error().message), true};
  return JobImage{std::move(pixels), ow, oh, nullptr};
}

}  // namespace

JobOutcome run_page_job(const quilo::mupdf::Document& pages, const DocumentContext& context,
                        const RenderConfig& config, const PageJob& job) {
  const std::uint64_t n = job.page + 1;
  const bool plain = (job.variant & kPlainPageBit) != 0;
  DocumentContext selected = context;
  if (plain) {
    const bool overrides = (context.visibility_overrides && !context.visibility_overrides->empty()) ||
                           (context.appearance_overrides && !context.appearance_overrides->empty());
    if (overrides || config.system_fonts || config.plain_resources) {
      RenderConfig clean = config;
      clean.system_fonts = false;
      selected.font_source = context_from_config(clean).font_source;
      selected.resources = config.plain_resources ? config.plain_resources : context.resources;
      selected.visibility_overrides.reset();
      selected.appearance_overrides.reset();
    }
    if (job.kind == JobKind::render) selected.third_flag = false;
  }
  if (job.kind == JobKind::text) {
    try {
      auto text = extract_page_glyphs(pages, job.page, selected, TextExclusions{});
      if (!text) {
        // A limit of the job, not damage: the document stays usable for other pages.
        if (text.error().stopped) {
          return JobFailure{
              fmt::format("text extraction for page {} was stopped: {}", n, text.error().message), false};
        }
        if (text.error().crashed) {
          return JobFailure{fmt::format("text extraction crashed on page {}: {}", n, text.error().message),
                            true};
        }
        return JobFailure{fmt::format("page {} does not exist", n), false};
      }
      return JobImage{{}, 0, 0, std::make_shared<const PageText>(std::move(*text))};
    } catch (...) {
      return JobFailure{
          fmt::format("text extraction crashed on page {}: {}", n, panic_message(std::current_exception())),
          true};
    }
  }
  try {
    return render_job(pages, selected, config, job, plain);
  } catch (...) {
    return JobFailure{
        fmt::format("renderer crashed on page {}: {}", n, panic_message(std::current_exception())), true};
  }
}

PageResult build_page_result(const PageJob& job, std::chrono::steady_clock::time_point start,
                             JobOutcome outcome, std::vector<std::uint8_t> warnings) {
  PageResult r;
  r.job = job;
  r.warnings = std::move(warnings);
  const auto now = std::chrono::steady_clock::now();
  if (now >= start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    r.elapsed_ms =
        static_cast<std::uint32_t>(std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
  }
  if (auto* image = std::get_if<JobImage>(&outcome)) {
    r.pixels = std::move(image->pixels);
    r.width = image->width;
    r.height = image->height;
    r.text = std::move(image->text);
  } else {
    r.error = std::move(std::get<JobFailure>(outcome).message);
  }
  return r;
}

}  // namespace tarvel::render
