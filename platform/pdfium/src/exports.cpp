// The engine's C functions. Calls are made one at a time (one lock for the whole engine), no
// C++ exception and no MuPDF error leaves them, and a null or foreign-state handle fails the
// call as its documented return value says.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "internal.hpp"

using namespace quilo::pdfium;

namespace {

std::mutex g_engine;
// The error of the last document load, kept until the next load (whichever thread makes it).
unsigned long g_last_error = FPDF_ERR_SUCCESS;

Document* doc_of(FPDF_DOCUMENT h) { return reinterpret_cast<Document*>(h); }
Page* page_of(FPDF_PAGE h) { return reinterpret_cast<Page*>(h); }
TextPage* text_of(FPDF_TEXTPAGE h) { return reinterpret_cast<TextPage*>(h); }
PageObject* object_of(FPDF_PAGEOBJECT h) { return reinterpret_cast<PageObject*>(h); }
Bitmap* bitmap_of(FPDF_BITMAP h) { return reinterpret_cast<Bitmap*>(h); }

// A form-fill handle: the document it draws the fields of.
struct FormHandle {
  Document* document;
};
FormHandle* form_of(FPDF_FORMHANDLE h) { return reinterpret_cast<FormHandle*>(h); }

FPDF_DOCUMENT load(BlockSource* source, const void* data, std::size_t size, const char* password) {
  auto* gauge = new (std::nothrow) MemoryGauge();
  if (gauge == nullptr) {
    delete source;
    g_last_error = FPDF_ERR_UNKNOWN;
    return nullptr;
  }
  // The context allocates through the gauge, which lives as long as the document.
  fz_alloc_context alloc = gauge_allocator(gauge);
  fz_context* ctx = fz_new_context(&alloc, nullptr, FZ_STORE_DEFAULT);
  if (ctx == nullptr) {
    delete gauge;
    delete source;
    g_last_error = FPDF_ERR_UNKNOWN;
    return nullptr;
  }
  fz_set_warning_callback(
      ctx, [](void*, const char*) {}, nullptr);
  fz_set_error_callback(
      ctx, [](void*, const char*) {}, nullptr);
  unsigned long error = FPDF_ERR_SUCCESS;
  Document* d = open_document(ctx, gauge, source, data, size, password, &error);
  g_last_error = error;
  return reinterpret_cast<FPDF_DOCUMENT>(d);
}

const TextChar* char_at(FPDF_TEXTPAGE text, int index) {
  TextPage* t = text_of(text);
  if (t == nullptr || index < 0 || static_cast<std::size_t>(index) >= t->chars.size()) return nullptr;
  return &t->chars[static_cast<std::size_t>(index)];
}

const TextFont* font_at(FPDF_TEXTPAGE text, int index) {
  const TextChar* c = char_at(text, index);
  if (c == nullptr || c->font < 0) return nullptr;
  return &text_of(text)->fonts[static_cast<std::size_t>(c->font)];
}

FS_MATRIX to_fs(const fz_matrix& m) { return FS_MATRIX{m.a, m.b, m.c, m.d, m.e, m.f}; }

// The object's matrix into the space of the form that holds it; false when that form's own
// matrix cannot be undone (it flattens its content).
bool relative(const PageObject* o, fz_matrix* out) {
  fz_matrix world = o->world;
  if (!o->world_known) return false;
  if (o->parent == nullptr) {
    *out = world;
    return true;
  }
  const fz_matrix p = o->parent->world;
  const float det = p.a * p.d - p.b * p.c;
  if (!o->parent->world_known || !(std::fabs(det) > 1e-12f) || !std::isfinite(det)) return false;
  *out = fz_concat(world, fz_invert_matrix(p));
  return true;
}

bool parent_inverse(const PageObject* o, fz_matrix* out) {
  if (o->parent == nullptr) {
    *out = fz_identity;
    return true;
  }
  const fz_matrix p = o->parent->world;
  const float det = p.a * p.d - p.b * p.c;
  if (!o->parent->world_known || !(std::fabs(det) > 1e-12f) || !std::isfinite(det)) return false;
  *out = fz_invert_matrix(p);
  return true;
}

void write_quad(FS_QUADPOINTSF* q, fz_point p1, fz_point p2, fz_point p3, fz_point p4) {
  *q = FS_QUADPOINTSF{p1.x, p1.y, p2.x, p2.y, p3.x, p3.y, p4.x, p4.y};
}

}  // namespace

