// The MuPDF layer. MuPDF reports errors with setjmp/longjmp: inside an fz_try block, and in
// every frame a MuPDF call may unwind through, only plain C data may be alive. C++ work is
// therefore done in helpers whose objects are gone before the next MuPDF call, and every
// callback MuPDF makes into us is noexcept.
//
// MuPDF 1.21 has no device calls for marked content or replacement text, and it buffers a
// text object's glyphs until the object ends. We therefore replace the run processor's own
// BMC, BDC, EMC and Do (form) entries: each hook first flushes the pending text with an
// inner q/Q, then tells our target, then calls the original entry. Nested forms are run by
// the same processor, so its hooks see them too.

#include "quilo/mupdf/mupdf.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>

#include "quilo/base/text.hpp"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace quilo::mupdf {

Matrix concat(const Matrix& m, const Matrix& n) {
  return Matrix{m.a * n.a + m.b * n.c, m.a * n.b + m.b * n.d,       m.c * n.a + m.d * n.c,
                m.c * n.b + m.d * n.d, m.e * n.a + m.f * n.c + n.e, m.e * n.b + m.f * n.d + n.f};
}

std::uint8_t classify_warning(std::string_view message) {
  auto has = [&](std::string_view word) {
    auto it = std::search(message.begin(), message.end(), word.begin(), word.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return it != message.end();
  };
  if (has("annot") || has("appearance") || has("widget")) return 5;
  if (has("font") || has("glyph") || has("cmap") || has("encoding")) return 3;
  if (has("image") || has("jpx") || has("jbig2") || has("jpeg") || has("png") || has("pixmap")) return 4;
  for (std::string_view w :
       {"syntax", "unknown", "broken", "cannot", "error", "invalid", "unexpected", "missing", "underflow",
        "overflow", "repair", "corrupt", "damaged", "too many", "expected", "truncated"}) {
    if (has(w)) return 2;
  }
  if (has("(") && has("times)")) return 0;  // repeat counts of a warning already reported
  return 1;
}

namespace {

std::array<std::mutex, FZ_LOCK_MAX> g_locks;
void lock_fn(void*, int lock) noexcept { g_locks[static_cast<std::size_t>(lock)].lock(); }
void unlock_fn(void*, int lock) noexcept { g_locks[static_cast<std::size_t>(lock)].unlock(); }
fz_locks_context g_locks_context{nullptr, lock_fn, unlock_fn};

// Font files handed to MuPDF must outlive every font it made from them, including fonts kept
// in its store: the shares are pinned here for the life of the process.
std::mutex g_pinned_mutex;
std::set<std::shared_ptr<const std::vector<std::uint8_t>>> g_pinned;

using ProcOp0 = void (*)(fz_context*, pdf_processor*);
using ProcBMC = void (*)(fz_context*, pdf_processor*, const char*);
using ProcBDC = void (*)(fz_context*, pdf_processor*, const char*, pdf_obj*, pdf_obj*);
using ProcDoForm = void (*)(fz_context*, pdf_processor*, const char*, pdf_obj*, pdf_obj*);

struct RunState {
  DrawTarget* target = nullptr;
  const DrawOptions* options = nullptr;
  ProcOp0 orig_q = nullptr;
  ProcOp0 orig_Q = nullptr;
  ProcBMC orig_BMC = nullptr;
  ProcBDC orig_BDC = nullptr;
  ProcOp0 orig_EMC = nullptr;
  ProcDoForm orig_Do_form = nullptr;
  bool pending_form_clip = false;
  int forms_open = 0;
  // The last text object recorded, so that the stroke or clip pass of a fill-and-stroke or
  // fill-and-clip text object does not record its glyphs twice. A reference is held on it:
  // once freed, its address could be reused by the next text object, which would then be
  // taken for the same one and lost.
  fz_text* last_text = nullptr;
  const fz_text_span* last_head = nullptr;
  int last_len = 0;
  fz_matrix last_ctm{};
  int rotation = 0;
};

thread_local RunState* t_run = nullptr;
thread_local const FontSource* t_fonts = nullptr;
thread_local bool t_font_failed = false;

void warn_cb(void* user, const char* message) noexcept {
  auto* options = static_cast<const DrawOptions*>(user);
  if (options == nullptr || !options->warn || message == nullptr) return;
  try {
    options->warn(classify_warning(message));
  } catch (...) {}
}

void error_cb(void*, const char*) noexcept {}

// ---- font hook ----

struct FontPod {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  int index = 0;
};

FontPod ask_font_source(const char* name, int ordering) noexcept {
  FontPod pod;
  const FontSource* source = t_fonts;
  if (source == nullptr || !*source) return pod;
  try {
    FontRequest request;
    if (name != nullptr) request.name = std::string(name);
    switch (ordering) {
      case FZ_ADOBE_CNS: request.collection = FontRequest::Collection::traditional_chinese; break;
      case FZ_ADOBE_GB: request.collection = FontRequest::Collection::simplified_chinese; break;
      case FZ_ADOBE_JAPAN: request.collection = FontRequest::Collection::japanese; break;
      case FZ_ADOBE_KOREA: request.collection = FontRequest::Collection::korean; break;
      default: request.collection = FontRequest::Collection::other; break;
    }
    std::optional<FontAnswer> answer = (*source)(request);
    if (answer && answer->data && !answer->data->empty()) {
      std::lock_guard lock(g_pinned_mutex);
      g_pinned.insert(answer->data);
      pod.data = answer->data->data();
      pod.size = answer->data->size();
      pod.index = static_cast<int>(answer->index);
    }
  } catch (...) { t_font_failed = true; }
  return pod;
}

fz_font* cjk_font_hook(fz_context* ctx, const char* name, int ordering, int /*serif*/) noexcept {
  FontPod pod = ask_font_source(name, ordering);
  if (pod.data == nullptr) return nullptr;
  fz_buffer* buffer = nullptr;
  fz_font* font = nullptr;
  fz_var(buffer);
  fz_var(font);
  fz_try(ctx) {
    buffer = fz_new_buffer_from_shared_data(ctx, pod.data, pod.size);
    font = fz_new_font_from_buffer(ctx, name, buffer, pod.index, 0);
  }
  fz_always(ctx) { fz_drop_buffer(ctx, buffer); }
  fz_catch(ctx) { font = nullptr; }
  return font;
}

// ---- small MuPDF reads that must not unwind through C++ frames ----

float safe_advance(fz_context* ctx, fz_font* font, int gid, int wmode) {
  float advance = 0;
  fz_var(advance);
  fz_try(ctx) { advance = fz_advance_glyph(ctx, font, gid, wmode); }
  fz_catch(ctx) { advance = 0; }
  return advance;
}

float safe_outline_width(fz_context* ctx, fz_font* font, int gid) {
  fz_rect r{};
  fz_try(ctx) { r = fz_bound_glyph(ctx, font, gid, fz_identity); }
  fz_catch(ctx) { return 0; }
  return r.x1 - r.x0;
}

Matrix to_matrix(const fz_matrix& m) { return Matrix{m.a, m.b, m.c, m.d, m.e, m.f}; }

void append_utf8(std::string& out, int c) { quilo::text::append_utf8(out, static_cast<char32_t>(c)); }

// Per glyph font metrics are read first (plain C), then the C++ work runs with no MuPDF call
// inside it.
void emit_text(fz_context* ctx, RunState* st, const fz_text* text, fz_matrix ctm, DrawMode mode) noexcept {
  if (st->target == nullptr || text == nullptr) return;
  if (mode == DrawMode::stroke || mode == DrawMode::clip) {
    if (text == st->last_text && text->head == st->last_head &&
        (text->head == nullptr || text->head->len == st->last_len) &&
        std::memcmp(&ctm, &st->last_ctm, sizeof ctm) == 0) {
      return;
    }
  }
  fz_drop_text(ctx, st->last_text);
  st->last_text = fz_keep_text(ctx, text);
  st->last_head = text->head;
  st->last_len = text->head != nullptr ? text->head->len : 0;
  st->last_ctm = ctm;
  try {
    std::string glyph_text;
    for (const fz_text_span* span = text->head; span != nullptr; span = span->next) {
      const bool type3 = fz_font_t3_procs(ctx, span->font) != nullptr;
      const int wmode = span->wmode;
      for (int i = 0; i < span->len; ++i) {
        const fz_text_item& item = span->items[i];
        if (item.gid < 0) continue;  // continuation of the glyph before, read below
        glyph_text.clear();
        auto add = [&](int ucs) {
          if (ucs > 0 && ucs != FZ_REPLACEMENT_CHARACTER) append_utf8(glyph_text, ucs);
        };
        add(item.ucs);
        for (int j = i + 1; j < span->len && span->items[j].gid < 0; ++j) add(span->items[j].ucs);
        GlyphInfo info;
        info.type3 = type3;
        info.vertical = wmode != 0;
        info.text = glyph_text;
        info.code = item.gid;
        info.advance = static_cast<double>(safe_advance(ctx, span->font, item.gid, wmode)) * 1000.0;
        double advance_ok = info.advance;
        if (!(std::isfinite(advance_ok) && advance_ok > 0)) {
          info.outline_width = static_cast<double>(safe_outline_width(ctx, span->font, item.gid)) * 1000.0;
        }
        fz_matrix trm = span->trm;
        trm.e = item.x;
        trm.f = item.y;
        info.glyph_transform =
            Matrix{trm.a / 1000.0, trm.b / 1000.0, trm.c / 1000.0, trm.d / 1000.0, trm.e, trm.f};
        info.transform = to_matrix(ctm);
        info.mode = mode;
        st->target->glyph(info);
      }
    }
  } catch (...) {}
}

struct TextDevice {
  fz_device super;
  RunState* st;
};

RunState* state_of(fz_device* dev) { return reinterpret_cast<TextDevice*>(dev)->st; }

void dev_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace*,
                   const float*, float, fz_color_params) noexcept {
  emit_text(ctx, state_of(dev), text, ctm, DrawMode::fill);
}
void dev_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state*,
                     fz_matrix ctm, fz_colorspace*, const float*, float, fz_color_params) noexcept {
  emit_text(ctx, state_of(dev), text, ctm, DrawMode::stroke);
}
void dev_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect) noexcept {
  emit_text(ctx, state_of(dev), text, ctm, DrawMode::clip);
}
void dev_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state*,
                          fz_matrix ctm, fz_rect) noexcept {
  emit_text(ctx, state_of(dev), text, ctm, DrawMode::clip);
}
void dev_ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) noexcept {
  emit_text(ctx, state_of(dev), text, ctm, DrawMode::invisible);
}

