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
//
// Every page drawing is bounded whatever the file holds:
// - every operator goes through a counting wrapper, and text strings, decoded content bytes
//   and interpreter errors are counted too; a passed limit or a cancel throws an abort, which
//   the interpreter passes straight up (and the cookie's abort flag stops the page stream);
// - each document's interpreter allocates through a gauge with a memory limit, which also
//   refuses allocations to a job that has been cancelled;
// - structures that the interpreter walks recursively without a bound (form field parents,
//   resources naming forms that name resources, layer order trees, nested membership
//   dictionaries) are walked iteratively here first and cut or pre-answered, so the
//   interpreter's own recursion stays shallow on a worker's small stack.

#include "quilo/mupdf/mupdf.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// ---- the interpreter's memory ----

// Counts the bytes a document's interpreter holds (the base context and every clone share
// it) and refuses what would pass the limit. Each block carries its capacity in front of it.
struct MemoryGauge {
  std::atomic<std::size_t> used{0};
  std::size_t limit = 0;
  std::atomic<std::uint64_t> refusals{0};

  bool reserve(std::size_t size) noexcept {
    std::size_t current = used.load(std::memory_order_relaxed);
    do {
      if (current > limit || size > limit - current) {
        refusals.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
    } while (!used.compare_exchange_weak(current, current + size, std::memory_order_relaxed));
    return true;
  }
  void release(std::size_t size) noexcept { used.fetch_sub(size, std::memory_order_relaxed); }
};

constexpr std::size_t kBlockHeader = 16;  // keeps the malloc alignment
// The interpreter grows some arrays (a text object's glyphs) by a fixed step at a time; large
// blocks therefore grow by half their capacity, so that a long run of growth copies little.
constexpr std::size_t kGrowFrom = std::size_t{1} << 16;

bool job_cancelled() noexcept;

void* gauge_malloc(void* user, std::size_t size) noexcept {
  auto* gauge = static_cast<MemoryGauge*>(user);
  if (job_cancelled() || size > SIZE_MAX - kBlockHeader || !gauge->reserve(size)) return nullptr;
  void* raw = std::malloc(size + kBlockHeader);
  if (raw == nullptr) {
    gauge->release(size);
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
  static_cast<MemoryGauge*>(user)->release(size);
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
  std::size_t capacity = 0;
  std::memcpy(&capacity, raw, sizeof capacity);
  if (size <= capacity && (capacity < kGrowFrom || size >= capacity / 2)) return block;
  std::size_t wanted = size;
  if (size > capacity && capacity >= kGrowFrom) wanted = std::max(size, capacity + capacity / 2);
  if (wanted > capacity) {
    if (job_cancelled() || wanted > SIZE_MAX - kBlockHeader) return nullptr;
    if (!gauge->reserve(wanted - capacity)) {
      wanted = size;  // no room to spare: exactly what was asked, if that fits
      if (!gauge->reserve(wanted - capacity)) return nullptr;
    }
  }
  void* moved = std::realloc(raw, wanted + kBlockHeader);
  if (moved == nullptr) {
    if (wanted > capacity) gauge->release(wanted - capacity);
    return nullptr;
  }
  if (wanted < capacity) gauge->release(capacity - wanted);
  std::memcpy(moved, &wanted, sizeof wanted);
  return static_cast<unsigned char*>(moved) + kBlockHeader;
}

using ProcOp0 = void (*)(fz_context*, pdf_processor*);

struct RunState {
  DrawTarget* target = nullptr;
  const DrawOptions* options = nullptr;
  // The run processor's own operators, before our hooks replaced them.
  pdf_processor orig{};
  ProcOp0 orig_q = nullptr;
  ProcOp0 orig_Q = nullptr;
  // Work done so far and the limits it is held to.
  DrawLimits limits;
  const std::atomic<bool>* cancel = nullptr;
  fz_context* ctx = nullptr;  // the job's context, for the error callback
  MemoryGauge* gauge = nullptr;
  std::uint64_t refusals_at_start = 0;
  std::uint64_t operators = 0;
  std::uint64_t next_check = 0;  // operator count at which the limit and the cancel are looked at
  std::uint64_t glyphs = 0;
  std::uint64_t shown_bytes = 0;
  std::uint64_t decoded = 0;
  std::uint64_t errors = 0;
  std::uint32_t saves = 0;          // graphics states saved by q and not yet restored
  std::uint32_t skipped_saves = 0;  // q operators past the depth limit, each waiting for its Q
  bool errors_exceeded = false;
  bool damage_reported = false;
  Stop stop = Stop::none;
  fz_cookie cookie{};
  // Decoded sizes of the content streams measured so far, by object number.
  std::unordered_map<int, std::uint64_t> decoded_sizes;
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

// A job whose drawing was cancelled gets no more memory from the interpreter: whatever it was
// doing fails fast, also where no operator or callback of ours runs.
bool job_cancelled() noexcept {
  const RunState* st = t_run;
  if (st == nullptr) return false;
  if (st->stop == Stop::cancelled) return true;
  return st->cancel != nullptr && st->cancel->load(std::memory_order_relaxed);
}

void warn_cb(void* user, const char* message) noexcept {
  auto* options = static_cast<const DrawOptions*>(user);
  if (options == nullptr || !options->warn || message == nullptr) return;
  try {
    options->warn(classify_warning(message));
  } catch (...) {}
}

void error_cb(void*, const char*) noexcept {}

// ---- limits ----

// Records why the drawing stops and throws the interpreter's abort, which every level of
// content processing passes up unchanged. Only plain C data may be alive in the caller.
[[noreturn]] void stop_drawing(fz_context* ctx, RunState* st, Stop why) {
  if (st->stop == Stop::none) st->stop = why;
  st->cookie.abort = 1;
  fz_throw(ctx, FZ_ERROR_ABORT, "drawing stopped");
}

// Stops the drawing when it has been cancelled or has been stopped before.
void check_cancel(fz_context* ctx, RunState* st) {
  if (st->stop != Stop::none) stop_drawing(ctx, st, st->stop);
  if (st->cancel != nullptr && st->cancel->load(std::memory_order_relaxed))
    stop_drawing(ctx, st, Stop::cancelled);
}

// Operators are counted on every call; the limit and the cancel are looked at every few
// hundred.
constexpr std::uint64_t kCheckEvery = 256;

void count_operator(fz_context* ctx, RunState* st, std::uint64_t weight = 1) {
  st->operators += weight;
  if (st->operators < st->next_check) return;
  st->next_check = st->operators + kCheckEvery;
  check_cancel(ctx, st);
  if (st->operators > st->limits.operators && st->limits.operators != 0)
    stop_drawing(ctx, st, Stop::operators);
}

// A form costs the interpreter a content stream of its own, with its lexer and graphics state:
// about as much as this many simple operators.
constexpr std::uint64_t kFormWeight = 100;

// Charges text bytes about to be shown: a glyph takes one or two bytes.
void count_shown(fz_context* ctx, RunState* st, std::uint64_t bytes) {
  st->shown_bytes += bytes;
  if (st->limits.glyphs != 0 && st->shown_bytes / 2 > st->limits.glyphs) stop_drawing(ctx, st, Stop::glyphs);
}

// Every error the interpreter throws passes here first. Past the error limit the rest of the
// page is left out: the error becomes an abort that ends the content being run.
void job_error_cb(void* user, const char*) noexcept {
  auto* st = static_cast<RunState*>(user);
  if (st == nullptr || st->ctx == nullptr || st->stop != Stop::none) return;
  if (st->cancel != nullptr && st->cancel->load(std::memory_order_relaxed))
    stop_drawing(st->ctx, st, Stop::cancelled);
  if (++st->errors > st->limits.errors && st->limits.errors != 0) {
    st->errors_exceeded = true;
    st->cookie.abort = 1;
    fz_throw(st->ctx, FZ_ERROR_ABORT, "too many errors");
  }
}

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
// inside it. What it finds that must stop the drawing is returned, so that the caller throws
// once no C++ object is alive.
Stop emit_text(fz_context* ctx, RunState* st, const fz_text* text, fz_matrix ctm, DrawMode mode) noexcept {
  if (st->target == nullptr || text == nullptr) return Stop::none;
  if (mode == DrawMode::stroke || mode == DrawMode::clip) {
    if (text == st->last_text && text->head == st->last_head &&
        (text->head == nullptr || text->head->len == st->last_len) &&
        std::memcmp(&ctm, &st->last_ctm, sizeof ctm) == 0) {
      return Stop::none;
    }
  }
  for (const fz_text_span* span = text->head; span != nullptr; span = span->next)
    st->glyphs += static_cast<std::uint64_t>(std::max(span->len, 0));
  if (st->limits.glyphs != 0 && st->glyphs > st->limits.glyphs) return Stop::glyphs;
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
        if (st->target->failed()) return Stop::target;
      }
    }
  } catch (...) { return Stop::memory; }
  return Stop::none;
}

