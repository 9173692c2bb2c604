// Build step: draws Quilo's window icon (a lens over a rounded square, as the interface's
// favicon) as a square PNG, so the executable carries a picture and no drawing tool is needed
// to make one.
//   quilo-draw-icon OUT.png SIZE
#include <cairo.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace {

void rounded_square(cairo_t* cr, double x, double y, double side, double radius) {
  constexpr double kQuarter = M_PI / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + side - radius, y + radius, radius, -kQuarter, 0);
  cairo_arc(cr, x + side - radius, y + side - radius, radius, 0, kQuarter);
  cairo_arc(cr, x + radius, y + side - radius, radius, kQuarter, 2 * kQuarter);
  cairo_arc(cr, x + radius, y + radius, radius, 2 * kQuarter, 3 * kQuarter);
  cairo_close_path(cr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quilo-draw-icon OUT.png SIZE\n");
    return 2;
  }
  std::string_view size_text = argv[2];
  int size = 0;
  auto [end, failure] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
  if (failure != std::errc{} || end != size_text.data() + size_text.size() || size < 16 || size > 1024) {
    std::fprintf(stderr, "quilo-draw-icon: the size must be a whole number from 16 to 1024\n");
    return 2;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  // Drawn on the favicon's 64-unit grid.
  cairo_scale(cr, size / 64.0, size / 64.0);
  rounded_square(cr, 6, 6, 52, 12);
  cairo_set_source_rgb(cr, 0x3b / 255.0, 0x5b / 255.0, 0x7a / 255.0);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0xf6 / 255.0, 0xf3 / 255.0, 0xee / 255.0);
  cairo_set_line_width(cr, 6);
  cairo_arc(cr, 30, 30, 13, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, 38, 38);
  cairo_line_to(cr, 48, 48);
  cairo_stroke(cr);
  cairo_destroy(cr);
  cairo_status_t written = cairo_surface_write_to_png(surface, argv[1]);
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "quilo-draw-icon: cannot write %s: %s\n", argv[1], cairo_status_to_string(written));
    return 1;
  }
  return 0;
}
