// Bounded runs of the interpreter: a memory gauge under each document's interpreter, and a
// device and a processor that count the work of a call and stop it at its limits.
//
// A stop throws MuPDF's abort, which the interpreter passes up without trying to carry on,
// and raises the cookie's abort flag, which ends the content stream being read. The run also
// remembers why it stopped, so that a stop the interpreter swallowed still fails the call.

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "internal.hpp"

namespace quilo::pdfium {

const char* stop_text(Stop stop) noexcept {
  switch (stop) {
    case Stop::none: return "not stopped";
    case Stop::time: return "took too long";
    case Stop::operators: return "runs too many content operators";
    case Stop::device_calls: return "draws too many things";
    case Stop::glyphs: return "shows too many glyphs";
    case Stop::content_bytes: return "decodes too much content";
    case Stop::stack: return "nests too deeply";
    case Stop::memory: return "needs too much memory";
  }
  return "stopped";
}

// ---- memory ----

namespace {

constexpr std::size_t kBlockHeader = 16;  // keeps malloc's alignment

bool reserve(MemoryGauge* gauge, std::size_t size) noexcept {
  std::size_t current = gauge->used.load(std::memory_order_relaxed);
  do {
    if (current > gauge->limit || size > gauge->limit - current) {
      gauge->refusals.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  } while (!gauge->used.compare_exchange_weak(current, current + size, std::memory_order_relaxed));
  return true;
}

void release(MemoryGauge* gauge, std::size_t size) noexcept {
  gauge->used.fetch_sub(size, std::memory_order_relaxed);
}

void* gauge_malloc(void* user, std::size_t size) noexcept {
  auto* gauge = static_cast<MemoryGauge*>(user);
  if (size > SIZE_MAX - kBlockHeader || !reserve(gauge, size)) return nullptr;
  void* raw = std::malloc(size + kBlockHeader);
  if (raw == nullptr) {
    release(gauge, size);
    return nullptr;
  }
  std::memcpy(raw, &size, sizeof size);
  return static_cast<unsigned char*>(raw) + kBlockHeader;
}

void gauge_free(void* user, void* block) noexcept {
  if (block == nullptr) return;
  unsigned char* raw = static_cast<unsigned char*>(block) - kBlockHeader;
  std::size_t size = 0;
  std::memcpy(&size, raw, sizeof size);
  release(static_cast<MemoryGauge*>(user), size);
  std::free(raw);
}

void* gauge_realloc(void* user, void* block, std::size_t size) noexcept {
  if (block == nullptr) return gauge_malloc(user, size);
  if (size == 0) {
    gauge_free(user, block);
    return nullptr;
  }
  auto* gauge = static_cast<MemoryGauge*>(user);
  unsigned char* raw = static_cast<unsigned char*>(block) - kBlockHeader;
  std::size_t old = 0;
  std::memcpy(&old, raw, sizeof old);
  if (size > SIZE_MAX - kBlockHeader) return nullptr;
  if (size > old && !reserve(gauge, size - old)) return nullptr;
  void* moved = std::realloc(raw, size + kBlockHeader);
  if (moved == nullptr) {
    if (size > old) release(gauge, size - old);
    return nullptr;
  }
  if (size < old) release(gauge, old - size);
  std::memcpy(moved, &size, sizeof size);
  return static_cast<unsigned char*>(moved) + kBlockHeader;
}

// The lowest address the calling thread's stack may reach, leaving `margin` for the handlers
// that run when a call stops; 0 when the system does not tell.
std::uintptr_t stack_floor(std::size_t budget, std::size_t margin) noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* base = nullptr;
  std::size_t size = 0;
  const bool ok = pthread_attr_getstack(&attr, &base, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!ok || base == nullptr) return 0;
  char probe = 0;
  const auto here = reinterpret_cast<std::uintptr_t>(&probe);
  const auto lowest = reinterpret_cast<std::uintptr_t>(base) + margin;
  const std::uintptr_t by_budget = here > budget ? here - budget : 0;
  return std::max(lowest, by_budget);
}

}  // namespace

fz_alloc_context gauge_allocator(MemoryGauge* gauge) noexcept {
  return fz_alloc_context{gauge, gauge_malloc, gauge_realloc, gauge_free};
}

// ---- runs ----

namespace {
// The run in progress. Calls into the engine are made one at a time, under its one lock. (A
// plain variable rather than a thread-local one: the library is loaded at run time, and
// thread-local storage of such libraries trips up memory checkers that walk every thread.)
Run* g_run = nullptr;
constexpr std::uint64_t kTimeCheckEvery = 256;
}  // namespace

Run::Run(fz_context* c, MemoryGauge* g) noexcept : ctx(c), gauge(g) {
  deadline = std::chrono::steady_clock::now() + limits.time;
  stack_floor = quilo::pdfium::stack_floor(limits.stack, 256 * 1024);
  if (gauge != nullptr) refusals_at_start = gauge->refusals.load(std::memory_order_relaxed);
  g_run = this;
}

Run::~Run() {
  if (g_run == this) g_run = nullptr;
}

Stop Run::outcome() const noexcept {
  if (stop != Stop::none) return stop;
  if (gauge != nullptr && gauge->refusals.load(std::memory_order_relaxed) != refusals_at_start)
    return Stop::memory;
  return Stop::none;
}

void stop_run(fz_context* ctx, Run* run, Stop why) {
  if (run->stop == Stop::none) run->stop = why;
  run->cookie.abort = 1;
  fz_throw(ctx, FZ_ERROR_ABORT, "the page %s", stop_text(run->stop));
}

void check_run(fz_context* ctx, Run* run, std::uint64_t operators, std::uint64_t device_calls) {
  if (run->stop != Stop::none) stop_run(ctx, run, run->stop);
  run->operators += operators;
  run->device_calls += device_calls;
  if (run->operators > run->limits.operators) stop_run(ctx, run, Stop::operators);
  if (run->device_calls > run->limits.device_calls) stop_run(ctx, run, Stop::device_calls);
  char probe = 0;
  if (reinterpret_cast<std::uintptr_t>(&probe) < run->stack_floor) stop_run(ctx, run, Stop::stack);
  if (++run->ticks >= run->next_time_check) {
    run->next_time_check = run->ticks + kTimeCheckEvery;
    if (std::chrono::steady_clock::now() > run->deadline) stop_run(ctx, run, Stop::time);
  }
}

namespace {

void count_glyphs(fz_context* ctx, Run* run, std::uint64_t glyphs) {
  run->glyphs += glyphs;
  if (run->glyphs > run->limits.glyphs) stop_run(ctx, run, Stop::glyphs);
}

// ---- content streams ----

// The decoded length of a stream, read through its filters without keeping it, up to just
// past `allowance` bytes; 0 when it cannot be read (the interpreter reports that itself).
std::uint64_t decoded_length(fz_context* ctx, Run* run, pdf_obj* stream, std::uint64_t allowance) {
  fz_stream* stm = nullptr;
  std::uint64_t total = 0;
  fz_var(stm);
  fz_var(total);
  fz_try(ctx) {
    stm = pdf_open_stream(ctx, stream);
    for (;;) {
      const std::size_t n = fz_skip(ctx, stm, std::size_t{1} << 20);
      total += n;
      if (n == 0 || total > allowance) break;
      if (std::chrono::steady_clock::now() > run->deadline) break;
    }
  }
  fz_always(ctx) { fz_drop_stream(ctx, stm); }
  fz_catch(ctx) {
    if (fz_caught(ctx) == FZ_ERROR_ABORT || fz_caught(ctx) == FZ_ERROR_MEMORY) fz_rethrow(ctx);
  }
  return total;
}

bool known_length(Run* run, int num, std::uint64_t* out) noexcept {
  auto it = run->measured.find(num);
  if (it == run->measured.end()) return false;
  *out = it->second;
  return true;
}

bool remember_length(Run* run, int num, std::uint64_t length) noexcept {
  try {
    run->measured.emplace(num, length);
    return true;
  } catch (...) { return false; }
}

void charge_stream(fz_context* ctx, Run* run, pdf_obj* ref) {
  if (!pdf_is_stream(ctx, ref)) return;
  const std::uint64_t left =
      run->limits.content_bytes - std::min(run->content_bytes, run->limits.content_bytes);
  const int num = pdf_to_num(ctx, ref);
  std::uint64_t length = 0;
  if (num <= 0 || !known_length(run, num, &length)) {
    length = decoded_length(ctx, run, ref, left);
    if (std::chrono::steady_clock::now() > run->deadline) stop_run(ctx, run, Stop::time);
    // A stream cut short by the allowance is not remembered: it only counts once here.
    if (num > 0 && length <= left && !remember_length(run, num, length)) stop_run(ctx, run, Stop::memory);
  }
  run->content_bytes += length;
  if (run->content_bytes > run->limits.content_bytes) stop_run(ctx, run, Stop::content_bytes);
}

}  // namespace

void charge_content(fz_context* ctx, Run* run, pdf_obj* contents) {
  if (pdf_is_array(ctx, contents)) {
    const int n = pdf_array_len(ctx, contents);
    for (int i = 0; i < n; ++i) charge_stream(ctx, run, pdf_array_get(ctx, contents, i));
  } else {
    charge_stream(ctx, run, contents);
  }
}

// ---- the recorder ----

namespace {

fz_matrix pdf_image_matrix(fz_matrix ctm) {
  // The interpreter hands images over flipped (first row at y = 0); page objects keep the
  // PDF's way up (first row at y = 1).
  return fz_concat(fz_make_matrix(1, 0, 0, -1, 0, 1), ctm);
}

PageObject* add_object(Recorder* rec, int type) noexcept {
  Page* page = rec->page;
  if (page->objects.size() >= kRecordedObjects) return nullptr;
  try {
    page->objects.push_back(std::make_unique<PageObject>());
  } catch (...) { return nullptr; }
  PageObject* object = page->objects.back().get();
  object->type = type;
  object->page = page;
  object->parent = rec->forms.empty() ? nullptr : rec->forms.back();
  try {
    if (object->parent != nullptr) {
      object->parent->children.push_back(object);
    } else {
      page->top.push_back(object);
    }
  } catch (...) { return nullptr; }  // owned by the page, listed nowhere
  return object;
}

bool recording(const Run* run) noexcept { return run->recorder != nullptr && run->recorder->mask_depth == 0; }

void record_box(Run* run, int type, fz_rect box) noexcept {
  if (!recording(run)) return;
  if (PageObject* o = add_object(run->recorder, type)) o->box = box;
}

void record_image(fz_context* ctx, Run* run, fz_image* image, fz_matrix ctm, bool mask,
                  const float* rgb) noexcept {
  if (!recording(run)) return;
  PageObject* o = add_object(run->recorder, FPDF_PAGEOBJ_IMAGE);
  if (o == nullptr) return;
  o->world = pdf_image_matrix(ctm);
  o->image = fz_keep_image(ctx, image);
  o->image_mask = mask;
  if (rgb != nullptr) std::copy(rgb, rgb + 3, o->mask_rgb);
}

// A form is drawn as its bounding clip first: its matrix and box come from that clip.
bool take_form_clip(fz_context* ctx, Run* run, const fz_path* path, fz_matrix ctm) noexcept {
  // A soft mask run for the form comes first and clips to its own group's box: not the form's.
  if (run->recorder == nullptr || run->recorder->pending_form == nullptr || run->recorder->mask_depth > 0)
    return false;
  PageObject* form = run->recorder->pending_form;
  run->recorder->pending_form = nullptr;
  fz_rect box = fz_empty_rect;
  fz_try(ctx) { box = fz_bound_path(ctx, path, nullptr, fz_identity); }
  fz_catch(ctx) { box = fz_empty_rect; }
  form->world = ctm;
  form->world_known = true;
  form->box = box;
  return true;
}

}  // namespace

// ---- the guard device ----

namespace {

struct GuardDevice {
  fz_device super;
  Run* run;
  fz_device* target;
};

GuardDevice* guard_of(fz_device* dev) { return reinterpret_cast<GuardDevice*>(dev); }

std::uint64_t text_length(const fz_text* text) {
  std::uint64_t n = 0;
  for (const fz_text_span* span = text != nullptr ? text->head : nullptr; span != nullptr; span = span->next)
    n += static_cast<std::uint64_t>(std::max(span->len, 0));
  return n;
}

// The text device takes each glyph of a text object once; a text object drawn again right
// after itself (fill, then stroke) is skipped, as that device does.
bool tap_text(fz_context* ctx, Run* run, const fz_text* text, fz_matrix ctm) noexcept {
  TextTap* tap = run->tap;
  if (tap == nullptr || text == nullptr) return true;
  if (text == tap->last) return true;
  fz_drop_text(ctx, tap->last);
  tap->last = fz_keep_text(ctx, text);
  try {
    for (const fz_text_span* span = text->head; span != nullptr; span = span->next) {
      fz_matrix tm = span->trm;
      for (int i = 0; i < span->len; ++i) {
        tm.e = span->items[i].x;
        tm.f = span->items[i].y;
        tap->glyphs.push_back(TapGlyph{span->items[i].ucs, span->items[i].gid, fz_concat(tm, ctm)});
      }
    }
    return true;
  } catch (...) { return false; }
}

fz_rect text_box(fz_context* ctx, const fz_text* text, const fz_stroke_state* stroke, fz_matrix ctm) {
  fz_rect box = fz_empty_rect;
  fz_try(ctx) { box = fz_bound_text(ctx, text, stroke, ctm); }
  fz_catch(ctx) { box = fz_empty_rect; }
  return box;
}

fz_rect path_box(fz_context* ctx, const fz_path* path, const fz_stroke_state* stroke, fz_matrix ctm) {
  fz_rect box = fz_empty_rect;
  fz_try(ctx) { box = fz_bound_path(ctx, path, stroke, ctm); }
  fz_catch(ctx) { box = fz_empty_rect; }
  return box;
}

fz_rect shade_box(fz_context* ctx, fz_shade* shade, fz_matrix ctm) {
  fz_rect box = fz_empty_rect;
  fz_try(ctx) { box = fz_bound_shade(ctx, shade, ctm); }
  fz_catch(ctx) { box = fz_empty_rect; }
  return box;
}

// Text: counted, recorded as one object, tapped; a failure to keep what was seen stops the run.
void text_call(fz_context* ctx, GuardDevice* g, const fz_text* text, const fz_stroke_state* stroke,
               fz_matrix ctm) {
  Run* run = g->run;
  check_run(ctx, run, 0, 1);
  count_glyphs(ctx, run, text_length(text));
  if (recording(run)) record_box(run, FPDF_PAGEOBJ_TEXT, text_box(ctx, text, stroke, ctm));
  if (!tap_text(ctx, run, text, ctm)) stop_run(ctx, run, Stop::memory);
}

void g_fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm,
                 fz_colorspace* cs, const float* color, float alpha, fz_color_params params) {
  GuardDevice* g = guard_of(dev);
  check_run(ctx, g->run, 0, 1);
  if (recording(g->run)) record_box(g->run, FPDF_PAGEOBJ_PATH, path_box(ctx, path, nullptr, ctm));
  if (g->target != nullptr) fz_fill_path(ctx, g->target, path, even_odd, ctm, cs, color, alpha, params);
}

void g_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke,
                   fz_matrix ctm, fz_colorspace* cs, const float* color, float alpha,
                   fz_color_params params) {
  GuardDevice* g = guard_of(dev);
  check_run(ctx, g->run, 0, 1);
  if (recording(g->run)) record_box(g->run, FPDF_PAGEOBJ_PATH, path_box(ctx, path, stroke, ctm));
  if (g->target != nullptr) fz_stroke_path(ctx, g->target, path, stroke, ctm, cs, color, alpha, params);
}

