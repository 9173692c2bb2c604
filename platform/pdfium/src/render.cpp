// Bitmaps, and drawing into them through MuPDF's draw device: a page from its display list and
// its annotations' appearances, an image object as it shows on the page, an image's own pixels.
//
// Bitmaps hold straight (not premultiplied) colour in B, G, R(, A) order, or R, G, B, A while a
// drawing asks for the reverse order. MuPDF draws premultiplied R, G, B, A: four-byte bitmaps
// are turned into that in place for the drawing and back afterwards; others go through a copy.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "internal.hpp"

namespace quilo::pdfium {

int bytes_per_pixel(int format) noexcept {
  switch (format) {
    case FPDFBitmap_Gray: return 1;
    case FPDFBitmap_BGR: return 3;
    case FPDFBitmap_BGRx: return 4;
    case FPDFBitmap_BGRA: return 4;
    default: return 0;
  }
}

Bitmap* create_bitmap(int width, int height, int format, void* first_scan, int stride) noexcept {
  const int bpp = bytes_per_pixel(format);
  if (width <= 0 || height <= 0 || bpp == 0) return nullptr;
  const std::uint64_t row = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(bpp);
  std::uint64_t pitch =
      first_scan != nullptr ? static_cast<std::uint64_t>(std::max(stride, 0)) : (row + 3) / 4 * 4;
  if (pitch < row || pitch > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return nullptr;
  const std::uint64_t bytes = pitch * static_cast<std::uint64_t>(height);
  if (bytes > kBitmapBytes) return nullptr;
  auto* b = new (std::nothrow) Bitmap();
  if (b == nullptr) return nullptr;
  b->width = width;
  b->height = height;
  b->format = format;
  b->stride = static_cast<int>(pitch);
  if (first_scan != nullptr) {
    b->pixels = static_cast<unsigned char*>(first_scan);
  } else {
    b->pixels = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(bytes), 1));
    b->owned = true;
    if (b->pixels == nullptr) {
      delete b;
      return nullptr;
    }
  }
  return b;
}

void destroy_bitmap(Bitmap* b) noexcept {
  if (b == nullptr) return;
  if (b->owned) std::free(b->pixels);
  delete b;
}

namespace {

unsigned char* row_at(Bitmap* b, int y) { return b->pixels + static_cast<std::ptrdiff_t>(y) * b->stride; }

unsigned char gray_of(unsigned r, unsigned g, unsigned bl) {
  return static_cast<unsigned char>((r * 299 + g * 587 + bl * 114 + 500) / 1000);
}

fz_irect clip_to(const Bitmap* b, fz_irect clip) {
  return fz_intersect_irect(clip, fz_make_irect(0, 0, b->width, b->height));
}

// Straight colour to premultiplied and back, in place on R, G, B, A pixels.
void premultiply(unsigned char* p, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, p += 4) {
    const unsigned a = p[3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) p[c] = static_cast<unsigned char>((p[c] * a + 127) / 255);
  }
}

void unpremultiply(unsigned char* p, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, p += 4) {
    const unsigned a = p[3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c)
      p[c] = a == 0 ? 0 : static_cast<unsigned char>(std::min(255u, (p[c] * 255 + a / 2) / a));
  }
}

// A working R, G, B, A copy of a rectangle of the bitmap (or the bitmap itself), for drawing.
struct Canvas {
  unsigned char* pixels = nullptr;
  int stride = 0;
  bool copy = false;
};

Canvas open_canvas(Bitmap* b, fz_irect r, bool reverse) {
  Canvas c;
  const int w = r.x1 - r.x0;
  const int h = r.y1 - r.y0;
  if (b->format == FPDFBitmap_BGRA || b->format == FPDFBitmap_BGRx) {
    c.pixels = row_at(b, r.y0) + static_cast<std::ptrdiff_t>(r.x0) * 4;
    c.stride = b->stride;
    for (int y = 0; y < h; ++y) {
      unsigned char* p = c.pixels + static_cast<std::ptrdiff_t>(y) * c.stride;
      for (int x = 0; x < w; ++x) {
        if (!reverse) std::swap(p[4 * x], p[4 * x + 2]);
        if (b->format == FPDFBitmap_BGRx) p[4 * x + 3] = 255;
      }
      premultiply(p, static_cast<std::size_t>(w));
    }
    return c;
  }
  c.copy = true;
  c.stride = w * 4;
  c.pixels = static_cast<unsigned char*>(
      std::malloc(static_cast<std::size_t>(c.stride) * static_cast<std::size_t>(h)));
  if (c.pixels == nullptr) return c;
  for (int y = 0; y < h; ++y) {
    const unsigned char* s =
        row_at(b, r.y0 + y) + static_cast<std::ptrdiff_t>(r.x0) * bytes_per_pixel(b->format);
    unsigned char* d = c.pixels + static_cast<std::ptrdiff_t>(y) * c.stride;
    for (int x = 0; x < w; ++x, d += 4) {
      if (b->format == FPDFBitmap_Gray) {
        d[0] = d[1] = d[2] = s[x];
      } else {
        d[0] = s[3 * x + 2];
        d[1] = s[3 * x + 1];
        d[2] = s[3 * x];
        if (reverse) std::swap(d[0], d[2]);
      }
      d[3] = 255;
    }
  }
  return c;
}