struct PathBox {
  fz_matrix ctm;
  double x0, y0, x1, y1;
  bool any;
};

void add_point(PathBox* box, float x, float y) {
  fz_point p = fz_transform_point_xy(x, y, box->ctm);
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) return;
  if (!box->any) {
    box->x0 = box->x1 = p.x;
    box->y0 = box->y1 = p.y;
    box->any = true;
    return;
  }
  box->x0 = std::min<double>(box->x0, p.x);
  box->y0 = std::min<double>(box->y0, p.y);
  box->x1 = std::max<double>(box->x1, p.x);
  box->y1 = std::max<double>(box->y1, p.y);
}

void walk_moveto(fz_context*, void* arg, float x, float y) noexcept {
  add_point(static_cast<PathBox*>(arg), x, y);
}
void walk_lineto(fz_context*, void* arg, float x, float y) noexcept {
  add_point(static_cast<PathBox*>(arg), x, y);
}
void walk_curveto(fz_context*, void* arg, float x1, float y1, float x2, float y2, float x3,
                  float y3) noexcept {
  auto* b = static_cast<PathBox*>(arg);
  add_point(b, x1, y1);
  add_point(b, x2, y2);
  add_point(b, x3, y3);
}
void walk_closepath(fz_context*, void*) noexcept {}