void g_clip_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm,
                 fz_rect scissor) {
  GuardDevice* g = guard_of(dev);
  check_run(ctx, g->run, 0, 1);
  take_form_clip(ctx, g->run, path, ctm);
  if (g->target != nullptr) fz_clip_path(ctx, g->target, path, even_odd, ctm, scissor);
}

void g_clip_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke,
                        fz_matrix ctm, fz_rect scissor) {
  GuardDevice* g = guard_of(dev);
  check_run(ctx, g->run, 0, 1);
  if (g->target != nullptr) fz_clip_stroke_path(ctx, g->target, path, stroke, ctm, scissor);
}

void g_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace* cs,
                 const float* color, float alpha, fz_color_params params) {
  GuardDevice* g = guard_of(dev);
  text_call(ctx, g, text, nullptr, ctm);
  if (g->target != nullptr) fz_fill_text(ctx, g->target, text, ctm, cs, color, alpha, params);
}

void g_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                   fz_matrix ctm, fz_colorspace* cs, const float* color, float alpha,
                   fz_color_params params) {
  GuardDevice* g = guard_of(dev);
  text_call(ctx, g, text, stroke, ctm);
  if (g->target != nullptr) fz_stroke_text(ctx, g->target, text, stroke, ctm, cs, color, alpha, params);
}