extern "C" {

void FPDF_InitLibrary(void) {}

unsigned long FPDF_GetLastError(void) {
  std::lock_guard lock(g_engine);
  return g_last_error;
}

FPDF_DOCUMENT FPDF_LoadCustomDocument(FPDF_FILEACCESS* access, FPDF_BYTESTRING password) {
  std::lock_guard lock(g_engine);
  if (access == nullptr || access->get_block == nullptr) {
    g_last_error = FPDF_ERR_FILE;
    return nullptr;
  }
  auto* source = new (std::nothrow) BlockSource();
  if (source == nullptr) {
    g_last_error = FPDF_ERR_UNKNOWN;
    return nullptr;
  }
  source->access = access;
  return load(source, nullptr, 0, password);
}

FPDF_DOCUMENT FPDF_LoadMemDocument64(const void* data, size_t size, FPDF_BYTESTRING password) {
  std::lock_guard lock(g_engine);
  if (data == nullptr && size != 0) {
    g_last_error = FPDF_ERR_FILE;
    return nullptr;
  }
  static const unsigned char kNothing = 0;
  return load(nullptr, data != nullptr ? data : &kNothing, size, password);
}

void FPDF_CloseDocument(FPDF_DOCUMENT document) {
  std::lock_guard lock(g_engine);
  Document* d = doc_of(document);
  if (d == nullptr || d->closed) return;
  d->closed = true;
  release_document(d);
}

int FPDF_GetPageCount(FPDF_DOCUMENT document) {
  std::lock_guard lock(g_engine);
  Document* d = doc_of(document);
  return d != nullptr ? d->page_count : 0;
}

int FPDF_GetFormType(FPDF_DOCUMENT document) {
  std::lock_guard lock(g_engine);
  Document* d = doc_of(document);
  return d != nullptr ? form_type(d) : FPDF_FORMTYPE_NONE;
}

unsigned long FPDF_GetMetaText(FPDF_DOCUMENT document, FPDF_BYTESTRING tag, void* buffer,
                               unsigned long buflen) {
  std::lock_guard lock(g_engine);
  Document* d = doc_of(document);
  std::u16string text = d != nullptr && tag != nullptr ? meta_text(d, tag) : std::u16string();
  const unsigned long needed = static_cast<unsigned long>((text.size() + 1) * 2);
  if (buffer != nullptr && buflen >= needed) {
    auto* out = static_cast<unsigned char*>(buffer);
    for (std::size_t i = 0; i <= text.size(); ++i) {
      const char16_t unit = i < text.size() ? text[i] : u'\0';
      out[2 * i] = static_cast<unsigned char>(unit & 0xFF);
      out[2 * i + 1] = static_cast<unsigned char>(unit >> 8);
    }
  }
  return needed;
}

FPDF_FORMHANDLE FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT document, FPDF_FORMFILLINFO* info) {
  std::lock_guard lock(g_engine);
  Document* d = doc_of(document);
  if (d == nullptr || info == nullptr || info->version < 1 || info->version > 2) return nullptr;
  auto* form = new (std::nothrow) FormHandle{d};
  if (form == nullptr) return nullptr;
  d->forms_open++;
  d->pages_open++;  // the document stays until the environment is exited
  return reinterpret_cast<FPDF_FORMHANDLE>(form);
}

void FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE handle) {
  std::lock_guard lock(g_engine);
  FormHandle* form = form_of(handle);
  if (form == nullptr) return;
  Document* d = form->document;
  d->forms_open--;
  d->pages_open--;
  delete form;
  release_document(d);
}

FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int index) {
  std::lock_guard lock(g_engine);
  Document* d = doc_of(document);
  if (d == nullptr || d->closed) return nullptr;
  Page* p = load_page(d, index);
  if (p == nullptr) g_last_error = FPDF_ERR_PAGE;
  return reinterpret_cast<FPDF_PAGE>(p);
}