void close_canvas(Bitmap* b, fz_irect r, bool reverse, Canvas& c) {
  const int w = r.x1 - r.x0;
  const int h = r.y1 - r.y0;
  if (!c.copy) {
    for (int y = 0; y < h; ++y) {
      unsigned char* p = c.pixels + static_cast<std::ptrdiff_t>(y) * c.stride;
      unpremultiply(p, static_cast<std::size_t>(w));
      if (!reverse)
        for (int x = 0; x < w; ++x) std::swap(p[4 * x], p[4 * x + 2]);
    }
    return;
  }
  for (int y = 0; y < h; ++y) {
    const unsigned char* s = c.pixels + static_cast<std::ptrdiff_t>(y) * c.stride;
    unsigned char* d = row_at(b, r.y0 + y) + static_cast<std::ptrdiff_t>(r.x0) * bytes_per_pixel(b->format);
    for (int x = 0; x < w; ++x, s += 4) {
      if (b->format == FPDFBitmap_Gray) {
        d[x] = gray_of(s[0], s[1], s[2]);
      } else {
        d[3 * x] = reverse ? s[0] : s[2];
        d[3 * x + 1] = s[1];
        d[3 * x + 2] = reverse ? s[2] : s[0];
      }
    }
  }
  std::free(c.pixels);
  c.pixels = nullptr;
}

// One annotation's appearance; a failure leaves it out, a stop ends the drawing.
void draw_one(fz_context* ctx, pdf_processor* proc, pdf_annot* annot, Run* run) {
  fz_try(ctx) { pdf_process_annot(ctx, proc, annot, &run->cookie); }
  fz_catch(ctx) {
    if (run->outcome() != Stop::none) fz_rethrow(ctx);
  }
}

void draw_annotations(fz_context* ctx, Page* page, Run* run, fz_device* dev, fz_matrix ctm, bool annotations,
                      bool widgets) {
  pdf_processor* proc = nullptr;
  fz_var(proc);
  fz_try(ctx) {
    proc = new_guarded_processor(ctx, run, dev, ctm, nullptr);
    if (annotations)
      for (pdf_annot* a = pdf_first_annot(ctx, page->page); a != nullptr; a = pdf_next_annot(ctx, a))
        draw_one(ctx, proc, a, run);
    if (widgets)
      for (pdf_annot* w = pdf_first_widget(ctx, page->page); w != nullptr; w = pdf_next_widget(ctx, w))
        draw_one(ctx, proc, w, run);
    pdf_close_processor(ctx, proc);
  }
  fz_always(ctx) { pdf_drop_processor(ctx, proc); }
  fz_catch(ctx) { fz_rethrow(ctx); }
}

void draw(fz_context* ctx, Page* page, Run* run, fz_pixmap* pix, fz_matrix ctm, fz_irect clip, bool content,
          bool annotations, bool widgets) {
  fz_device* draw_dev = nullptr;
  fz_device* guard = nullptr;
  fz_var(draw_dev);
  fz_var(guard);
  fz_try(ctx) {
    draw_dev = fz_new_draw_device(ctx, fz_identity, pix);
    guard = new_guard_device(ctx, run, draw_dev);
    if (content) fz_run_display_list(ctx, page->list, guard, ctm, fz_rect_from_irect(clip), &run->cookie);
    if (annotations || widgets) draw_annotations(ctx, page, run, guard, ctm, annotations, widgets);
    fz_close_device(ctx, guard);
    fz_close_device(ctx, draw_dev);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, guard);
    fz_drop_device(ctx, draw_dev);
  }
  fz_catch(ctx) {}  // what was drawn before a failure or a stop stays drawn
}

}  // namespace

void render_page(Bitmap* b, Page* page, fz_matrix ctm, fz_irect clip, bool content, bool annotations,
                 bool widgets, bool reverse) noexcept {
  const fz_irect r = clip_to(b, clip);
  if (fz_is_empty_irect(r)) return;
  Canvas canvas = open_canvas(b, r, reverse);
  if (canvas.pixels == nullptr) return;
  Document* d = page->document;
  fz_context* ctx = d->ctx;
  Run* run = new (std::nothrow) Run(ctx, d->gauge);
  fz_pixmap* pix = nullptr;
  if (run != nullptr) {
    fz_var(pix);
    fz_try(ctx) {
      pix = fz_new_pixmap_with_data(ctx, fz_device_rgb(ctx), r.x1 - r.x0, r.y1 - r.y0, nullptr, 1,
                                    canvas.stride, canvas.pixels);
      pix->x = r.x0;
      pix->y = r.y0;
      draw(ctx, page, run, pix, ctm, r, content, annotations, widgets);
    }
    fz_always(ctx) { fz_drop_pixmap(ctx, pix); }
    fz_catch(ctx) {}
    delete run;
  }
  close_canvas(b, r, reverse, canvas);
}