void g_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect scissor) {
  GuardDevice* g = guard_of(dev);
  text_call(ctx, g, text, nullptr, ctm);
  if (g->target != nullptr) fz_clip_text(ctx, g->target, text, ctm, scissor);
}

void g_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                        fz_matrix ctm, fz_rect scissor) {
  GuardDevice* g = guard_of(dev);
  text_call(ctx, g, text, stroke, ctm);
  if (g->target != nullptr) fz_clip_stroke_text(ctx, g->target, text, stroke, ctm, scissor);
}

void g_ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  GuardDevice* g = guard_of(dev);
  text_call(ctx, g, text, nullptr, ctm);
  if (g->target != nullptr) fz_ignore_text(ctx, g->target, text, ctm);
}

void g_fill_shade(fz_context* ctx, fz_device* dev, fz_shade* shade, fz_matrix ctm, float alpha,
                  fz_color_params params) {
  GuardDevice* g = guard_of(dev);
  check_run(ctx, g->run, 0, 1);
  if (recording(g->run)) record_box(g->run, FPDF_PAGEOBJ_SHADING, shade_box(ctx, shade, ctm));
  if (g->target != nullptr) fz_fill_shade(ctx, g->target, shade, ctm, alpha, params);
}

// An image whose decoded samples pass the limit is listed but not drawn: decoding it would
// take time and memory beyond any page's due.
bool image_too_large(const Run* run, const fz_image* image) {
  const std::uint64_t samples = static_cast<std::uint64_t>(std::max(image->w, 0)) *
                                static_cast<std::uint64_t>(std::max(image->h, 0)) *
                                static_cast<std::uint64_t>(std::max<int>(image->n, 1)) *
                                static_cast<std::uint64_t>(std::max<int>(image->bpc, 1)) / 8;
  return samples > run->limits.image_bytes;
}