void FPDF_ClosePage(FPDF_PAGE page) {
  std::lock_guard lock(g_engine);
  close_page(page_of(page));
}

float FPDF_GetPageWidthF(FPDF_PAGE page) {
  std::lock_guard lock(g_engine);
  Page* p = page_of(page);
  return p != nullptr ? p->width : 0.0f;
}

float FPDF_GetPageHeightF(FPDF_PAGE page) {
  std::lock_guard lock(g_engine);
  Page* p = page_of(page);
  return p != nullptr ? p->height : 0.0f;
}

void FPDF_RenderPageBitmapWithMatrix(FPDF_BITMAP bitmap, FPDF_PAGE page, const FS_MATRIX* matrix,
                                     const FS_RECTF* clipping, int flags) {
  std::lock_guard lock(g_engine);
  Bitmap* b = bitmap_of(bitmap);
  Page* p = page_of(page);
  if (b == nullptr || p == nullptr) return;
  fz_matrix m = matrix != nullptr
                    ? fz_make_matrix(matrix->a, matrix->b, matrix->c, matrix->d, matrix->e, matrix->f)
                    : fz_identity;
  fz_irect clip = fz_make_irect(0, 0, b->width, b->height);
  if (clipping != nullptr) {
    const fz_rect r =
        fz_make_rect(std::min(clipping->left, clipping->right), std::min(clipping->top, clipping->bottom),
                     std::max(clipping->left, clipping->right), std::max(clipping->top, clipping->bottom));
    clip = fz_round_rect(r);
  }
  const bool annotations = (flags & FPDF_ANNOT) != 0;
  // With a form-fill environment the fields are drawn by FPDF_FFLDraw.
  const bool widgets = annotations && p->document->forms_open == 0;
  render_page(b, p, fz_concat(display_matrix(*p), m), clip, true, annotations, widgets,
              (flags & FPDF_REVERSE_BYTE_ORDER) != 0);
}

void FPDF_FFLDraw(FPDF_FORMHANDLE handle, FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y,
                  int size_x, int size_y, int rotate, int flags) {
  std::lock_guard lock(g_engine);
  FormHandle* form = form_of(handle);
  Bitmap* b = bitmap_of(bitmap);
  Page* p = page_of(page);
  if (form == nullptr || b == nullptr || p == nullptr || form->document != p->document) return;
  if (size_x <= 0 || size_y <= 0) return;
  const int turns = ((p->rotation + rotate) % 4 + 4) % 4;
  const float w = p->box.x1 - p->box.x0;
  const float h = p->box.y1 - p->box.y0;
  const float shown_w = turns % 2 == 1 ? h : w;
  const float shown_h = turns % 2 == 1 ? w : h;
  if (!(shown_w > 0) || !(shown_h > 0)) return;
  fz_matrix ctm = display_matrix(*p, rotate);
  ctm = fz_concat(ctm, fz_scale(static_cast<float>(size_x) / shown_w, static_cast<float>(size_y) / shown_h));
  ctm = fz_concat(ctm, fz_translate(static_cast<float>(start_x), static_cast<float>(start_y)));
  const fz_irect clip = fz_make_irect(start_x, start_y, start_x + size_x, start_y + size_y);
  render_page(b, p, ctm, clip, false, false, true, (flags & FPDF_REVERSE_BYTE_ORDER) != 0);
}

FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride) {
  std::lock_guard lock(g_engine);
  return reinterpret_cast<FPDF_BITMAP>(create_bitmap(width, height, format, first_scan, stride));
}

FPDF_BOOL FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width, int height,
                              FPDF_DWORD color) {
  std::lock_guard lock(g_engine);
  Bitmap* b = bitmap_of(bitmap);
  return b != nullptr && fill_rect(b, left, top, width, height, color) ? 1 : 0;
}

void* FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap) {
  Bitmap* b = bitmap_of(bitmap);
  return b != nullptr ? b->pixels : nullptr;
}

int FPDFBitmap_GetFormat(FPDF_BITMAP bitmap) {
  Bitmap* b = bitmap_of(bitmap);
  return b != nullptr ? b->format : FPDFBitmap_Unknown;
}