const fz_path_walker g_box_walker = {walk_moveto, walk_lineto, walk_curveto, walk_closepath,
                                     nullptr,     nullptr,     nullptr,      nullptr};

bool path_box(fz_context* ctx, const fz_path* path, fz_matrix ctm, PathBox* box) {
  box->ctm = ctm;
  box->any = false;
  fz_try(ctx) { fz_walk_path(ctx, path, &g_box_walker, box); }
  fz_catch(ctx) { return false; }
  return box->any;
}

void dev_fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm, fz_colorspace*,
                   const float*, float, fz_color_params) noexcept {
  RunState* st = state_of(dev);
  if (st->target == nullptr) return;
  PathBox box{};
  if (path_box(ctx, path, ctm, &box))
    st->target->drawing(Rect{box.x0, box.y0, box.x1, box.y1}, to_matrix(ctm), false);
}
void dev_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state*,
                     fz_matrix ctm, fz_colorspace*, const float*, float, fz_color_params) noexcept {
  dev_fill_path(ctx, dev, path, 0, ctm, nullptr, nullptr, 1, fz_default_color_params);
}
void dev_clip_path(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm,
                   fz_rect) noexcept {
  RunState* st = state_of(dev);
  if (st->target == nullptr || !st->pending_form_clip) return;
  // The first clip a form draws is its bounding box.
  st->pending_form_clip = false;
  PathBox box{};
  Rect r;
  if (path_box(ctx, path, ctm, &box)) {
    r = Rect{box.x0, box.y0, box.x1, box.y1};
  } else {
    r = Rect{0, 0, 0, 0};
  }
  st->forms_open++;
  st->target->begin_form(r);
}
void image_box(fz_device* dev, fz_matrix ctm) {
  RunState* st = state_of(dev);
  if (st->target == nullptr) return;
  PathBox box{};
  box.ctm = ctm;
  add_point(&box, 0, 0);
  add_point(&box, 1, 0);
  add_point(&box, 1, 1);
  add_point(&box, 0, 1);
  if (box.any) st->target->drawing(Rect{box.x0, box.y0, box.x1, box.y1}, to_matrix(ctm), true);
}
void dev_fill_image(fz_context*, fz_device* dev, fz_image*, fz_matrix ctm, float, fz_color_params) noexcept {
  image_box(dev, ctm);
}
void dev_fill_image_mask(fz_context*, fz_device* dev, fz_image*, fz_matrix ctm, fz_colorspace*, const float*,
                         float, fz_color_params) noexcept {
  image_box(dev, ctm);
}

fz_device* new_text_device(fz_context* ctx, RunState* st) {
  auto* dev = fz_new_derived_device(ctx, TextDevice);
  dev->st = st;
  dev->super.fill_text = dev_fill_text;
  dev->super.stroke_text = dev_stroke_text;
  dev->super.clip_text = dev_clip_text;
  dev->super.clip_stroke_text = dev_clip_stroke_text;
  dev->super.ignore_text = dev_ignore_text;
  dev->super.fill_path = dev_fill_path;
  dev->super.stroke_path = dev_stroke_path;
  dev->super.clip_path = dev_clip_path;
  dev->super.fill_image = dev_fill_image;
  dev->super.fill_image_mask = dev_fill_image_mask;
  return &dev->super;
}

// ---- processor hooks ----

void forget_text(fz_context* ctx, RunState* st) noexcept {
  fz_drop_text(ctx, st->last_text);
  st->last_text = nullptr;
}

void flush_text(fz_context* ctx, pdf_processor* proc, RunState* st) {
  st->orig_q(ctx, proc);
  st->orig_Q(ctx, proc);
}