void g_fill_image(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, float alpha,
                  fz_color_params params) {
  GuardDevice* g = guard_of(dev);
  check_run(ctx, g->run, 0, 1);
  record_image(ctx, g->run, image, ctm, false, nullptr);
  if (g->target != nullptr && !image_too_large(g->run, image))
    fz_fill_image(ctx, g->target, image, ctm, alpha, params);
}

void g_fill_image_mask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, fz_colorspace* cs,
                       const float* color, float alpha, fz_color_params params) {
  GuardDevice* g = guard_of(dev);
  check_run(ctx, g->run, 0, 1);
  if (recording(g->run)) {
    float rgb[3] = {0, 0, 0};
    fz_try(ctx) {
      if (cs != nullptr && color != nullptr)
        fz_convert_color(ctx, cs, color, fz_device_rgb(ctx), rgb, nullptr, params);
    }
    fz_catch(ctx) { rgb[0] = rgb[1] = rgb[2] = 0; }
    record_image(ctx, g->run, image, ctm, true, rgb);
  }
  if (g->target != nullptr && !image_too_large(g->run, image))
    fz_fill_image_mask(ctx, g->target, image, ctm, cs, color, alpha, params);
}

void g_clip_image_mask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, fz_rect scissor) {
  GuardDevice* g = guard_of(dev);
  check_run(ctx, g->run, 0, 1);
  if (g->target == nullptr) return;
  if (image_too_large(g->run, image)) {
    // The clip must still be pushed so that its pop finds it: an empty one hides what it covers.
    fz_path* empty = fz_new_path(ctx);
    fz_try(ctx) { fz_clip_path(ctx, g->target, empty, 0, ctm, scissor); }
    fz_always(ctx) { fz_drop_path(ctx, empty); }
    fz_catch(ctx) { fz_rethrow(ctx); }
    return;
  }
  fz_clip_image_mask(ctx, g->target, image, ctm, scissor);
}