int FPDFBitmap_GetWidth(FPDF_BITMAP bitmap) {
  Bitmap* b = bitmap_of(bitmap);
  return b != nullptr ? b->width : 0;
}

int FPDFBitmap_GetHeight(FPDF_BITMAP bitmap) {
  Bitmap* b = bitmap_of(bitmap);
  return b != nullptr ? b->height : 0;
}

int FPDFBitmap_GetStride(FPDF_BITMAP bitmap) {
  Bitmap* b = bitmap_of(bitmap);
  return b != nullptr ? b->stride : 0;
}

void FPDFBitmap_Destroy(FPDF_BITMAP bitmap) {
  std::lock_guard lock(g_engine);
  destroy_bitmap(bitmap_of(bitmap));
}

FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page) {
  std::lock_guard lock(g_engine);
  Page* p = page_of(page);
  if (p == nullptr) return nullptr;
  return reinterpret_cast<FPDF_TEXTPAGE>(load_text_page(p));
}

void FPDFText_ClosePage(FPDF_TEXTPAGE text) {
  std::lock_guard lock(g_engine);
  delete text_of(text);
}

int FPDFText_CountChars(FPDF_TEXTPAGE text) {
  TextPage* t = text_of(text);
  if (t == nullptr) return -1;
  return static_cast<int>(std::min<std::size_t>(t->chars.size(), 0x7FFFFFFF));
}

unsigned int FPDFText_GetUnicode(FPDF_TEXTPAGE text, int index) {
  const TextChar* c = char_at(text, index);
  return c != nullptr ? c->unicode : 0;
}

int FPDFText_IsGenerated(FPDF_TEXTPAGE text, int index) {
  const TextChar* c = char_at(text, index);
  if (c == nullptr) return -1;
  return c->generated ? 1 : 0;
}

FPDF_BOOL FPDFText_GetLooseCharBox(FPDF_TEXTPAGE text, int index, FS_RECTF* rect) {
  const TextChar* c = char_at(text, index);
  if (c == nullptr || rect == nullptr) return 0;
  *rect = c->box;
  return 1;
}

float FPDFText_GetCharAngle(FPDF_TEXTPAGE text, int index) {
  const TextChar* c = char_at(text, index);
  return c != nullptr ? c->angle : -1.0f;
}

double FPDFText_GetFontSize(FPDF_TEXTPAGE text, int index) {
  const TextChar* c = char_at(text, index);
  return c != nullptr ? c->size : 0.0;
}

FPDF_BOOL FPDFText_GetMatrix(FPDF_TEXTPAGE text, int index, FS_MATRIX* matrix) {
  const TextChar* c = char_at(text, index);
  if (c == nullptr || matrix == nullptr) return 0;
  *matrix = c->matrix;
  return 1;
}

int FPDFText_GetFontWeight(FPDF_TEXTPAGE text, int index) {
  const TextFont* f = font_at(text, index);
  return f != nullptr ? f->weight : -1;
}

unsigned long FPDFText_GetFontInfo(FPDF_TEXTPAGE text, int index, void* buffer, unsigned long length,
                                   int* flags) {
  const TextFont* f = font_at(text, index);
  if (f == nullptr) return 0;
  const unsigned long needed = static_cast<unsigned long>(f->name.size()) + 1;
  if (buffer != nullptr && length >= needed) std::memcpy(buffer, f->name.c_str(), needed);
  if (flags != nullptr) *flags = f->flags;
  return needed;
}