bool fill_rect(Bitmap* b, int left, int top, int width, int height, unsigned long argb) noexcept {
  if (width <= 0 || height <= 0) return false;
  const auto x1 = static_cast<int>(std::min<long long>(static_cast<long long>(left) + width, b->width));
  const auto y1 = static_cast<int>(std::min<long long>(static_cast<long long>(top) + height, b->height));
  const int x0 = std::max(left, 0);
  const int y0 = std::max(top, 0);
  if (x0 >= x1 || y0 >= y1) return true;
  const auto a = static_cast<unsigned char>((argb >> 24) & 0xFF);
  const auto r = static_cast<unsigned char>((argb >> 16) & 0xFF);
  const auto g = static_cast<unsigned char>((argb >> 8) & 0xFF);
  const auto bl = static_cast<unsigned char>(argb & 0xFF);
  const int bpp = bytes_per_pixel(b->format);
  for (int y = y0; y < y1; ++y) {
    unsigned char* p = row_at(b, y) + static_cast<std::ptrdiff_t>(x0) * bpp;
    for (int x = x0; x < x1; ++x, p += bpp) {
      switch (b->format) {
        case FPDFBitmap_Gray: p[0] = gray_of(r, g, bl); break;
        case FPDFBitmap_BGR: p[0] = bl, p[1] = g, p[2] = r; break;
        case FPDFBitmap_BGRx: p[0] = bl, p[1] = g, p[2] = r, p[3] = 255; break;
        default: p[0] = bl, p[1] = g, p[2] = r, p[3] = a; break;
      }
    }
  }
  return true;
}

// ---- image objects ----

namespace {

bool image_within(const fz_image* image) {
  const std::uint64_t samples = static_cast<std::uint64_t>(std::max(image->w, 0)) *
                                static_cast<std::uint64_t>(std::max(image->h, 0)) *
                                static_cast<std::uint64_t>(std::max<int>(image->n, 1)) *
                                static_cast<std::uint64_t>(std::max<int>(image->bpc, 1)) / 8;
  return image->w > 0 && image->h > 0 && samples <= Limits{}.image_bytes;
}

// Copies premultiplied R, G, B, A pixels into a new straight BGRA bitmap.
Bitmap* bitmap_from_rgba(unsigned char* rgba, int w, int h, int stride) {
  Bitmap* out = create_bitmap(w, h, FPDFBitmap_BGRA, nullptr, 0);
  if (out == nullptr) return nullptr;
  for (int y = 0; y < h; ++y) {
    unsigned char* s = rgba + static_cast<std::ptrdiff_t>(y) * stride;
    unpremultiply(s, static_cast<std::size_t>(w));
    unsigned char* d = row_at(out, y);
    for (int x = 0; x < w; ++x) {
      d[4 * x] = s[4 * x + 2];
      d[4 * x + 1] = s[4 * x + 1];
      d[4 * x + 2] = s[4 * x];
      d[4 * x + 3] = s[4 * x + 3];
    }
  }
  return out;
}

// Draws the image object through `ctm` into w × h premultiplied R, G, B, A pixels.
bool draw_image(fz_context* ctx, Run* run, const PageObject* object, fz_matrix ctm, int w, int h,
                unsigned char* rgba) {
  fz_pixmap* pix = nullptr;
  fz_device* draw_dev = nullptr;
  fz_device* guard = nullptr;
  bool ok = true;
  fz_var(pix);
  fz_var(draw_dev);
  fz_var(guard);
  fz_var(ok);
  fz_try(ctx) {
    pix = fz_new_pixmap_with_data(ctx, fz_device_rgb(ctx), w, h, nullptr, 1, w * 4, rgba);
    draw_dev = fz_new_draw_device(ctx, fz_identity, pix);
    guard = new_guard_device(ctx, run, draw_dev);
    if (object->image_mask) {
      fz_fill_image_mask(ctx, guard, object->image, ctm, fz_device_rgb(ctx), object->mask_rgb, 1,
                         fz_default_color_params);
    } else {
      fz_fill_image(ctx, guard, object->image, ctm, 1, fz_default_color_params);
    }
    fz_close_device(ctx, guard);
    fz_close_device(ctx, draw_dev);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, guard);
    fz_drop_device(ctx, draw_dev);
    fz_drop_pixmap(ctx, pix);
  }
  fz_catch(ctx) { ok = false; }
  return ok;
}

}  // namespace