void g_pop_clip(fz_context* ctx, fz_device* dev) {
  GuardDevice* g = guard_of(dev);
  check_run(ctx, g->run, 0, 1);
  if (g->target != nullptr) fz_pop_clip(ctx, g->target);
}

void g_begin_mask(fz_context* ctx, fz_device* dev, fz_rect area, int luminosity, fz_colorspace* cs,
                  const float* bc, fz_color_params params) {
  GuardDevice* g = guard_of(dev);
  check_run(ctx, g->run, 0, 1);
  if (g->run->recorder != nullptr) g->run->recorder->mask_depth++;
  if (g->target != nullptr) fz_begin_mask(ctx, g->target, area, luminosity, cs, bc, params);
}

void g_end_mask(fz_context* ctx, fz_device* dev) {
  GuardDevice* g = guard_of(dev);
  check_run(ctx, g->run, 0, 1);
  if (g->run->recorder != nullptr && g->run->recorder->mask_depth > 0) g->run->recorder->mask_depth--;
  if (g->target != nullptr) fz_end_mask(ctx, g->target);
}

void g_begin_group(fz_context* ctx, fz_device* dev, fz_rect area, fz_colorspace* cs, int isolated,
                   int knockout, int blendmode, float alpha) {
  GuardDevice* g = guard_of(dev);
  check_run(ctx, g->run, 0, 1);
  if (g->target != nullptr) fz_begin_group(ctx, g->target, area, cs, isolated, knockout, blendmode, alpha);
}