struct TextDevice {
  fz_device super;
  RunState* st;
};

RunState* state_of(fz_device* dev) { return reinterpret_cast<TextDevice*>(dev)->st; }

// Device callbacks throw the interpreter's abort when the target failed or a limit was
// passed; the interpreter then disables the device and passes the abort up.
void after_target_call(fz_context* ctx, RunState* st, Stop found) {
  if (found == Stop::none && st->target != nullptr && st->target->failed()) found = Stop::target;
  if (found != Stop::none) stop_drawing(ctx, st, found);
}

void dev_fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace*,
                   const float*, float, fz_color_params) noexcept {
  after_target_call(ctx, state_of(dev), emit_text(ctx, state_of(dev), text, ctm, DrawMode::fill));
}
void dev_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state*,
                     fz_matrix ctm, fz_colorspace*, const float*, float, fz_color_params) noexcept {
  after_target_call(ctx, state_of(dev), emit_text(ctx, state_of(dev), text, ctm, DrawMode::stroke));
}
void dev_clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect) noexcept {
  after_target_call(ctx, state_of(dev), emit_text(ctx, state_of(dev), text, ctm, DrawMode::clip));
}
void dev_clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state*,
                          fz_matrix ctm, fz_rect) noexcept {
  after_target_call(ctx, state_of(dev), emit_text(ctx, state_of(dev), text, ctm, DrawMode::clip));
}
void dev_ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) noexcept {
  after_target_call(ctx, state_of(dev), emit_text(ctx, state_of(dev), text, ctm, DrawMode::invisible));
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
  after_target_call(ctx, st, Stop::none);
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
  after_target_call(ctx, st, Stop::none);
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
void dev_fill_image(fz_context* ctx, fz_device* dev, fz_image*, fz_matrix ctm, float,
                    fz_color_params) noexcept {
  image_box(dev, ctm);
  after_target_call(ctx, state_of(dev), Stop::none);
}
void dev_fill_image_mask(fz_context* ctx, fz_device* dev, fz_image*, fz_matrix ctm, fz_colorspace*,
                         const float*, float, fz_color_params) noexcept {
  image_box(dev, ctm);
  after_target_call(ctx, state_of(dev), Stop::none);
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

void report_damage(const DrawOptions* options) noexcept;

// Reports damaged content once per drawing.
void note_damage(RunState* st) {
  if (st->damage_reported) return;
  st->damage_reported = true;
  report_damage(st->options);
}

// ---- small MuPDF object reads that never throw ----

pdf_obj* get_key(fz_context* ctx, pdf_obj* dict, pdf_obj* key) noexcept {
  pdf_obj* out = nullptr;
  fz_var(out);
  fz_try(ctx) { out = pdf_resolve_indirect_chain(ctx, pdf_dict_get(ctx, dict, key)); }
  fz_catch(ctx) { out = nullptr; }
  return out;
}

pdf_obj* get_raw_key(fz_context* ctx, pdf_obj* dict, pdf_obj* key) noexcept {
  pdf_obj* out = nullptr;
  fz_var(out);
  fz_try(ctx) { out = pdf_dict_get(ctx, dict, key); }
  fz_catch(ctx) { out = nullptr; }
  return out;
}

bool is_dict_safe(fz_context* ctx, pdf_obj* obj) noexcept {
  bool out = false;
  fz_var(out);
  fz_try(ctx) { out = pdf_is_dict(ctx, obj); }
  fz_catch(ctx) { out = false; }
  return out;
}

bool is_array_safe(fz_context* ctx, pdf_obj* obj) noexcept {
  bool out = false;
  fz_var(out);
  fz_try(ctx) { out = pdf_is_array(ctx, obj); }
  fz_catch(ctx) { out = false; }
  return out;
}

bool is_stream_safe(fz_context* ctx, pdf_obj* obj) noexcept {
  bool out = false;
  fz_var(out);
  fz_try(ctx) { out = pdf_is_stream(ctx, obj); }
  fz_catch(ctx) { out = false; }
  return out;
}

pdf_obj* array_raw(fz_context* ctx, pdf_obj* array, int i) noexcept {
  pdf_obj* out = nullptr;
  fz_var(out);
  fz_try(ctx) { out = pdf_array_get(ctx, array, i); }
  fz_catch(ctx) { out = nullptr; }
  return out;
}

pdf_obj* resolved(fz_context* ctx, pdf_obj* obj) noexcept {
  pdf_obj* out = nullptr;
  fz_var(out);
  fz_try(ctx) { out = pdf_resolve_indirect_chain(ctx, obj); }
  fz_catch(ctx) { out = nullptr; }
  return out;
}

int length_of(fz_context* ctx, pdf_obj* obj) noexcept {
  int n = 0;
  fz_var(n);
  fz_try(ctx) { n = pdf_is_array(ctx, obj) ? pdf_array_len(ctx, obj) : pdf_dict_len(ctx, obj); }
  fz_catch(ctx) { n = 0; }
  return std::max(n, 0);
}

// Element i of an array, or the value at position i of a dictionary, resolved.
pdf_obj* item_at(fz_context* ctx, pdf_obj* obj, int i) noexcept {
  pdf_obj* out = nullptr;
  fz_var(out);
  fz_try(ctx) {
    out = pdf_is_array(ctx, obj) ? pdf_array_get(ctx, obj, i) : pdf_dict_get_val(ctx, obj, i);
    out = pdf_resolve_indirect_chain(ctx, out);
  }
  fz_catch(ctx) { out = nullptr; }
  return out;
}

bool has_type(fz_context* ctx, pdf_obj* obj, pdf_obj* type) noexcept {
  bool out = false;
  fz_var(out);
  fz_try(ctx) {
    out = pdf_is_dict(ctx, obj) && pdf_name_eq(ctx, pdf_dict_get(ctx, obj, PDF_NAME(Type)), type);
  }
  fz_catch(ctx) { out = false; }
  return out;
}

void delete_key(fz_context* ctx, pdf_obj* dict, pdf_obj* key) noexcept {
  fz_try(ctx) { pdf_dict_del(ctx, dict, key); }
  fz_catch(ctx) {}
}

// A membership dictionary whose groups name further membership dictionaries would be
// evaluated by the interpreter's own recursion, as deep as the chain goes. Groups must be
// plain optional content groups: nested dictionaries are taken out.
void array_delete(fz_context* ctx, pdf_obj* array, int i) noexcept {
  fz_try(ctx) { pdf_array_delete(ctx, array, i); }
  fz_catch(ctx) {}
}

void flatten_membership(fz_context* ctx, pdf_obj* oc) noexcept {
  pdf_obj* ocmd = resolved(ctx, oc);
  if (!has_type(ctx, ocmd, PDF_NAME(OCMD))) return;
  pdf_obj* groups = get_key(ctx, ocmd, PDF_NAME(OCGs));
  if (has_type(ctx, groups, PDF_NAME(OCMD))) {
    delete_key(ctx, ocmd, PDF_NAME(OCGs));
    fz_warn(ctx, "nested optional content membership left out");
    return;
  }
  if (!is_array_safe(ctx, groups)) return;
  for (int i = length_of(ctx, groups) - 1; i >= 0; --i) {
    if (!has_type(ctx, item_at(ctx, groups, i), PDF_NAME(OCMD))) continue;
    array_delete(ctx, groups, i);
    fz_warn(ctx, "nested optional content membership left out");
  }
}

// ---- content streams ----

// The decoded length of a content stream, counted by reading it through the interpreter's
// own filters without keeping it, up to just past `allowance` bytes.
std::uint64_t decoded_length(fz_context* ctx, RunState* st, pdf_obj* stream,
                             std::uint64_t allowance) noexcept {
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
      if (st->cancel != nullptr && st->cancel->load(std::memory_order_relaxed)) break;
    }
  }
  fz_always(ctx) { fz_drop_stream(ctx, stm); }
  fz_catch(ctx) {}  // unreadable content: the interpreter reports it when it gets there
  return total;
}