int FPDFText_GetBoundedText(FPDF_TEXTPAGE text, double left, double top, double right, double bottom,
                            unsigned short* buffer, int length) {
  TextPage* t = text_of(text);
  if (t == nullptr) return 0;
  const double x0 = std::min(left, right), x1 = std::max(left, right);
  const double y0 = std::min(top, bottom), y1 = std::max(top, bottom);
  const bool counting = buffer == nullptr || length <= 0;
  long long written = 0;
  bool last_in = false;
  auto put = [&](unsigned short unit) {
    if (!counting && written < length) buffer[written] = unit;
    ++written;
  };
  for (const TextChar& c : t->chars) {
    bool in;
    if (c.generated && (c.unicode == 0x0D || c.unicode == 0x0A)) {
      in = last_in;  // a line end goes with the line it ends
    } else {
      const double cx = (static_cast<double>(c.box.left) + c.box.right) / 2;
      const double cy = (static_cast<double>(c.box.top) + c.box.bottom) / 2;
      in = cx >= x0 && cx <= x1 && cy >= y0 && cy <= y1;
      last_in = in;
    }
    if (!in) continue;
    const unsigned int u = c.unicode;
    if (u >= 0x10000 && u <= 0x10FFFF) {
      put(static_cast<unsigned short>(0xD800 + ((u - 0x10000) >> 10)));
      put(static_cast<unsigned short>(0xDC00 + ((u - 0x10000) & 0x3FF)));
    } else {
      put(static_cast<unsigned short>(u <= 0xFFFF ? u : 0xFFFD));
    }
    if (!counting && written >= length) break;
  }
  const int n = static_cast<int>(std::min<long long>(written, 0x7FFFFFFF));
  if (!counting && n < length) buffer[n] = 0;
  return n;
}

int FPDFPage_CountObjects(FPDF_PAGE page) {
  Page* p = page_of(page);
  return p != nullptr ? static_cast<int>(p->top.size()) : -1;
}

FPDF_PAGEOBJECT FPDFPage_GetObject(FPDF_PAGE page, int index) {
  Page* p = page_of(page);
  if (p == nullptr || index < 0 || static_cast<std::size_t>(index) >= p->top.size()) return nullptr;
  return reinterpret_cast<FPDF_PAGEOBJECT>(p->top[static_cast<std::size_t>(index)]);
}

int FPDFPageObj_GetType(FPDF_PAGEOBJECT object) {
  PageObject* o = object_of(object);
  return o != nullptr ? o->type : FPDF_PAGEOBJ_UNKNOWN;
}

FPDF_BOOL FPDFPageObj_GetMatrix(FPDF_PAGEOBJECT object, FS_MATRIX* matrix) {
  PageObject* o = object_of(object);
  if (o == nullptr || matrix == nullptr) return 0;
  if (o->type != FPDF_PAGEOBJ_IMAGE && o->type != FPDF_PAGEOBJ_FORM) {
    *matrix = FS_MATRIX{1, 0, 0, 1, 0, 0};
    return 1;
  }
  fz_matrix m;
  if (!relative(o, &m)) return 0;
  *matrix = to_fs(m);
  return 1;
}

FPDF_BOOL FPDFPageObj_GetRotatedBounds(FPDF_PAGEOBJECT object, FS_QUADPOINTSF* quad) {
  PageObject* o = object_of(object);
  if (o == nullptr || quad == nullptr) return 0;
  if (o->type == FPDF_PAGEOBJ_IMAGE) {
    fz_matrix m;
    if (!relative(o, &m)) return 0;
    write_quad(quad, fz_transform_point_xy(0, 0, m), fz_transform_point_xy(1, 0, m),
               fz_transform_point_xy(1, 1, m), fz_transform_point_xy(0, 1, m));
    return 1;
  }
  if (o->type == FPDF_PAGEOBJ_FORM) {
    fz_matrix m;
    if (!relative(o, &m) || fz_is_empty_rect(o->box)) return 0;
    const fz_rect b = o->box;
    write_quad(quad, fz_transform_point_xy(b.x0, b.y0, m), fz_transform_point_xy(b.x1, b.y0, m),
               fz_transform_point_xy(b.x1, b.y1, m), fz_transform_point_xy(b.x0, b.y1, m));
    return 1;
  }
  fz_matrix inv;
  if (fz_is_empty_rect(o->box) || fz_is_infinite_rect(o->box) || !parent_inverse(o, &inv)) return 0;
  const fz_rect b = o->box;
  write_quad(quad, fz_transform_point_xy(b.x0, b.y0, inv), fz_transform_point_xy(b.x1, b.y0, inv),
             fz_transform_point_xy(b.x1, b.y1, inv), fz_transform_point_xy(b.x0, b.y1, inv));
  return 1;
}