struct PropsPod {
  bool has_mcid;
  std::int64_t mcid;
  const char* actual;  // owned by the property object, valid while it lives
};

PropsPod read_props(fz_context* ctx, pdf_obj* props) {
  PropsPod pod{false, 0, nullptr};
  fz_try(ctx) {
    if (pdf_is_dict(ctx, props)) {
      pdf_obj* mcid = pdf_dict_get(ctx, props, PDF_NAME(MCID));
      if (pdf_is_int(ctx, mcid)) {
        pod.has_mcid = true;
        pod.mcid = pdf_to_int64(ctx, mcid);
      }
      pdf_obj* actual = pdf_dict_get(ctx, props, PDF_NAME(ActualText));
      if (pdf_is_string(ctx, actual)) pod.actual = pdf_to_text_string(ctx, actual);
    }
  }
  fz_catch(ctx) { pod = PropsPod{false, 0, nullptr}; }
  return pod;
}

void notify_begin(RunState* st, const char* tag, const PropsPod& pod) noexcept {
  try {
    MarkedProperties props;
    if (pod.has_mcid) props.mcid = pod.mcid;
    if (pod.actual != nullptr) props.actual_text = std::string(pod.actual);
    st->target->begin_marked(tag != nullptr ? std::string_view(tag) : std::string_view(), props);
  } catch (...) {}
}

void hook_BMC(fz_context* ctx, pdf_processor* proc, const char* tag) noexcept {
  RunState* st = t_run;
  flush_text(ctx, proc, st);
  forget_text(ctx, st);
  notify_begin(st, tag, PropsPod{false, 0, nullptr});
  st->orig_BMC(ctx, proc, tag);
}

void hook_BDC(fz_context* ctx, pdf_processor* proc, const char* tag, pdf_obj* raw, pdf_obj* cooked) noexcept {
  RunState* st = t_run;
  flush_text(ctx, proc, st);
  forget_text(ctx, st);
  PropsPod pod = read_props(ctx, cooked != nullptr ? cooked : raw);
  notify_begin(st, tag, pod);
  st->orig_BDC(ctx, proc, tag, raw, cooked);
}

void hook_EMC(fz_context* ctx, pdf_processor* proc) noexcept {
  RunState* st = t_run;
  flush_text(ctx, proc, st);
  forget_text(ctx, st);
  st->target->end_marked();
  st->orig_EMC(ctx, proc);
}

void hook_Do_form(fz_context* ctx, pdf_processor* proc, const char* name, pdf_obj* form,
                  pdf_obj* resources) noexcept {
  RunState* st = t_run;
  flush_text(ctx, proc, st);
  forget_text(ctx, st);
  const int open_before = st->forms_open;
  st->pending_form_clip = true;
  fz_try(ctx) { st->orig_Do_form(ctx, proc, name, form, resources); }
  fz_always(ctx) {
    st->pending_form_clip = false;
    if (st->forms_open > open_before) {
      st->forms_open--;
      st->target->end_form();
    }
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
}

pdf_processor* new_processor(fz_context* ctx, fz_device* dev, fz_matrix ctm, RunState* st) {
  pdf_processor* proc = pdf_new_run_processor(ctx, dev, ctm, "View", nullptr, nullptr, nullptr);
  if (st->target != nullptr) {
    st->orig_q = proc->op_q;
    st->orig_Q = proc->op_Q;
    st->orig_BMC = proc->op_BMC;
    st->orig_BDC = proc->op_BDC;
    st->orig_EMC = proc->op_EMC;
    st->orig_Do_form = proc->op_Do_form;
    proc->op_BMC = hook_BMC;
    proc->op_BDC = hook_BDC;
    proc->op_EMC = hook_EMC;
    proc->op_Do_form = hook_Do_form;
  }
  return proc;
}

void run_contents(fz_context* ctx, pdf_page* page, fz_device* dev, fz_matrix ctm, RunState* st) {
  pdf_processor* proc = nullptr;
  fz_var(proc);
  fz_try(ctx) {
    pdf_obj* resources = pdf_page_resources(ctx, page);
    pdf_obj* contents = pdf_page_contents(ctx, page);
    proc = new_processor(ctx, dev, ctm, st);
    pdf_process_contents(ctx, proc, page->doc, resources, contents, nullptr);
    pdf_close_processor(ctx, proc);
  }
  fz_always(ctx) { pdf_drop_processor(ctx, proc); }
  fz_catch(ctx) { fz_rethrow(ctx); }
}

bool is_standard_subtype(fz_context* ctx, pdf_obj* subtype) {
  static const char* const kStandard[] = {
      "Text",        "Link",      "FreeText",       "Line",     "Square",    "Circle",    "Polygon",
      "PolyLine",    "Highlight", "Underline",      "Squiggly", "StrikeOut", "Caret",     "Stamp",
      "Ink",         "Popup",     "FileAttachment", "Sound",    "Movie",     "Screen",    "Widget",
      "PrinterMark", "TrapNet",   "Watermark",      "3D",       "Redact",    "RichMedia", "Projection"};
  if (!pdf_is_name(ctx, subtype)) return false;
  const char* name = pdf_to_name(ctx, subtype);
  for (const char* s : kStandard) {
    if (std::strcmp(s, name) == 0) return true;
  }
  return false;
}

// 1 show, 0 hide, -1 no override.
int visibility_override(const DrawOptions* options, int num, int gen) {
  for (const auto& [ref, show] : options->visibility_overrides) {
    if (static_cast<int>(ref.num) == num && static_cast<int>(ref.gen) == gen) return show ? 1 : 0;
  }
  return -1;
}

bool appearance_override(const DrawOptions* options, int num, int gen, int* out_num, int* out_gen) {
  for (const auto& [ref, replacement] : options->appearance_overrides) {
    if (static_cast<int>(ref.num) == num && static_cast<int>(ref.gen) == gen) {
      *out_num = static_cast<int>(replacement.num);
      *out_gen = static_cast<int>(replacement.gen);
      return true;
    }
  }
  return false;
}

// The matrix that maps the appearance form onto the annotation's rectangle.
fz_matrix appearance_matrix(fz_context* ctx, pdf_obj* annot, pdf_obj* ap, int flags, int rotation) {
  fz_rect rect = pdf_to_rect(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Rect)));
  fz_rect bbox = pdf_xobject_bbox(ctx, ap);
  fz_matrix matrix = pdf_xobject_matrix(ctx, ap);
  bbox = fz_transform_rect(bbox, matrix);
  float w = bbox.x1 - bbox.x0;
  float h = bbox.y1 - bbox.y0;
  float sx = w != 0 ? (rect.x1 - rect.x0) / w : 1;
  float sy = h != 0 ? (rect.y1 - rect.y0) / h : 1;
  fz_matrix m = fz_make_matrix(sx, 0, 0, sy, rect.x0 - bbox.x0 * sx, rect.y0 - bbox.y0 * sy);
  if ((flags & 16) != 0 && rotation != 0) {
    // NoRotate: the appearance keeps its upright position about the rectangle's top-left corner.
    fz_matrix pivot = fz_translate(-rect.x0, -rect.y1);
    pivot = fz_concat(pivot, fz_rotate(static_cast<float>(rotation * 90)));
    pivot = fz_concat(pivot, fz_translate(rect.x0, rect.y1));
    m = fz_concat(m, pivot);
  }
  return m;
}