// The remembered decoded length of a stream object, or nothing (also when remembering fails).
[[nodiscard]] std::optional<std::uint64_t> remembered_length(RunState* st, int num) noexcept {
  try {
    auto it = st->decoded_sizes.find(num);
    if (it != st->decoded_sizes.end()) return it->second;
  } catch (...) {}
  return std::nullopt;
}

bool remember_length(RunState* st, int num, std::uint64_t length) noexcept {
  try {
    st->decoded_sizes.emplace(num, length);
    return true;
  } catch (...) { return false; }
}

// Charges one use of a content stream (page content, form or appearance) to the drawing's
// decoded-byte limit; each use counts, a stream is measured once.
void charge_content(fz_context* ctx, RunState* st, pdf_obj* ref) {
  check_cancel(ctx, st);
  if (st->limits.decoded_bytes == 0) return;
  // Content streams are indirect objects; the interpreter opens them by their number.
  if (!pdf_is_indirect(ctx, ref) || !pdf_is_stream(ctx, ref)) return;
  const int num = pdf_to_num(ctx, ref);
  pdf_obj* stream = ref;
  const std::uint64_t left = st->limits.decoded_bytes - std::min(st->decoded, st->limits.decoded_bytes);
  std::uint64_t length = 0;
  std::optional<std::uint64_t> known = num > 0 ? remembered_length(st, num) : std::nullopt;
  if (known) {
    length = *known;
  } else {
    length = decoded_length(ctx, st, stream, left);
    check_cancel(ctx, st);
    // A stream cut short by the allowance is not remembered: a later use may have more.
    if (num > 0 && length <= left && !remember_length(st, num, length)) stop_drawing(ctx, st, Stop::memory);
  }
  st->decoded += length;
  if (st->decoded > st->limits.decoded_bytes) stop_drawing(ctx, st, Stop::decoded_bytes);
}