int FPDFFormObj_CountObjects(FPDF_PAGEOBJECT form) {
  PageObject* o = object_of(form);
  if (o == nullptr || o->type != FPDF_PAGEOBJ_FORM) return -1;
  return static_cast<int>(o->children.size());
}

FPDF_PAGEOBJECT FPDFFormObj_GetObject(FPDF_PAGEOBJECT form, unsigned long index) {
  PageObject* o = object_of(form);
  if (o == nullptr || o->type != FPDF_PAGEOBJ_FORM || index >= o->children.size()) return nullptr;
  return reinterpret_cast<FPDF_PAGEOBJECT>(o->children[index]);
}

FPDF_BOOL FPDFImageObj_GetImageMetadata(FPDF_PAGEOBJECT image, FPDF_PAGE page,
                                        FPDF_IMAGEOBJ_METADATA* metadata) {
  std::lock_guard lock(g_engine);
  PageObject* o = object_of(image);
  if (o == nullptr || metadata == nullptr || o->type != FPDF_PAGEOBJ_IMAGE || o->image == nullptr) return 0;
  (void)page;
  const fz_image* im = o->image;
  FPDF_IMAGEOBJ_METADATA m{};
  m.width = static_cast<unsigned int>(std::max(im->w, 0));
  m.height = static_cast<unsigned int>(std::max(im->h, 0));
  // Resolution: pixels over the drawn size in inches, along each side of the image.
  fz_matrix world = o->world;
  const float across = std::hypot(world.a, world.b) / 72.0f;
  const float down = std::hypot(world.c, world.d) / 72.0f;
  m.horizontal_dpi = across > 0 ? static_cast<float>(m.width) / across : 0;
  m.vertical_dpi = down > 0 ? static_cast<float>(m.height) / down : 0;
  m.bits_per_pixel = static_cast<unsigned int>(im->bpc) * static_cast<unsigned int>(std::max<int>(im->n, 1));
  m.marked_content_id = -1;
  m.colorspace = FPDF_COLORSPACE_UNKNOWN;
  fz_context* ctx = o->page->document->ctx;
  if (!o->image_mask && im->colorspace != nullptr) {
    switch (fz_colorspace_type(ctx, im->colorspace)) {
      case FZ_COLORSPACE_GRAY: m.colorspace = FPDF_COLORSPACE_DEVICEGRAY; break;
      case FZ_COLORSPACE_RGB: m.colorspace = FPDF_COLORSPACE_DEVICERGB; break;
      case FZ_COLORSPACE_BGR: m.colorspace = FPDF_COLORSPACE_DEVICERGB; break;
      case FZ_COLORSPACE_CMYK: m.colorspace = FPDF_COLORSPACE_DEVICECMYK; break;
      case FZ_COLORSPACE_LAB: m.colorspace = FPDF_COLORSPACE_LAB; break;
      case FZ_COLORSPACE_INDEXED: m.colorspace = FPDF_COLORSPACE_INDEXED; break;
      case FZ_COLORSPACE_SEPARATION: m.colorspace = FPDF_COLORSPACE_SEPARATION; break;
      default: break;
    }
  }
  *metadata = m;
  return 1;
}

FPDF_BITMAP FPDFImageObj_GetRenderedBitmap(FPDF_DOCUMENT document, FPDF_PAGE page, FPDF_PAGEOBJECT image) {
  std::lock_guard lock(g_engine);
  PageObject* o = object_of(image);
  Page* p = page_of(page);
  if (o == nullptr || p == nullptr || o->page != p) return nullptr;
  if (document != nullptr && doc_of(document) != p->document) return nullptr;
  return reinterpret_cast<FPDF_BITMAP>(rendered_image(p, o));
}

FPDF_BITMAP FPDFImageObj_GetBitmap(FPDF_PAGEOBJECT image) {
  std::lock_guard lock(g_engine);
  PageObject* o = object_of(image);
  if (o == nullptr || o->page == nullptr) return nullptr;
  return reinterpret_cast<FPDF_BITMAP>(image_pixels(o->page->document, o));
}

}  // extern "C"