void draw_highlight(fz_context* ctx, pdf_obj* annot, fz_device* dev, fz_matrix ctm) {
  pdf_obj* quads = pdf_dict_get(ctx, annot, PDF_NAME(QuadPoints));
  int n = pdf_array_len(ctx, quads);
  if (n == 0 || n % 8 != 0) return;
  float color[3] = {1, 1, 0};
  pdf_obj* c = pdf_dict_get(ctx, annot, PDF_NAME(C));
  if (pdf_array_len(ctx, c) == 3) {
    for (int i = 0; i < 3; ++i) color[i] = pdf_array_get_real(ctx, c, i);
  }
  float alpha = 1;
  pdf_obj* ca = pdf_dict_get(ctx, annot, PDF_NAME(CA));
  if (pdf_is_number(ctx, ca)) alpha = std::clamp(pdf_to_real(ctx, ca), 0.0f, 1.0f);
  fz_path* path = fz_new_path(ctx);
  fz_try(ctx) {
    for (int i = 0; i < n; i += 8) {
      float q[8];
      for (int k = 0; k < 8; ++k) q[k] = pdf_array_get_real(ctx, quads, i + k);
      // Quad points come as upper-left, upper-right, lower-left, lower-right.
      fz_moveto(ctx, path, q[0], q[1]);
      fz_lineto(ctx, path, q[2], q[3]);
      fz_lineto(ctx, path, q[6], q[7]);
      fz_lineto(ctx, path, q[4], q[5]);
      fz_closepath(ctx, path);
    }
    fz_fill_path(ctx, dev, path, 0, ctm, fz_device_rgb(ctx), color, alpha, fz_default_color_params);
  }
  fz_always(ctx) { fz_drop_path(ctx, path); }
  fz_catch(ctx) { fz_rethrow(ctx); }
}

void run_one_annotation(fz_context* ctx, pdf_page* page, pdf_obj* annot, pdf_obj* ap, fz_device* dev,
                        fz_matrix ctm, RunState* st, int flags) {
  pdf_processor* proc = nullptr;
  fz_var(proc);
  fz_try(ctx) {
    fz_matrix m = appearance_matrix(ctx, annot, ap, flags, st->rotation);
    proc = new_processor(ctx, dev, ctm, st);
    RunState* saved = t_run;
    t_run = st;
    proc->op_q(ctx, proc);
    proc->op_cm(ctx, proc, m.a, m.b, m.c, m.d, m.e, m.f);
    proc->op_Do_form(ctx, proc, nullptr, ap, pdf_page_resources(ctx, page));
    proc->op_Q(ctx, proc);
    pdf_close_processor(ctx, proc);
    t_run = saved;
  }
  fz_always(ctx) { pdf_drop_processor(ctx, proc); }
  fz_catch(ctx) { fz_rethrow(ctx); }
}