void g_end_group(fz_context* ctx, fz_device* dev) {
  GuardDevice* g = guard_of(dev);
  check_run(ctx, g->run, 0, 1);
  if (g->target != nullptr) fz_end_group(ctx, g->target);
}

int g_begin_tile(fz_context* ctx, fz_device* dev, fz_rect area, fz_rect view, float xstep, float ystep,
                 fz_matrix ctm, int id) {
  GuardDevice* g = guard_of(dev);
  check_run(ctx, g->run, 0, 1);
  if (g->target == nullptr) return 0;
  return fz_begin_tile_id(ctx, g->target, area, view, xstep, ystep, ctm, id);
}

void g_end_tile(fz_context* ctx, fz_device* dev) {
  GuardDevice* g = guard_of(dev);
  check_run(ctx, g->run, 0, 1);
  if (g->target != nullptr) fz_end_tile(ctx, g->target);
}

void g_render_flags(fz_context* ctx, fz_device* dev, int set, int clear) {
  GuardDevice* g = guard_of(dev);
  if (g->target != nullptr) fz_render_flags(ctx, g->target, set, clear);
}

void g_set_default_colorspaces(fz_context* ctx, fz_device* dev, fz_default_colorspaces* cs) {
  GuardDevice* g = guard_of(dev);
  if (g->target != nullptr) fz_set_default_colorspaces(ctx, g->target, cs);
}

void g_begin_layer(fz_context* ctx, fz_device* dev, const char* name) {
  GuardDevice* g = guard_of(dev);
  check_run(ctx, g->run, 0, 1);
  if (g->target != nullptr) fz_begin_layer(ctx, g->target, name);
}

void g_end_layer(fz_context* ctx, fz_device* dev) {
  GuardDevice* g = guard_of(dev);
  check_run(ctx, g->run, 0, 1);
  if (g->target != nullptr) fz_end_layer(ctx, g->target);
}

}  // namespace

fz_device* new_guard_device(fz_context* ctx, Run* run, fz_device* target) {
  auto* g = fz_new_derived_device(ctx, GuardDevice);
  g->run = run;
  g->target = target;
  g->super.fill_path = g_fill_path;
  g->super.stroke_path = g_stroke_path;
  g->super.clip_path = g_clip_path;
  g->super.clip_stroke_path = g_clip_stroke_path;
  g->super.fill_text = g_fill_text;
  g->super.stroke_text = g_stroke_text;
  g->super.clip_text = g_clip_text;
  g->super.clip_stroke_text = g_clip_stroke_text;
  g->super.ignore_text = g_ignore_text;
  g->super.fill_shade = g_fill_shade;
  g->super.fill_image = g_fill_image;
  g->super.fill_image_mask = g_fill_image_mask;
  g->super.clip_image_mask = g_clip_image_mask;
  g->super.pop_clip = g_pop_clip;
  g->super.begin_mask = g_begin_mask;
  g->super.end_mask = g_end_mask;
  g->super.begin_group = g_begin_group;
  g->super.end_group = g_end_group;
  g->super.begin_tile = g_begin_tile;
  g->super.end_tile = g_end_tile;
  g->super.render_flags = g_render_flags;
  g->super.set_default_colorspaces = g_set_default_colorspaces;
  g->super.begin_layer = g_begin_layer;
  g->super.end_layer = g_end_layer;
  return &g->super;
}

// ---- the guarded processor ----