Bitmap* rendered_image(Page* page, PageObject* object) noexcept {
  if (object->type != FPDF_PAGEOBJ_IMAGE || object->image == nullptr || !image_within(object->image))
    return nullptr;
  fz_image* image = object->image;
  const float longer = static_cast<float>(std::max(image->w, image->h));
  const float factor = std::min(2048.0f / longer, 1.0f);
  int w = std::max(1, static_cast<int>(std::lround(static_cast<float>(image->w) * factor)));
  int h = std::max(1, static_cast<int>(std::lround(static_cast<float>(image->h) * factor)));
  // As the image shows on the page: the interpreter's image space (first row at y = 0) to page
  // space, then upside down; a quarter turn swaps the sides.
  const fz_matrix world = object->world;
  if (std::fabs(world.b) + std::fabs(world.c) > std::fabs(world.a) + std::fabs(world.d)) std::swap(w, h);
  fz_matrix shown =
      fz_concat(fz_concat(fz_make_matrix(1, 0, 0, -1, 0, 1), world), fz_make_matrix(1, 0, 0, -1, 0, 0));
  const fz_rect bounds = fz_transform_rect(fz_unit_rect, shown);
  const float bw = bounds.x1 - bounds.x0;
  const float bh = bounds.y1 - bounds.y0;
  fz_matrix ctm = fz_make_matrix(static_cast<float>(w), 0, 0, static_cast<float>(h), 0, 0);
  if (bw > 1e-6f && bh > 1e-6f && std::isfinite(bw) && std::isfinite(bh)) {
    ctm = fz_concat(fz_concat(shown, fz_translate(-bounds.x0, -bounds.y0)),
                    fz_scale(static_cast<float>(w) / bw, static_cast<float>(h) / bh));
  }
  Document* d = page->document;
  fz_context* ctx = d->ctx;
  const std::size_t stride = static_cast<std::size_t>(w) * 4;
  auto* rgba = static_cast<unsigned char*>(std::calloc(stride * static_cast<std::size_t>(h), 1));
  Run* run = new (std::nothrow) Run(ctx, d->gauge);
  if (rgba == nullptr || run == nullptr) {
    std::free(rgba);
    delete run;
    return nullptr;
  }
  bool ok = draw_image(ctx, run, object, ctm, w, h, rgba);
  if (run->outcome() != Stop::none) ok = false;
  delete run;
  Bitmap* out = ok ? bitmap_from_rgba(rgba, w, h, static_cast<int>(stride)) : nullptr;
  std::free(rgba);
  return out;
}

Bitmap* image_pixels(Document* d, PageObject* object) noexcept {
  if (object->type != FPDF_PAGEOBJ_IMAGE || object->image == nullptr || !image_within(object->image))
    return nullptr;
  fz_context* ctx = d->ctx;
  fz_pixmap* pix = nullptr;
  fz_pixmap* rgb = nullptr;
  bool ok = true;
  fz_var(pix);
  fz_var(rgb);
  fz_var(ok);
  fz_try(ctx) {
    pix = fz_get_pixmap_from_image(ctx, object->image, nullptr, nullptr, nullptr, nullptr);
    if (pix->colorspace != nullptr && pix->colorspace != fz_device_rgb(ctx))
      rgb = fz_convert_pixmap(ctx, pix, fz_device_rgb(ctx), nullptr, nullptr, fz_default_color_params, 0);
  }
  fz_catch(ctx) { ok = false; }
  Bitmap* out = nullptr;
  fz_pixmap* src = rgb != nullptr ? rgb : pix;
  if (ok && src != nullptr) out = create_bitmap(src->w, src->h, FPDFBitmap_BGRA, nullptr, 0);
  if (out != nullptr) {
    const int n = src->n;
    const bool mask = src->colorspace == nullptr;  // a stencil: coverage only, drawn black
    for (int y = 0; y < src->h; ++y) {
      const unsigned char* s = src->samples + static_cast<std::ptrdiff_t>(y) * src->stride;
      unsigned char* dst = row_at(out, y);
      for (int x = 0; x < src->w; ++x, s += n, dst += 4) {
        if (mask) {
          dst[0] = dst[1] = dst[2] = static_cast<unsigned char>(255 - s[n - 1]);
        } else if (n >= 3) {
          dst[0] = s[2], dst[1] = s[1], dst[2] = s[0];
        } else {
          dst[0] = dst[1] = dst[2] = s[0];
        }
        dst[3] = 255;
      }
    }
  }
  fz_drop_pixmap(ctx, rgb);
  fz_drop_pixmap(ctx, pix);
  return out;
}

}  // namespace quilo::pdfium