// Annotation errors are the interpreter's to absorb: one bad annotation is reported as a
// warning and the others are still drawn.
void run_annotations(fz_context* ctx, pdf_page* page, fz_device* dev, fz_matrix ctm, RunState* st) {
  const DrawOptions* options = st->options;
  pdf_obj* annots = pdf_dict_get(ctx, page->obj, PDF_NAME(Annots));
  int n = pdf_array_len(ctx, annots);
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < n; ++i) {
      fz_try(ctx) {
        pdf_obj* entry = pdf_array_get(ctx, annots, i);
        pdf_obj* annot = pdf_resolve_indirect(ctx, entry);
        if (!pdf_is_dict(ctx, annot)) break;
        pdf_obj* subtype = pdf_dict_get(ctx, annot, PDF_NAME(Subtype));
        const bool widget = pdf_name_eq(ctx, subtype, PDF_NAME(Widget));
        const bool link = pdf_name_eq(ctx, subtype, PDF_NAME(Link));
        if (widget != (pass == 1)) break;
        const int flags = pdf_dict_get_int(ctx, annot, PDF_NAME(F));
        int show = -1;
        if (pdf_is_indirect(ctx, entry))
          show = visibility_override(options, pdf_to_num(ctx, entry), pdf_to_gen(ctx, entry));
        if (show == 0) break;
        if (show == -1 && (flags & (2 | 32)) != 0) break;
        if (pdf_name_eq(ctx, subtype, PDF_NAME(Popup))) break;
        if ((flags & 1) != 0 && !is_standard_subtype(ctx, subtype)) break;
        if (!link && !widget && pdf_dict_get(ctx, annot, PDF_NAME(IRT)) != nullptr) {
          if (!pdf_name_eq(ctx, pdf_dict_gets(ctx, annot, "RT"), PDF_NAME(Group))) break;
        }
        if (options->widgets_only && !link && !widget) break;
        pdf_obj* ap = nullptr;
        int rnum = 0, rgen = 0;
        if (pdf_is_indirect(ctx, entry) &&
            appearance_override(options, pdf_to_num(ctx, entry), pdf_to_gen(ctx, entry), &rnum, &rgen)) {
          pdf_obj* ref = pdf_new_indirect(ctx, page->doc, rnum, rgen);
          ap = pdf_resolve_indirect(ctx, ref);
          pdf_drop_obj(ctx, ref);
        } else {
          pdf_obj* normal = pdf_dict_getp(ctx, annot, "AP/N");
          if (pdf_is_stream(ctx, normal)) {
            ap = normal;
          } else if (pdf_is_dict(ctx, normal)) {
            pdf_obj* state = pdf_dict_get(ctx, annot, PDF_NAME(AS));
            if (pdf_is_name(ctx, state)) ap = pdf_dict_get(ctx, normal, state);
          }
        }
        if (pdf_is_stream(ctx, ap)) {
          run_one_annotation(ctx, page, annot, ap, dev, ctm, st, flags);
        } else if (pdf_name_eq(ctx, subtype, PDF_NAME(Highlight)) && ap == nullptr) {
          draw_highlight(ctx, annot, dev, ctm);
        }
      }
      fz_catch(ctx) { fz_warn(ctx, "cannot draw annotation %d: %s", i, fz_caught_message(ctx)); }
    }
  }
}

struct ContextGuard {
  fz_context* ctx = nullptr;
  ~ContextGuard() {
    if (ctx != nullptr) fz_drop_context(ctx);
  }
};

struct FontScope {
  const FontSource* saved;
  explicit FontScope(const DrawOptions& options) : saved(t_fonts) {
    t_fonts = options.fonts ? options.fonts.get() : nullptr;
    t_font_failed = false;
  }
  ~FontScope() { t_fonts = saved; }
};

struct RunScope {
  RunState* saved;
  explicit RunScope(RunState* st) : saved(t_run) { t_run = st; }
  ~RunScope() { t_run = saved; }
};

// A /UserUnit that is not a positive number is malformed and counts as 1. The interpreter
// would scale the page by it (by 0, everything collapses to a point), so the entry is dropped
// from the page object in memory before the page transform is read.
void repair_user_unit(fz_context* ctx, pdf_obj* page) {
  pdf_obj* unit = pdf_dict_get(ctx, page, PDF_NAME(UserUnit));
  if (pdf_is_number(ctx, unit) && !(pdf_to_real(ctx, unit) > 0)) pdf_dict_del(ctx, page, PDF_NAME(UserUnit));
}

int normalise_rotation(int rotate) {
  int r = rotate % 360;
  if (r < 0) r += 360;
  return ((r + 45) / 90) % 4;
}

}  // namespace

struct Document::Impl {
  fz_context* ctx = nullptr;  // base context; jobs clone it
  pdf_document* doc = nullptr;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  int pages = 0;
  mutable std::mutex mutex;  // a MuPDF document serves one thread at a time