namespace {

template <auto Member, typename Fn>
struct Counted;

// Counts the operator, then runs the processor's own.
template <auto Member, typename... A>
struct Counted<Member, void (*)(fz_context*, pdf_processor*, A...)> {
  static void call(fz_context* ctx, pdf_processor* proc, A... args) {
    Run* run = g_run;
    check_run(ctx, run, 1, 0);
    (run->original.*Member)(ctx, proc, args...);
  }
};

template <auto Member>
void count_calls(pdf_processor* proc) {
  using Fn = std::remove_reference_t<decltype(proc->*Member)>;
  if (proc->*Member != nullptr) proc->*Member = &Counted<Member, Fn>::call;
}

// Text strings are charged before the interpreter turns them into glyphs, so that a string of
// millions of glyphs stops before it is built.
void hook_Tj(fz_context* ctx, pdf_processor* proc, char* str, std::size_t len) {
  Run* run = g_run;
  check_run(ctx, run, 1, 0);
  count_glyphs(ctx, run, len / 2);
  run->original.op_Tj(ctx, proc, str, len);
}

void hook_squote(fz_context* ctx, pdf_processor* proc, char* str, std::size_t len) {
  Run* run = g_run;
  check_run(ctx, run, 1, 0);
  count_glyphs(ctx, run, len / 2);
  run->original.op_squote(ctx, proc, str, len);
}

void hook_dquote(fz_context* ctx, pdf_processor* proc, float aw, float ac, char* str, std::size_t len) {
  Run* run = g_run;
  check_run(ctx, run, 1, 0);
  count_glyphs(ctx, run, len / 2);
  run->original.op_dquote(ctx, proc, aw, ac, str, len);
}

void hook_TJ(fz_context* ctx, pdf_processor* proc, pdf_obj* array) {
  Run* run = g_run;
  check_run(ctx, run, 1, 0);
  std::uint64_t bytes = 0;
  const int n = pdf_array_len(ctx, array);
  for (int i = 0; i < n; ++i) {
    pdf_obj* item = pdf_array_get(ctx, array, i);
    bytes += pdf_is_string(ctx, item) ? pdf_to_str_len(ctx, item) : 1;
  }
  check_run(ctx, run, static_cast<std::uint64_t>(n) / 8, 0);
  count_glyphs(ctx, run, bytes / 2);
  run->original.op_TJ(ctx, proc, array);
}

bool begin_form(Run* run) noexcept {
  Recorder* rec = run->recorder;
  if (rec == nullptr || rec->mask_depth > 0) return true;
  PageObject* form = add_object(rec, FPDF_PAGEOBJ_FORM);
  if (form == nullptr) return rec->page->objects.size() >= kRecordedObjects;
  form->world_known = false;
  try {
    rec->forms.push_back(form);
  } catch (...) { return false; }
  rec->pending_form = form;
  return true;
}

void end_form(Run* run, std::size_t depth_before) noexcept {
  Recorder* rec = run->recorder;
  if (rec == nullptr) return;
  rec->pending_form = nullptr;
  while (rec->forms.size() > depth_before) rec->forms.pop_back();
}

// A form runs inside the same processor. Deeper forms than the limit are left out; the text
// still pending is drawn first, so that it is listed before the form's objects.
void hook_Do_form(fz_context* ctx, pdf_processor* proc, const char* name, pdf_obj* form,
                  pdf_obj* page_resources) {
  Run* run = g_run;
  check_run(ctx, run, 100, 0);
  if (run->form_depth >= run->limits.form_depth) {
    fz_warn(ctx, "a form nested more than %u deep is left out", run->limits.form_depth);
    return;
  }
  charge_content(ctx, run, form);
  run->original.op_q(ctx, proc);
  run->original.op_Q(ctx, proc);
  const std::size_t open_before = run->recorder != nullptr ? run->recorder->forms.size() : 0;
  if (!begin_form(run)) stop_run(ctx, run, Stop::memory);
  run->form_depth++;
  fz_try(ctx) { run->original.op_Do_form(ctx, proc, name, form, page_resources); }
  fz_always(ctx) {
    run->form_depth--;
    end_form(run, open_before);
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
}

}  // namespace

pdf_processor* new_guarded_processor(fz_context* ctx, Run* run, fz_device* dev, fz_matrix ctm,
                                     fz_default_colorspaces* default_cs) {
  pdf_processor* proc = pdf_new_run_processor(ctx, dev, ctm, "View", nullptr, default_cs, &run->cookie);
  run->original = *proc;
  run->have_original = true;
  count_calls<&pdf_processor::op_w>(proc);
  count_calls<&pdf_processor::op_j>(proc);
  count_calls<&pdf_processor::op_J>(proc);
  count_calls<&pdf_processor::op_M>(proc);
  count_calls<&pdf_processor::op_d>(proc);
  count_calls<&pdf_processor::op_ri>(proc);
  count_calls<&pdf_processor::op_i>(proc);
  count_calls<&pdf_processor::op_gs_begin>(proc);
  count_calls<&pdf_processor::op_gs_BM>(proc);
  count_calls<&pdf_processor::op_gs_ca>(proc);
  count_calls<&pdf_processor::op_gs_CA>(proc);
  count_calls<&pdf_processor::op_gs_SMask>(proc);
  count_calls<&pdf_processor::op_gs_end>(proc);
  count_calls<&pdf_processor::op_q>(proc);
  count_calls<&pdf_processor::op_Q>(proc);
  count_calls<&pdf_processor::op_cm>(proc);
  count_calls<&pdf_processor::op_m>(proc);
  count_calls<&pdf_processor::op_l>(proc);
  count_calls<&pdf_processor::op_c>(proc);
  count_calls<&pdf_processor::op_v>(proc);
  count_calls<&pdf_processor::op_y>(proc);
  count_calls<&pdf_processor::op_h>(proc);
  count_calls<&pdf_processor::op_re>(proc);
  count_calls<&pdf_processor::op_S>(proc);
  count_calls<&pdf_processor::op_s>(proc);
  count_calls<&pdf_processor::op_F>(proc);
  count_calls<&pdf_processor::op_f>(proc);
  count_calls<&pdf_processor::op_fstar>(proc);
  count_calls<&pdf_processor::op_B>(proc);
  count_calls<&pdf_processor::op_Bstar>(proc);
  count_calls<&pdf_processor::op_b>(proc);
  count_calls<&pdf_processor::op_bstar>(proc);
  count_calls<&pdf_processor::op_n>(proc);
  count_calls<&pdf_processor::op_W>(proc);
  count_calls<&pdf_processor::op_Wstar>(proc);
  count_calls<&pdf_processor::op_BT>(proc);
  count_calls<&pdf_processor::op_ET>(proc);
  count_calls<&pdf_processor::op_Tc>(proc);
  count_calls<&pdf_processor::op_Tw>(proc);
  count_calls<&pdf_processor::op_Tz>(proc);
  count_calls<&pdf_processor::op_TL>(proc);
  count_calls<&pdf_processor::op_Tf>(proc);
  count_calls<&pdf_processor::op_Tr>(proc);
  count_calls<&pdf_processor::op_Ts>(proc);
  count_calls<&pdf_processor::op_Td>(proc);
  count_calls<&pdf_processor::op_TD>(proc);
  count_calls<&pdf_processor::op_Tm>(proc);
  count_calls<&pdf_processor::op_Tstar>(proc);
  count_calls<&pdf_processor::op_d0>(proc);
  count_calls<&pdf_processor::op_d1>(proc);
  count_calls<&pdf_processor::op_CS>(proc);
  count_calls<&pdf_processor::op_cs>(proc);
  count_calls<&pdf_processor::op_SC_pattern>(proc);
  count_calls<&pdf_processor::op_sc_pattern>(proc);
  count_calls<&pdf_processor::op_SC_shade>(proc);
  count_calls<&pdf_processor::op_sc_shade>(proc);
  count_calls<&pdf_processor::op_SC_color>(proc);
  count_calls<&pdf_processor::op_sc_color>(proc);
  count_calls<&pdf_processor::op_G>(proc);
  count_calls<&pdf_processor::op_g>(proc);
  count_calls<&pdf_processor::op_RG>(proc);
  count_calls<&pdf_processor::op_rg>(proc);
  count_calls<&pdf_processor::op_K>(proc);
  count_calls<&pdf_processor::op_k>(proc);
  count_calls<&pdf_processor::op_BI>(proc);
  count_calls<&pdf_processor::op_sh>(proc);
  count_calls<&pdf_processor::op_Do_image>(proc);
  count_calls<&pdf_processor::op_MP>(proc);
  count_calls<&pdf_processor::op_DP>(proc);
  count_calls<&pdf_processor::op_BMC>(proc);
  count_calls<&pdf_processor::op_BDC>(proc);
  count_calls<&pdf_processor::op_EMC>(proc);
  count_calls<&pdf_processor::op_BX>(proc);
  count_calls<&pdf_processor::op_EX>(proc);
  count_calls<&pdf_processor::op_gs_OP>(proc);
  count_calls<&pdf_processor::op_gs_op>(proc);
  count_calls<&pdf_processor::op_gs_OPM>(proc);
  count_calls<&pdf_processor::op_gs_UseBlackPtComp>(proc);
  if (proc->op_Tj != nullptr) proc->op_Tj = hook_Tj;
  if (proc->op_TJ != nullptr) proc->op_TJ = hook_TJ;
  if (proc->op_squote != nullptr) proc->op_squote = hook_squote;
  if (proc->op_dquote != nullptr) proc->op_dquote = hook_dquote;
  if (proc->op_Do_form != nullptr) proc->op_Do_form = hook_Do_form;
  return proc;
}

}  // namespace quilo::pdfium
