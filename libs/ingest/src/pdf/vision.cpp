#include "quilo/ingest/pdf/vision.hpp"

#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>

#include "quilo/base/text.hpp"
#include "quilo/log/log.hpp"

namespace quilo::ingest {

namespace {

constexpr std::string_view kLogTarget = "quilo_ingest::pdf";

struct PngSink {
  std::vector<std::uint8_t>* out;
  char error[200] = {};
};

void png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + length);
}
void png_flush(png_structp) {}
void png_fail(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", message);
  png_longjmp(png, 1);
}
void png_warn(png_structp, png_const_charp) {}

// Runs libpng's writer; kept free of objects with destructors, since libpng reports failure by
// jumping back here.
bool write_png(const RgbaImage& bitmap, PngSink& sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_fail, png_warn);
  if (!png) {
    std::snprintf(sink.error, sizeof sink.error, "the encoder could not start");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    if (!sink.error[0]) std::snprintf(sink.error, sizeof sink.error, "the encoder could not start");
    return false;
  }
  png_set_write_fn(png, &sink, png_write, png_flush);
  png_set_IHDR(png, info, bitmap.width, bitmap.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < bitmap.height; ++y) {
    png_write_row(png, bitmap.pixels.data() + static_cast<std::size_t>(y) * bitmap.width * 4);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::string_view trim_end(std::string_view line) {
  const std::string_view t = text::trim_white_space(line);
  if (t.empty()) return {};
  return line.substr(0, static_cast<std::size_t>(t.data() - line.data()) + t.size());
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgba(const RgbaImage& bitmap) {
  if (bitmap.width == 0 || bitmap.height == 0) return std::unexpected(std::string("the image is empty"));
  if (bitmap.pixels.size() != static_cast<std::size_t>(bitmap.width) * bitmap.height * 4) {
    return std::unexpected(std::string("the image's pixels do not fill its size"));
  }
  std::vector<std::uint8_t> out;
  PngSink sink{&out};
  if (!write_png(bitmap, sink)) return std::unexpected(std::string(sink.error));
  return out;
}

core::Result<PageImage> make_page_image(const ScanPage& page) {
  const float w = page.width(), h = page.height();
  const float scale = std::min(kVisionMaxScale, kVisionLongSide / std::max(1.0f, std::max(w, h)));
  auto bitmap = page.render(scale);
  if (!bitmap) return std::unexpected(std::move(bitmap).error());
  auto png = encode_png_rgba(*bitmap);
  if (!png) {
    return std::unexpected(
        core::CoreError::invalid(fmt::format("a page could not be encoded: {}", png.error())));
  }
  return PageImage{std::move(*bitmap), std::move(*png)};
}

std::vector<core::Figure> cut_read_figures(std::int64_t page, std::span<const ReadFigure> figures,
                                           const RgbaImage& image, const FiguresDir& dir,
                                           std::string_view source_id, const SaveFigure& save) {
  std::vector<core::Figure> kept;
  const std::uint32_t W = image.width, H = image.height;
  if (W == 0 || H == 0) return kept;
  const double width = W, height = H;
  const auto edge = [](double v) {
    return static_cast<std::uint32_t>(std::trunc(std::clamp(v, 0.0, 4294967295.0)));
  };
  for (const ReadFigure& f : figures.first(std::min(figures.size(), kMaxReadFigures))) {
    const auto [ymin, xmin, ymax, xmax] = f.box_2d;
    if (ymax <= ymin || xmax <= xmin) continue;
    const double x0 = static_cast<double>(xmin) / 1000.0 * width,
                 y0 = static_cast<double>(ymin) / 1000.0 * height;
    const double x1 = static_cast<double>(xmax) / 1000.0 * width,
                 y1 = static_cast<double>(ymax) / 1000.0 * height;
    const double dx = (x1 - x0) * 0.04, dy = (y1 - y0) * 0.04;
    const std::uint32_t left = edge(std::max(0.0, x0 - dx)), top = edge(std::max(0.0, y0 - dy));
    const std::uint32_t right = edge(std::min(width, x1 + dx)), bottom = edge(std::min(height, y1 + dy));
    if (right <= left || bottom <= top) continue;
    const std::uint32_t cw = right - left, ch = bottom - top;
    const double ratio = static_cast<double>(cw) / ch;
    if (static_cast<double>(cw) * ch / (width * height) < 0.015 || ratio < 0.15 || ratio > 6.0) continue;

    RgbaImage crop{cw, ch, std::vector<std::uint8_t>(static_cast<std::size_t>(cw) * ch * 4)};
    for (std::uint32_t y = 0; y < ch; ++y) {
      const auto* from = image.pixels.data() + ((static_cast<std::size_t>(top) + y) * W + left) * 4;
      std::copy(from, from + static_cast<std::size_t>(cw) * 4,
                crop.pixels.data() + static_cast<std::size_t>(y) * cw * 4);
    }
    const std::size_t number = kept.size() + 1;
    auto saved = save(crop, dir.absolute, fmt::format("p{}-v{}", page, number));
    if (!saved) {
      QLOG_WARN("figures of a read page skipped: {}", saved.error().display());
      return {};
    }
    core::Figure figure;
    figure.id = fmt::format("{}-p{}-v{}", source_id, page, number);
    figure.page = page;
    figure.bbox = core::Bbox{left / width, top / height, cw / width, ch / height};
    figure.file_path = fmt::format("{}/{}", dir.relative, saved->file_name);
    if (!f.caption.empty()) figure.caption = f.caption;
    figure.width = saved->width;
    figure.height = saved->height;
    kept.push_back(std::move(figure));
  }
  return kept;
}

std::optional<core::Segment> reading_to_segment(std::int64_t page, std::string_view text,
                                                std::optional<std::string>& current_heading) {
  // The page heading: unset until the page's first heading or first line of body text.
  bool heading_set = false;
  std::optional<std::string> page_heading;
  std::string kept;
  bool first = true;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;

    if (!first) kept += '\n';
    first = false;
    const std::string_view trimmed = text::trim_white_space(line);
    if (trimmed.empty()) continue;
    const std::size_t signs = trimmed.find_first_not_of('#');
    const std::string_view rest =
        signs == std::string_view::npos ? std::string_view() : text::trim_white_space(trimmed.substr(signs));
    const bool heading =
        signs != std::string_view::npos && signs >= 1 && signs <= 6 && trimmed[signs] == ' ' && !rest.empty();
    if (heading) {
      current_heading = std::string(rest);
      if (!heading_set) {
        page_heading = current_heading;
        heading_set = true;
      }
      kept += rest;
    } else {
      if (!heading_set) {
        page_heading = current_heading;
        heading_set = true;
      }
      kept += trim_end(line);
    }
  }
  const std::string_view joined = text::trim_white_space(kept);
  if (joined.empty()) return std::nullopt;
  core::Segment segment;
  segment.kind = core::SegmentKind::Page;
  segment.page = page;
  segment.text = std::string(joined);
  segment.heading = std::move(page_heading);
  return segment;
}

}  // namespace quilo::ingest