// ---- processor hooks ----

// Graphics states nested deeper than this are not saved: such a q is skipped together with
// the Q that closes it, so that a flood of q operators costs no memory.
constexpr std::uint32_t kMaxSavedStates = 4096;

template <auto Member, typename Fn>
struct CountedOp;

// Counts the operator, then runs the processor's own entry.
template <auto Member, typename... A>
struct CountedOp<Member, void (*)(fz_context*, pdf_processor*, A...)> {
  static void call(fz_context* ctx, pdf_processor* proc, A... args) {
    RunState* st = t_run;
    count_operator(ctx, st);
    (st->orig.*Member)(ctx, proc, args...);
  }
};

template <auto Member>
void count_calls(pdf_processor* proc) {
  using Fn = std::remove_reference_t<decltype(proc->*Member)>;
  if (proc->*Member != nullptr) proc->*Member = &CountedOp<Member, Fn>::call;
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

// False when the target could not be told (out of memory).
bool notify_begin(RunState* st, const char* tag, const PropsPod& pod) noexcept {
  try {
    MarkedProperties props;
    if (pod.has_mcid) props.mcid = pod.mcid;
    if (pod.actual != nullptr) props.actual_text = std::string(pod.actual);
    st->target->begin_marked(tag != nullptr ? std::string_view(tag) : std::string_view(), props);
    return !st->target->failed();
  } catch (...) { return false; }
}

void hook_q(fz_context* ctx, pdf_processor* proc) noexcept {
  RunState* st = t_run;
  count_operator(ctx, st);
  if (st->saves >= kMaxSavedStates) {
    ++st->skipped_saves;
    note_damage(st);
    return;
  }
  ++st->saves;
  st->orig.op_q(ctx, proc);
}

void hook_Q(fz_context* ctx, pdf_processor* proc) noexcept {
  RunState* st = t_run;
  count_operator(ctx, st);
  if (st->skipped_saves > 0) {
    --st->skipped_saves;
    return;
  }
  if (st->saves > 0) --st->saves;
  st->orig.op_Q(ctx, proc);
}

void hook_Tj(fz_context* ctx, pdf_processor* proc, char* str, size_t len) noexcept {
  RunState* st = t_run;
  count_operator(ctx, st);
  count_shown(ctx, st, len);
  st->orig.op_Tj(ctx, proc, str, len);
}

void hook_squote(fz_context* ctx, pdf_processor* proc, char* str, size_t len) noexcept {
  RunState* st = t_run;
  count_operator(ctx, st);
  count_shown(ctx, st, len);
  st->orig.op_squote(ctx, proc, str, len);
}

void hook_dquote(fz_context* ctx, pdf_processor* proc, float aw, float ac, char* str, size_t len) noexcept {
  RunState* st = t_run;
  count_operator(ctx, st);
  count_shown(ctx, st, len);
  st->orig.op_dquote(ctx, proc, aw, ac, str, len);
}

void hook_TJ(fz_context* ctx, pdf_processor* proc, pdf_obj* array) noexcept {
  RunState* st = t_run;
  count_operator(ctx, st);
  std::uint64_t bytes = 0;
  const int n = pdf_array_len(ctx, array);
  for (int i = 0; i < n; ++i) {
    pdf_obj* item = pdf_array_get(ctx, array, i);
    if (pdf_is_string(ctx, item)) bytes += pdf_to_str_len(ctx, item);
  }
  count_shown(ctx, st, bytes);
  st->orig.op_TJ(ctx, proc, array);
}

void hook_BMC(fz_context* ctx, pdf_processor* proc, const char* tag) noexcept {
  RunState* st = t_run;
  count_operator(ctx, st);
  if (st->target != nullptr) {
    flush_text(ctx, proc, st);
    forget_text(ctx, st);
    if (!notify_begin(st, tag, PropsPod{false, 0, nullptr})) stop_drawing(ctx, st, Stop::target);
  }
  st->orig.op_BMC(ctx, proc, tag);
}

void hook_BDC(fz_context* ctx, pdf_processor* proc, const char* tag, pdf_obj* raw, pdf_obj* cooked) noexcept {
  RunState* st = t_run;
  count_operator(ctx, st);
  // The interpreter evaluates the properties of optional content after this hook.
  if (tag != nullptr && std::strcmp(tag, "OC") == 0)
    flatten_membership(ctx, cooked != nullptr ? cooked : raw);
  if (st->target != nullptr) {
    flush_text(ctx, proc, st);
    forget_text(ctx, st);
    PropsPod pod = read_props(ctx, cooked != nullptr ? cooked : raw);
    if (!notify_begin(st, tag, pod)) stop_drawing(ctx, st, Stop::target);
  }
  st->orig.op_BDC(ctx, proc, tag, raw, cooked);
}

void hook_EMC(fz_context* ctx, pdf_processor* proc) noexcept {
  RunState* st = t_run;
  count_operator(ctx, st);
  if (st->target != nullptr) {
    flush_text(ctx, proc, st);
    forget_text(ctx, st);
    st->target->end_marked();
    after_target_call(ctx, st, Stop::none);
  }
  st->orig.op_EMC(ctx, proc);
}

void hook_Do_form(fz_context* ctx, pdf_processor* proc, const char* name, pdf_obj* form,
                  pdf_obj* resources) noexcept {
  RunState* st = t_run;
  count_operator(ctx, st, kFormWeight);
  charge_content(ctx, st, form);
  if (st->target != nullptr) {
    flush_text(ctx, proc, st);
    forget_text(ctx, st);
  }
  const int open_before = st->forms_open;
  const std::uint32_t saves_before = st->saves;
  const std::uint32_t skipped_before = st->skipped_saves;
  st->pending_form_clip = st->target != nullptr;
  fz_try(ctx) { st->orig.op_Do_form(ctx, proc, name, form, resources); }
  fz_always(ctx) {
    // A form the interpreter gave up on may leave its q operators open; the interpreter
    // restores its own state, and so do we.
    st->saves = saves_before;
    st->skipped_saves = skipped_before;
    st->pending_form_clip = false;
    if (st->forms_open > open_before) {
      st->forms_open--;
      st->target->end_form();
    }
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
}

pdf_processor* new_processor(fz_context* ctx, fz_device* dev, fz_matrix ctm, RunState* st) {
  pdf_processor* proc = pdf_new_run_processor(ctx, dev, ctm, "View", nullptr, nullptr, &st->cookie);
  st->orig = *proc;
  st->orig_q = proc->op_q;
  st->orig_Q = proc->op_Q;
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
  count_calls<&pdf_processor::op_BX>(proc);
  count_calls<&pdf_processor::op_EX>(proc);
  count_calls<&pdf_processor::op_gs_OP>(proc);
  count_calls<&pdf_processor::op_gs_op>(proc);
  count_calls<&pdf_processor::op_gs_OPM>(proc);
  count_calls<&pdf_processor::op_gs_UseBlackPtComp>(proc);
  if (proc->op_q != nullptr) proc->op_q = hook_q;
  if (proc->op_Q != nullptr) proc->op_Q = hook_Q;
  if (proc->op_Tj != nullptr) proc->op_Tj = hook_Tj;
  if (proc->op_TJ != nullptr) proc->op_TJ = hook_TJ;
  if (proc->op_squote != nullptr) proc->op_squote = hook_squote;
  if (proc->op_dquote != nullptr) proc->op_dquote = hook_dquote;
  if (proc->op_BMC != nullptr) proc->op_BMC = hook_BMC;
  if (proc->op_BDC != nullptr) proc->op_BDC = hook_BDC;
  if (proc->op_EMC != nullptr) proc->op_EMC = hook_EMC;
  if (proc->op_Do_form != nullptr) proc->op_Do_form = hook_Do_form;
  return proc;
}

void run_contents(fz_context* ctx, pdf_page* page, fz_device* dev, fz_matrix ctm, RunState* st) {
  pdf_processor* proc = nullptr;
  fz_var(proc);
  fz_try(ctx) {
    pdf_obj* resources = pdf_page_resources(ctx, page);
    pdf_obj* contents = pdf_page_contents(ctx, page);
    if (pdf_is_array(ctx, contents)) {
      const int n = pdf_array_len(ctx, contents);
      for (int i = 0; i < n; ++i) charge_content(ctx, st, pdf_array_get(ctx, contents, i));
    } else {
      charge_content(ctx, st, contents);
    }
    proc = new_processor(ctx, dev, ctm, st);
    pdf_process_contents(ctx, proc, page->doc, resources, contents, &st->cookie);
    pdf_close_processor(ctx, proc);
  }
  fz_always(ctx) {
    pdf_drop_processor(ctx, proc);
    st->saves = 0;
    st->skipped_saves = 0;
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
  // The page stream ends quietly at the cookie's abort flag; the reason is ours to report.
  if (st->cookie.abort != 0) check_cancel(ctx, st);
}

// ---- structures the interpreter walks recursively ----

// Pages inherit entries from their page tree, and form fields from their parent fields. The
// interpreter looks them up recursively when the page loads and gives up on the whole page past
// a hundred steps or at a cycle, so a chain that goes on for more than 64 steps, or comes back
// on itself, is cut there.
constexpr int kMaxParents = 64;

void cut_parents(fz_context* ctx, pdf_obj* start, const char* what) noexcept {
  std::array<int, kMaxParents + 1> seen{};
  std::size_t count = 0;
  if (const int num = pdf_to_num(ctx, start); num > 0) seen[count++] = num;
  pdf_obj* node = resolved(ctx, start);
  for (int step = 0; is_dict_safe(ctx, node); ++step) {
    pdf_obj* parent_ref = get_raw_key(ctx, node, PDF_NAME(Parent));
    pdf_obj* parent = resolved(ctx, parent_ref);
    if (!is_dict_safe(ctx, parent)) return;
    const int num = pdf_to_num(ctx, parent_ref);
    const bool again = num > 0 && std::find(seen.begin(), seen.begin() + count, num) != seen.begin() + count;
    if (again || step >= kMaxParents) {
      delete_key(ctx, node, PDF_NAME(Parent));
      fz_warn(ctx, "broken %s parent chain cut after %d steps", what, step);
      return;
    }
    if (num > 0) seen[count++] = num;
    node = parent;
  }
}

// Whether a page uses blending or overprint is worked out by the interpreter when the page
// loads, recursively over resources that name forms and patterns with resources of their own,
// as deep as such a chain goes. It remembers each answer on the resource object. The same
// answers are worked out here first, iteratively, for every resource object the page reaches,
// so that the interpreter finds them at the top. The walk also takes out nested membership
// dictionaries from the optional content that forms and marked content name.
constexpr int kBlendMemo = 0;
constexpr int kOverprintMemo = 1;
constexpr std::size_t kMaxResourceWalk = 100000;

struct UseFlags {
  bool blend = false;
  bool overprint = false;
};

bool read_memo(fz_context* ctx, pdf_obj* raw, UseFlags* flags) noexcept {
  int blend = 0, overprint = 0;
  if (raw == nullptr) return true;
  if (!pdf_obj_memo(ctx, raw, kBlendMemo, &blend) || !pdf_obj_memo(ctx, raw, kOverprintMemo, &overprint))
    return false;
  flags->blend = blend != 0;
  flags->overprint = overprint != 0;
  return true;
}

void write_memo(fz_context* ctx, pdf_obj* raw, UseFlags flags) noexcept {
  if (raw == nullptr) return;
  fz_try(ctx) {
    pdf_set_obj_memo(ctx, raw, kBlendMemo, flags.blend ? 1 : 0);
    pdf_set_obj_memo(ctx, raw, kOverprintMemo, flags.overprint ? 1 : 0);
  }
  fz_catch(ctx) {}
}

bool name_is(fz_context* ctx, pdf_obj* obj, pdf_obj* name) noexcept {
  bool out = false;
  fz_var(out);
  fz_try(ctx) { out = pdf_name_eq(ctx, obj, name); }
  fz_catch(ctx) { out = false; }
  return out;
}

bool truthy(fz_context* ctx, pdf_obj* obj) noexcept {
  bool out = false;
  fz_var(out);
  fz_try(ctx) { out = pdf_to_bool(ctx, obj) != 0; }
  fz_catch(ctx) { out = false; }
  return out;
}

// A graphics state's own answers, as the interpreter reads them.
UseFlags state_flags(fz_context* ctx, pdf_obj* gs) noexcept {
  UseFlags f;
  pdf_obj* bm = get_raw_key(ctx, gs, PDF_NAME(BM));
  f.blend = bm != nullptr && !name_is(ctx, bm, PDF_NAME(Normal));
  f.overprint = truthy(ctx, get_raw_key(ctx, gs, PDF_NAME(OP)));
  return f;
}

// One resource dictionary being walked: its raw object (what the interpreter holds and
// remembers answers on), the edges still to follow and the answers so far.
struct ResourceFrame {
  pdf_obj* raw = nullptr;
  pdf_obj* dict = nullptr;
  std::vector<std::pair<pdf_obj*, bool>> next;  // raw child resources, whether they count
  std::size_t index = 0;
  UseFlags flags;
};

// The edges and the answers of one resource dictionary that need no further walking.
void expand_resources(fz_context* ctx, ResourceFrame& frame) {
  pdf_obj* dict = frame.dict;
  pdf_obj* states = get_key(ctx, dict, PDF_NAME(ExtGState));
  for (int i = 0, n = length_of(ctx, states); i < n; ++i) {
    pdf_obj* gs = item_at(ctx, states, i);
    const UseFlags f = state_flags(ctx, gs);
    frame.flags.blend = frame.flags.blend || f.blend;
    frame.flags.overprint = frame.flags.overprint || f.overprint;
    // Soft mask groups run content of their own: followed for their optional content only.
    pdf_obj* mask = get_key(ctx, gs, PDF_NAME(SMask));
    if (pdf_obj* group = get_key(ctx, mask, PDF_NAME(G)))
      frame.next.emplace_back(get_raw_key(ctx, group, PDF_NAME(Resources)), false);
  }
  pdf_obj* patterns = get_key(ctx, dict, PDF_NAME(Pattern));
  for (int i = 0, n = length_of(ctx, patterns); i < n; ++i) {
    pdf_obj* pattern = item_at(ctx, patterns, i);
    const UseFlags f = state_flags(ctx, get_key(ctx, pattern, PDF_NAME(ExtGState)));
    frame.flags.blend = frame.flags.blend || f.blend;
    frame.flags.overprint = frame.flags.overprint || f.overprint;
    frame.next.emplace_back(get_raw_key(ctx, pattern, PDF_NAME(Resources)), true);
  }
  pdf_obj* xobjects = get_key(ctx, dict, PDF_NAME(XObject));
  for (int i = 0, n = length_of(ctx, xobjects); i < n; ++i) {
    pdf_obj* xobject = item_at(ctx, xobjects, i);
    if (!is_dict_safe(ctx, xobject)) continue;
    flatten_membership(ctx, get_raw_key(ctx, xobject, PDF_NAME(OC)));
    pdf_obj* group = get_key(ctx, xobject, PDF_NAME(Group));
    if (name_is(ctx, get_raw_key(ctx, group, PDF_NAME(S)), PDF_NAME(Transparency))) frame.flags.blend = true;
    if (name_is(ctx, get_raw_key(ctx, xobject, PDF_NAME(Subtype)), PDF_NAME(Image)) &&
        get_raw_key(ctx, xobject, PDF_NAME(SMask)) != nullptr)
      frame.flags.blend = true;
    frame.next.emplace_back(get_raw_key(ctx, xobject, PDF_NAME(Resources)), true);
  }
  pdf_obj* properties = get_key(ctx, dict, PDF_NAME(Properties));
  for (int i = 0, n = length_of(ctx, properties); i < n; ++i)
    flatten_membership(ctx, item_at(ctx, properties, i));
  pdf_obj* fonts = get_key(ctx, dict, PDF_NAME(Font));
  for (int i = 0, n = length_of(ctx, fonts); i < n; ++i) {
    pdf_obj* font = item_at(ctx, fonts, i);
    if (name_is(ctx, get_raw_key(ctx, font, PDF_NAME(Subtype)), PDF_NAME(Type3)))
      frame.next.emplace_back(get_raw_key(ctx, font, PDF_NAME(Resources)), false);
  }
}

// Walks the resources reachable from the roots, depth first with an explicit stack.
void prepare_resources(fz_context* ctx, const std::vector<pdf_obj*>& roots) {
  std::unordered_map<pdf_obj*, UseFlags> done;  // by resolved dictionary
  std::unordered_set<pdf_obj*> on_path;
  std::vector<ResourceFrame> stack;
  std::size_t walked = 0;
  for (pdf_obj* root : roots) {
    UseFlags ignored;
    if (root == nullptr || read_memo(ctx, root, &ignored)) continue;
    auto enter = [&](pdf_obj* raw) -> std::optional<UseFlags> {
      pdf_obj* dict = resolved(ctx, raw);
      if (!is_dict_safe(ctx, dict)) return UseFlags{};
      if (auto it = done.find(dict); it != done.end()) return it->second;
      if (on_path.contains(dict)) return UseFlags{};  // a cycle answers nothing, as the interpreter's
      if (++walked > kMaxResourceWalk) return UseFlags{};
      ResourceFrame frame;
      frame.raw = raw;
      frame.dict = dict;
      expand_resources(ctx, frame);
      on_path.insert(dict);
      stack.push_back(std::move(frame));
      return std::nullopt;
    };
    if (auto answer = enter(root)) {
      write_memo(ctx, root, *answer);
      continue;
    }
    while (!stack.empty()) {
      ResourceFrame& top = stack.back();
      if (top.index < top.next.size() && walked <= kMaxResourceWalk) {
        const auto [raw, counts] = top.next[top.index++];
        UseFlags known;
        if (raw == nullptr) continue;
        if (!read_memo(ctx, raw, &known)) {
          auto answer = enter(raw);
          if (!answer) continue;  // entered: its frame is on top now
          known = *answer;
          write_memo(ctx, raw, known);
        }
        if (counts) {
          stack.back().flags.blend = stack.back().flags.blend || known.blend;
          stack.back().flags.overprint = stack.back().flags.overprint || known.overprint;
        }
        continue;
      }
      // Done, or out of budget: the answers so far stand, so the interpreter stops here too.
      ResourceFrame finished = std::move(stack.back());
      stack.pop_back();
      on_path.erase(finished.dict);
      done.emplace(finished.dict, finished.flags);
      write_memo(ctx, finished.raw, finished.flags);
      if (!stack.empty()) {
        ResourceFrame& parent = stack.back();
        if (parent.next[parent.index - 1].second) {
          parent.flags.blend = parent.flags.blend || finished.flags.blend;
          parent.flags.overprint = parent.flags.overprint || finished.flags.overprint;
        }
      }
    }
  }
}

// The appearance streams of an annotation: /AP's N, R and D entries, each a stream or a
// dictionary of appearance states.
void appearance_resources(fz_context* ctx, pdf_obj* annot, std::vector<pdf_obj*>& roots) {
  pdf_obj* ap = get_key(ctx, annot, PDF_NAME(AP));
  if (!is_dict_safe(ctx, ap)) return;
  for (pdf_obj* key : {PDF_NAME(N), PDF_NAME(R), PDF_NAME(D)}) {
    pdf_obj* entry = get_key(ctx, ap, key);
    if (is_stream_safe(ctx, entry)) {
      roots.push_back(get_raw_key(ctx, entry, PDF_NAME(Resources)));
      continue;
    }
    if (!is_dict_safe(ctx, entry)) continue;
    for (int i = 0, n = length_of(ctx, entry); i < n; ++i)
      roots.push_back(get_raw_key(ctx, item_at(ctx, entry, i), PDF_NAME(Resources)));
  }
}

pdf_obj* page_resources_raw(fz_context* ctx, pdf_obj* page) noexcept {
  pdf_obj* out = nullptr;
  fz_var(out);
  fz_try(ctx) { out = pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources)); }
  fz_catch(ctx) { out = nullptr; }
  return out;
}

pdf_obj* page_object(fz_context* ctx, pdf_document* doc, int number) noexcept {
  pdf_obj* out = nullptr;
  fz_var(out);
  fz_try(ctx) { out = pdf_lookup_page_obj(ctx, doc, number); }
  fz_catch(ctx) { out = nullptr; }
  return out;
}

// Our walks read objects the interpreter may not have read yet. One that does not parse would
// make the interpreter repair the whole document there and then, and a page load after such a
// repair can find a different document; the repair is left to the interpreter's own reads.
struct RepairsHeld {
  pdf_document* doc;
  int saved;
  explicit RepairsHeld(pdf_document* d) : doc(d), saved(d->repair_attempted) { doc->repair_attempted = 1; }
  ~RepairsHeld() { doc->repair_attempted = saved; }
  RepairsHeld(const RepairsHeld&) = delete;
  RepairsHeld& operator=(const RepairsHeld&) = delete;
};

// Makes the page safe for the interpreter's recursive walks before it loads the page. False
// when memory ran out on our side.
bool prepare_page(fz_context* ctx, pdf_document* doc, int number) noexcept {
  RepairsHeld held(doc);
  try {
    pdf_obj* page = page_object(ctx, doc, number);
    if (page == nullptr) return true;  // the page load reports it
    cut_parents(ctx, page, "page tree");
    std::vector<pdf_obj*> roots{page_resources_raw(ctx, page)};
    pdf_obj* annots = get_key(ctx, page, PDF_NAME(Annots));
    for (int i = 0, n = is_array_safe(ctx, annots) ? length_of(ctx, annots) : 0; i < n; ++i) {
      if (job_cancelled()) return true;
      pdf_obj* raw = array_raw(ctx, annots, i);
      cut_parents(ctx, raw, "widget");
      appearance_resources(ctx, resolved(ctx, raw), roots);
    }
    prepare_resources(ctx, roots);
    return true;
  } catch (...) { return false; }
}

// The layer order trees of optional content only build the layer lists of a viewer's user
// interface, which we do not show; the interpreter builds them recursively, as deep as the
// trees nest. They are removed from every configuration when the document opens.
void drop_layer_order(fz_context* ctx, pdf_document* doc) noexcept {
  pdf_obj* properties = nullptr;
  fz_var(properties);
  fz_try(ctx) { properties = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/OCProperties"); }
  fz_catch(ctx) { properties = nullptr; }
  if (!is_dict_safe(ctx, properties)) return;
  pdf_obj* configs = get_key(ctx, properties, PDF_NAME(Configs));
  const int n = length_of(ctx, configs);
  for (int i = -1; i < n; ++i) {
    pdf_obj* config = i < 0 ? get_key(ctx, properties, PDF_NAME(D)) : item_at(ctx, configs, i);
    if (is_dict_safe(ctx, config)) delete_key(ctx, config, PDF_NAME(Order));
  }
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
      fz_catch(ctx) {
        if (st->stop != Stop::none) fz_rethrow(ctx);
        fz_warn(ctx, "cannot draw annotation %d: %s", i, fz_caught_message(ctx));
      }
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
  MemoryGauge gauge;  // outlives the contexts that allocate through it
  fz_alloc_context alloc{};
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
    std::shared_ptr<const std::vector<std::uint8_t>> bytes, OpenOptions options) {
  if (!bytes) return std::unexpected(Error{"no document bytes were given"});
  auto impl = std::make_unique<Impl>();
  impl->bytes = std::move(bytes);
  impl->gauge.limit = options.memory_limit;
  impl->alloc = fz_alloc_context{&impl->gauge, gauge_malloc, gauge_realloc, gauge_free};
  impl->ctx = fz_new_context(&impl->alloc, &g_locks_context, FZ_STORE_DEFAULT);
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
    // The count is the file's word; every page needs an object of its own.
    pages = std::min(pages, pdf_xref_len(ctx, doc));
  }
  fz_always(ctx) { fz_drop_stream(ctx, stream); }
  fz_catch(ctx) {
    failed = true;
    fz_strlcpy(message, fz_caught_message(ctx), sizeof message);
  }
  impl->doc = doc;
  if (failed) return std::unexpected(Error{std::string("the PDF could not be opened: ") + message});
  drop_layer_order(ctx, doc);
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
    cut_parents(ctx, page, "page tree");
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

std::string stop_message(const RunState& st) {
  switch (st.stop) {
    case Stop::none: break;
    case Stop::cancelled: return "the drawing was cancelled";
    case Stop::glyphs: return "the page draws more than " + std::to_string(st.limits.glyphs) + " glyphs";
    case Stop::operators:
      return "the page runs more than " + std::to_string(st.limits.operators) + " content operators";
    case Stop::decoded_bytes:
      return "the page's content decodes to more than " + std::to_string(st.limits.decoded_bytes) + " bytes";
    case Stop::memory:
      return "the page needs more than the interpreter's " +
             std::to_string(st.gauge != nullptr ? st.gauge->limit >> 20 : 0) + " MiB of memory";
    case Stop::target: return "the drawing target ran out of memory";
  }
  return {};
}

// Damaged content is ours to absorb: when the interpreter gives up part way through the
// content or the annotations, what was drawn so far stands and a damaged-content warning is
// reported. A page that cannot be loaded at all fails, and so does a drawing that a limit, a
// cancel or its target stopped (st->stop tells which).
bool draw_into(fz_context* ctx, pdf_document* doc, int number, fz_device* dev_or_null, RunState* st,
               fz_matrix extra, char* message, std::size_t message_size) {
  if (!prepare_page(ctx, doc, number) && st->stop == Stop::none) st->stop = Stop::memory;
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
    check_cancel(ctx, st);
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
    if (st->options->annotations && st->stop == Stop::none) {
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
  // Content given up for want of memory is not damage in the file: the drawing fails.
  if (st->stop == Stop::none && (failed || damaged) && st->gauge != nullptr &&
      st->gauge->refusals.load() != st->refusals_at_start)
    st->stop = Stop::memory;
  if (st->stop != Stop::none) return false;
  if (damaged) note_damage(st);
  return !failed;
}

// Sets up the limits of one drawing on the job's cloned context.
void begin_drawing(RunState& st, fz_context* ctx, MemoryGauge& gauge, const DrawOptions& options) {
  st.options = &options;
  st.limits = options.limits;
  st.cancel = options.cancel.get();
  st.ctx = ctx;
  st.gauge = &gauge;
  st.refusals_at_start = gauge.refusals.load();
  fz_set_warning_callback(ctx, warn_cb, const_cast<DrawOptions*>(&options));
  fz_set_error_callback(ctx, job_error_cb, &st);
}

}  // namespace

std::expected<void, Error> Document::draw_page(std::size_t index, DrawTarget& target,
                                               const DrawOptions& options) const {
  if (index >= page_count()) return std::unexpected(Error{"page index out of range"});
  std::lock_guard lock(impl_->mutex);
  RunState st;  // outlives the context, whose error callback points at it
  RunScope run(&st);
  ContextGuard guard{fz_clone_context(impl_->ctx)};
  if (guard.ctx == nullptr) return std::unexpected(Error{"the PDF interpreter context could not be cloned"});
  begin_drawing(st, guard.ctx, impl_->gauge, options);
  st.target = &target;
  FontScope fonts(options);
  char message[256] = "";
  const bool ok = draw_into(guard.ctx, impl_->doc, static_cast<int>(index), nullptr, &st, fz_identity,
                            message, sizeof message);
  fz_flush_warnings(guard.ctx);
  if (st.stop != Stop::none) return std::unexpected(Error{stop_message(st), st.stop});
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
  RunState st;  // outlives the context, whose error callback points at it
  RunScope run(&st);
  ContextGuard guard{fz_clone_context(impl_->ctx)};
  fz_context* ctx = guard.ctx;
  if (ctx == nullptr) return std::unexpected(Error{"the PDF interpreter context could not be cloned"});
  begin_drawing(st, ctx, impl_->gauge, options);
  FontScope fonts(options);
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
  if (st.stop != Stop::none) return std::unexpected(Error{stop_message(st), st.stop});
  if (failed) return std::unexpected(Error{std::string("the PDF renderer failed: ") + message});
  if (t_font_failed) return std::unexpected(Error{"the font source failed while the page was rendered"});
  return {};
}

}  // namespace quilo::mupdf