  ~Impl() {
    if (ctx != nullptr) {
      pdf_drop_document(ctx, doc);
      fz_drop_context(ctx);
    }
  }
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::~Document() = default;

std::expected<std::shared_ptr<Document>, Error> Document::open(
    std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  if (!bytes) return std::unexpected(Error{"no document bytes were given"});
  auto impl = std::make_unique<Impl>();
  impl->bytes = std::move(bytes);
  impl->ctx = fz_new_context(nullptr, &g_locks_context, FZ_STORE_DEFAULT);
  if (impl->ctx == nullptr) return std::unexpected(Error{"the PDF interpreter could not be started"});
  fz_set_error_callback(impl->ctx, error_cb, nullptr);
  fz_set_warning_callback(impl->ctx, warn_cb, nullptr);
  fz_install_load_system_font_funcs(impl->ctx, nullptr, cjk_font_hook, nullptr);
  fz_context* ctx = impl->ctx;
  const unsigned char* data = impl->bytes->data();
  const std::size_t size = impl->bytes->size();
  fz_stream* stream = nullptr;
  pdf_document* doc = nullptr;
  int pages = 0;
  char message[256] = "";
  bool failed = false;
  fz_var(stream);
  fz_var(doc);
  fz_var(failed);
  fz_var(pages);
  fz_try(ctx) {
    stream = fz_open_memory(ctx, data, size);
    doc = pdf_open_document_with_stream(ctx, stream);
    pages = pdf_count_pages(ctx, doc);
  }
  fz_always(ctx) { fz_drop_stream(ctx, stream); }
  fz_catch(ctx) {
    failed = true;
    fz_strlcpy(message, fz_caught_message(ctx), sizeof message);
  }
  impl->doc = doc;
  if (failed) return std::unexpected(Error{std::string("the PDF could not be opened: ") + message});
  impl->pages = std::max(pages, 0);
  return std::shared_ptr<Document>(new Document(std::move(impl)));
}

std::size_t Document::page_count() const { return static_cast<std::size_t>(impl_->pages); }

std::expected<PageInfo, Error> Document::page_info(std::size_t index) const {
  if (index >= page_count()) return std::unexpected(Error{"page index out of range"});
  std::lock_guard lock(impl_->mutex);
  ContextGuard guard{fz_clone_context(impl_->ctx)};
  fz_context* ctx = guard.ctx;
  if (ctx == nullptr) return std::unexpected(Error{"the PDF interpreter context could not be cloned"});
  fz_set_warning_callback(ctx, warn_cb, nullptr);
  pdf_document* doc = impl_->doc;
  const int number = static_cast<int>(index);
  fz_rect media{}, crop{}, render{};
  fz_matrix ctm{};
  float unit = 1;
  int rotate = 0;
  char message[256] = "";
  bool failed = false;
  fz_var(media);
  fz_var(crop);
  fz_var(render);
  fz_var(ctm);
  fz_var(unit);
  fz_var(rotate);
  fz_var(failed);
  fz_try(ctx) {
    pdf_obj* page = pdf_lookup_page_obj(ctx, doc, number);
    repair_user_unit(ctx, page);
    media = pdf_to_rect(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(MediaBox)));
    pdf_obj* crop_obj = pdf_dict_get_inheritable(ctx, page, PDF_NAME(CropBox));
    crop = pdf_is_array(ctx, crop_obj) ? pdf_to_rect(ctx, crop_obj) : media;
    pdf_obj* unit_obj = pdf_dict_get(ctx, page, PDF_NAME(UserUnit));
    unit = pdf_is_number(ctx, unit_obj) ? pdf_to_real(ctx, unit_obj) : 1.0f;
    rotate = pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(Rotate)));
    pdf_page_obj_transform(ctx, page, &render, &ctm);
  }
  fz_catch(ctx) {
    failed = true;
    fz_strlcpy(message, fz_caught_message(ctx), sizeof message);
  }
  if (failed) return std::unexpected(Error{message});
  if (!(unit > 0) || !std::isfinite(unit)) unit = 1;
  PageInfo info;
  info.media = Rect{media.x0, media.y0, media.x1, media.y1};
  info.crop = Rect{crop.x0, crop.y0, crop.x1, crop.y1};
  info.user_unit = unit;
  info.rotation = static_cast<std::uint8_t>(normalise_rotation(rotate));
  info.render_box = Rect{render.x0, render.y0, render.x1, render.y1};
  info.page_transform = to_matrix(ctm);
  return info;
}

namespace {

void report_damage(const DrawOptions* options) noexcept {
  if (options == nullptr || !options->warn) return;
  try {
    options->warn(2);
  } catch (...) {}
}

// Damaged content is ours to absorb: when the interpreter gives up part way through the
// content or the annotations, what was drawn so far stands and a damaged-content warning is
// reported. Only a page that cannot be loaded at all fails.
bool draw_into(fz_context* ctx, pdf_document* doc, int number, fz_device* dev_or_null, RunState* st,
               fz_matrix extra, char* message, std::size_t message_size) {
  pdf_page* page = nullptr;
  fz_device* dev = dev_or_null;
  bool own_device = dev_or_null == nullptr;
  bool failed = false;
  bool damaged = false;
  fz_matrix ctm = fz_identity;
  fz_var(page);
  fz_var(dev);
  fz_var(failed);
  fz_var(damaged);
  fz_var(ctm);
  fz_try(ctx) {
    page = pdf_load_page(ctx, doc, number);
    repair_user_unit(ctx, page->obj);
    fz_rect box;
    pdf_page_transform(ctx, page, &box, &ctm);
    st->rotation =
        normalise_rotation(pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, page->obj, PDF_NAME(Rotate))));
    ctm = fz_concat(ctm, extra);
    if (own_device) dev = new_text_device(ctx, st);
  }
  fz_catch(ctx) {
    failed = true;
    fz_strlcpy(message, fz_caught_message(ctx), message_size);
  }
  if (!failed) {
    fz_try(ctx) { run_contents(ctx, page, dev, ctm, st); }
    fz_catch(ctx) { damaged = true; }
    if (st->options->annotations) {
      fz_try(ctx) { run_annotations(ctx, page, dev, ctm, st); }
      fz_catch(ctx) { damaged = true; }
    }
    if (own_device) {
      fz_try(ctx) { fz_close_device(ctx, dev); }
      fz_catch(ctx) { damaged = true; }
    }
  }
  if (own_device) fz_drop_device(ctx, dev);
  forget_text(ctx, st);
  fz_drop_page(ctx, reinterpret_cast<fz_page*>(page));
  if (damaged) report_damage(st->options);
  return !failed;
}

}  // namespace

