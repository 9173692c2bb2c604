#pragma once
// The engine's own structures behind the C handles, and the bounded runs of the MuPDF
// interpreter that every page operation goes through.
//
// MuPDF reports errors with setjmp/longjmp. Functions that call MuPDF inside fz_try keep only
// plain C data and pointers in their frames; C++ containers live in heap objects reached
// through pointers, and C++ work that may throw runs in noexcept helpers whose objects are
// gone before the next MuPDF call.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include "quilo/pdfium/engine.h"

namespace quilo::pdfium {

// ---- bounds ----

// What one call may spend. Passing one of them stops the call: a page that cannot be read
// within them fails to load; a drawing that passes them stops where it is.
struct Limits {
  std::uint64_t operators = 20'000'000;        // content operators run
  std::uint64_t device_calls = 10'000'000;     // drawing calls (paths, glyph runs, images, clips)
  std::uint64_t glyphs = 4'000'000;            // glyphs shown (text bytes: twice that)
  std::uint64_t content_bytes = 256ull << 20;  // decoded content, each use of a form counted
  std::uint64_t image_bytes = 1ull << 30;      // decoded samples of one image
  std::uint32_t form_depth = 32;               // forms inside forms; deeper ones are left out
  std::chrono::milliseconds time{20'000};      // wall time of the call
  std::size_t stack = std::size_t{4} << 20;    // stack the interpreter may use below the call
};

// The memory of one document's interpreter, every call on it together.
inline constexpr std::size_t kDocumentMemory = std::size_t{1} << 30;
// A bitmap's pixels.
inline constexpr std::uint64_t kBitmapBytes = std::uint64_t{1} << 30;
// Objects recorded on one page; past them the page still draws but lists no more objects.
inline constexpr std::size_t kRecordedObjects = 500'000;

enum class Stop : std::uint8_t { none, time, operators, device_calls, glyphs, content_bytes, stack, memory };
const char* stop_text(Stop stop) noexcept;

// Counts the bytes an interpreter holds and refuses what would pass its limit. Each block
// carries its size in front of it.
struct MemoryGauge {
  std::atomic<std::size_t> used{0};
  std::size_t limit = kDocumentMemory;
  std::atomic<std::uint64_t> refusals{0};
};
fz_alloc_context gauge_allocator(MemoryGauge* gauge) noexcept;

struct Recorder;
struct TextTap;

// One bounded call into the interpreter. At most one runs per thread at a time.
struct Run {
  fz_context* ctx = nullptr;
  Limits limits;
  std::chrono::steady_clock::time_point deadline;
  std::uintptr_t stack_floor = 0;  // the interpreter stops when the stack reaches below this
  std::uint64_t operators = 0;
  std::uint64_t device_calls = 0;
  std::uint64_t glyphs = 0;
  std::uint64_t content_bytes = 0;
  std::uint64_t ticks = 0;
  std::uint64_t next_time_check = 0;
  std::uint32_t form_depth = 0;
  Stop stop = Stop::none;
  fz_cookie cookie{};
  pdf_processor original{};  // the run processor's own operators, before ours replaced them
  bool have_original = false;
  Recorder* recorder = nullptr;                     // the objects of the page, while it loads
  TextTap* tap = nullptr;                           // the glyphs that reach the text device
  std::unordered_map<int, std::uint64_t> measured;  // decoded content lengths by object number
  MemoryGauge* gauge = nullptr;
  std::uint64_t refusals_at_start = 0;