std::expected<void, Error> Document::draw_page(std::size_t index, DrawTarget& target,
                                               const DrawOptions& options) const {
  if (index >= page_count()) return std::unexpected(Error{"page index out of range"});
  std::lock_guard lock(impl_->mutex);
  ContextGuard guard{fz_clone_context(impl_->ctx)};
  if (guard.ctx == nullptr) return std::unexpected(Error{"the PDF interpreter context could not be cloned"});
  fz_set_warning_callback(guard.ctx, warn_cb, const_cast<DrawOptions*>(&options));
  fz_set_error_callback(guard.ctx, error_cb, nullptr);
  RunState st;
  st.target = &target;
  st.options = &options;
  FontScope fonts(options);
  RunScope run(&st);
  char message[256] = "";
  const bool ok = draw_into(guard.ctx, impl_->doc, static_cast<int>(index), nullptr, &st, fz_identity,
                            message, sizeof message);
  fz_flush_warnings(guard.ctx);
  if (!ok) return std::unexpected(Error{std::string("the PDF interpreter failed: ") + message});
  if (t_font_failed) return std::unexpected(Error{"the font source failed while the page was drawn"});
  return {};
}

std::expected<void, Error> Document::render_page(std::size_t index, const RenderRequest& request,
                                                 std::span<std::uint8_t> rgba,
                                                 const DrawOptions& options) const {
  if (index >= page_count()) return std::unexpected(Error{"page index out of range"});
  const std::size_t need = static_cast<std::size_t>(request.width) * request.height * 4;
  if (request.width == 0 || request.height == 0 || rgba.size() < need) {
    return std::unexpected(Error{"the pixel buffer does not match the requested size"});
  }
  // Background first: premultiplied RGBA.
  const float alpha = std::clamp(request.background[3], 0.0f, 1.0f);
  std::uint8_t fill[4];
  for (int i = 0; i < 3; ++i) {
    fill[i] = static_cast<std::uint8_t>(
        std::lround(std::clamp(request.background[i], 0.0f, 1.0f) * alpha * 255.0f));
  }
  fill[3] = static_cast<std::uint8_t>(std::lround(alpha * 255.0f));
  for (std::size_t i = 0; i < need; i += 4) std::memcpy(rgba.data() + i, fill, 4);

  std::lock_guard lock(impl_->mutex);
  ContextGuard guard{fz_clone_context(impl_->ctx)};
  fz_context* ctx = guard.ctx;
  if (ctx == nullptr) return std::unexpected(Error{"the PDF interpreter context could not be cloned"});
  fz_set_warning_callback(ctx, warn_cb, const_cast<DrawOptions*>(&options));
  fz_set_error_callback(ctx, error_cb, nullptr);
  RunState st;
  st.options = &options;
  FontScope fonts(options);
  RunScope run(&st);
  char message[256] = "";
  bool failed = false;
  fz_pixmap* pix = nullptr;
  fz_device* dev = nullptr;
  const int w = static_cast<int>(request.width);
  const int h = static_cast<int>(request.height);
  unsigned char* samples = rgba.data();
  fz_matrix extra =
      fz_concat(fz_scale(request.scale, request.scale), fz_translate(-request.offset_x, -request.offset_y));
  pdf_document* doc = impl_->doc;
  const int number = static_cast<int>(index);
  fz_var(pix);
  fz_var(dev);
  fz_var(failed);
  fz_try(ctx) {
    pix = fz_new_pixmap_with_data(ctx, fz_device_rgb(ctx), w, h, nullptr, 1, w * 4, samples);
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    if (!draw_into(ctx, doc, number, dev, &st, extra, message, sizeof message)) failed = true;
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, dev);
    fz_drop_pixmap(ctx, pix);
  }
  fz_catch(ctx) {
    failed = true;
    fz_strlcpy(message, fz_caught_message(ctx), sizeof message);
  }
  fz_flush_warnings(ctx);
  if (failed) return std::unexpected(Error{std::string("the PDF renderer failed: ") + message});
  if (t_font_failed) return std::unexpected(Error{"the font source failed while the page was rendered"});
  return {};
}

}  // namespace quilo::mupdf