  Run(fz_context* c, MemoryGauge* g) noexcept;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run();
  // Why the run was cut short, also when the interpreter swallowed the stop or ran out of
  // memory; none when it was not.
  Stop outcome() const noexcept;
};

// Stops the run (records why, raises the cookie's abort, throws MuPDF's abort).
[[noreturn]] void stop_run(fz_context* ctx, Run* run, Stop why);
// Counts work and looks at the clock and the stack; stops the run past a limit.
void check_run(fz_context* ctx, Run* run, std::uint64_t operators, std::uint64_t device_calls);

// A device that bounds what reaches `target` (which may be null) and feeds the run's recorder
// and text tap. The caller closes and drops it before the target.
fz_device* new_guard_device(fz_context* ctx, Run* run, fz_device* target);
// The run processor with our counting and limits on every operator.
pdf_processor* new_guarded_processor(fz_context* ctx, Run* run, fz_device* dev, fz_matrix ctm,
                                     fz_default_colorspaces* default_cs);
// Charges a content stream (or an array of them) to the run's decoded-byte limit.
void charge_content(fz_context* ctx, Run* run, pdf_obj* contents);

// ---- documents and pages ----

// A document read through the caller's block reader.
struct BlockSource {
  FPDF_FILEACCESS* access = nullptr;
  std::uint64_t position = 0;  // of the next block to read
  bool failed = false;         // the reader refused a block
  unsigned char buffer[64 * 1024];
};

struct Document {
  MemoryGauge* gauge = nullptr;  // owned; the interpreter allocates through it
  fz_context* ctx = nullptr;
  pdf_document* doc = nullptr;
  BlockSource* source = nullptr;
  int page_count = 0;
  int pages_open = 0;
  int forms_open = 0;
  bool closed = false;  // closed by its owner; freed once its last page is closed
};

struct Page;

struct PageObject {
  int type = FPDF_PAGEOBJ_UNKNOWN;
  Page* page = nullptr;
  PageObject* parent = nullptr;  // the form that holds it
  fz_matrix world =
      fz_identity;          // image: unit square (PDF's way up) to page space; form: its space to page space
  bool world_known = true;  // a form's matrix is known once its bounding clip is drawn
  fz_rect box = fz_empty_rect;  // text, path, shading: page space; form: its own space
  fz_image* image = nullptr;    // kept
  bool image_mask = false;
  float mask_rgb[3] = {0, 0, 0};
  std::vector<PageObject*> children;
};

struct Page {
  Document* document = nullptr;
  pdf_page* page = nullptr;
  fz_display_list* list = nullptr;  // the page's content, in page space
  fz_rect box{};                    // the page box in page space
  int rotation = 0;                 // quarter turns clockwise
  float width = 0, height = 0;      // as displayed
  std::vector<std::unique_ptr<PageObject>> objects;
  std::vector<PageObject*> top;
};

// Collects the page's objects while its content is interpreted.
struct Recorder {
  Page* page = nullptr;
  std::vector<PageObject*> forms;      // open forms, innermost last
  PageObject* pending_form = nullptr;  // a form whose bounding clip is still to come
  int mask_depth = 0;                  // soft mask content is not part of the page's objects
};

// The glyphs that reach the text device, in the order it takes them.
struct TapGlyph {
  int ucs = 0;
  int gid = 0;
  fz_matrix trm{};  // glyph space to the device's space
};
struct TextTap {
  std::vector<TapGlyph> glyphs;
  fz_text* last = nullptr;  // kept: the text device skips a text object it was just given
};

// The page space to the displayed page in points (rotated, y down, origin at the top left).
fz_matrix display_matrix(const Page& page, int extra_rotation = 0);

// Opens from the block reader of `source`, else from the bytes. The document takes `ctx`,
// `gauge` and `source`, also when it fails: all three are freed then.
Document* open_document(fz_context* ctx, MemoryGauge* gauge, BlockSource* source, const void* data,
                        std::size_t size, const char* password, unsigned long* error);
void release_document(Document* document) noexcept;
Page* load_page(Document* document, int index) noexcept;
void close_page(Page* page) noexcept;
int form_type(Document* document) noexcept;
// The document information entry as UTF-16 code units, at most kMaxMetaUnits of them.
inline constexpr std::size_t kMaxMetaUnits = 64 * 1024;
std::u16string meta_text(Document* document, const char* tag) noexcept;

// ---- text ----

struct TextChar {
  unsigned int unicode = 0;
  bool generated = false;
  FS_RECTF box{};  // loose box, page space
  float angle = 0;
  double size = 0;
  FS_MATRIX matrix{1, 0, 0, 1, 0, 0};
  int font = -1;  // index into the page's fonts
};

struct TextFont {
  std::string name;
  int flags = 0;
  int weight = -1;
};

struct TextPage {
  std::vector<TextChar> chars;
  std::vector<TextFont> fonts;
};

TextPage* load_text_page(Page* page) noexcept;

// ---- bitmaps and drawing ----

struct Bitmap {
  int width = 0, height = 0, format = 0, stride = 0;
  unsigned char* pixels = nullptr;
  bool owned = false;
};
int bytes_per_pixel(int format) noexcept;
Bitmap* create_bitmap(int width, int height, int format, void* first_scan, int stride) noexcept;
void destroy_bitmap(Bitmap* bitmap) noexcept;
bool fill_rect(Bitmap* bitmap, int left, int top, int width, int height, unsigned long argb) noexcept;
// Draws the page content (and its annotations: non-widgets with `annotations`, widgets with
// `widgets`) through `ctm` (page space to pixels) onto the bitmap, within `clip`.
void render_page(Bitmap* bitmap, Page* page, fz_matrix ctm, fz_irect clip, bool content, bool annotations,
                 bool widgets, bool reverse_bytes) noexcept;
Bitmap* rendered_image(Page* page, PageObject* object) noexcept;
Bitmap* image_pixels(Document* document, PageObject* object) noexcept;

}  // namespace quilo::pdfium
