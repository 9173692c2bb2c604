#pragma once
// Our layer over the MuPDF interpreter and renderer. This header names no MuPDF type:
// the rest of the program sees documents, pages, a drawing target that receives glyphs,
// drawings, form boxes and marked content, and a renderer into an RGBA buffer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::mupdf {

struct Rect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Row-vector affine matrix: (x, y) maps to (a·x + c·y + e, b·x + d·y + f).
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// Applies m first, then n.
Matrix concat(const Matrix& m, const Matrix& n);

struct ObjRef {
  std::uint32_t num = 0;
  std::uint16_t gen = 0;
  friend bool operator==(const ObjRef&, const ObjRef&) = default;
};

struct PageInfo {
  Rect media;                 // PDF points
  Rect crop;                  // PDF points (the media box when absent)
  float user_unit = 1;        // points per unit
  std::uint8_t rotation = 0;  // quarter turns 0 to 3
  Rect render_box;            // crop box clipped to the media box, PDF points
  Matrix page_transform;      // PDF space to page space (top-left origin, y down, rotated, user unit)
};

enum class DrawMode : std::uint8_t { fill, stroke, fill_stroke, clip, invisible };

struct GlyphInfo {
  bool type3 = false;
  bool vertical = false;
  std::string_view text;     // UTF-8; empty when the font gives no Unicode for the code
  int code = 0;              // glyph id as the font reports it (for debugging)
  double advance = 0;        // along the writing direction, 1000 units to the em
  double outline_width = 0;  // width of the glyph outline's box, same units
  Matrix transform;          // user space to page space
  Matrix glyph_transform;    // glyph space (1000 units to the em) to user space
  DrawMode mode = DrawMode::fill;
};

struct MarkedProperties {
  std::optional<std::int64_t> mcid;
  std::optional<std::string> actual_text;  // decoded to UTF-8
};

// Receives what the interpreter draws. Called on the drawing thread, in content order.
class DrawTarget {
 public:
  virtual ~DrawTarget() = default;
  virtual void glyph(const GlyphInfo& glyph) noexcept = 0;
  // A path or image: the axis box of its finite points in page space, and the transform
  // it was drawn with.
  virtual void drawing(const Rect& box, const Matrix& ctm, bool image) noexcept = 0;
  virtual void begin_form(const Rect& bbox) noexcept = 0;  // page space
  virtual void end_form() noexcept = 0;
  virtual void begin_marked(std::string_view tag, const MarkedProperties& props) noexcept = 0;
  virtual void end_marked() noexcept = 0;
  // True once the target could not keep what it was given (it ran out of memory); drawing
  // then stops and fails.
  virtual bool failed() const noexcept { return false; }
};

// A request for a font that the PDF does not embed.
struct FontRequest {
  enum class Collection : std::uint8_t {
    none,
    japanese,
    simplified_chinese,
    traditional_chinese,
    korean,
    other
  };
  bool standard = false;
  std::optional<std::string> name;
  Collection collection = Collection::none;
  std::uint32_t weight = 400;
  bool bold = false;
};

struct FontAnswer {
  std::shared_ptr<const std::vector<std::uint8_t>> data;  // whole font file, kept alive by the caller's cache
  std::uint32_t index = 0;
};

// Returns no answer to let the interpreter use its own built-in fonts.
using FontSource = std::function<std::optional<FontAnswer>(const FontRequest&)>;

// Warning kinds: 0 note, 1 minor, 2 damaged content, 3 font, 4 image, 5 annotation.
using WarningFn = std::function<void(std::uint8_t kind)>;
std::uint8_t classify_warning(std::string_view message);

// Bounds on the work of drawing one page, content, forms and annotation appearances
// together. Passing one of the first three stops the drawing and fails it; 0 leaves a bound
// off. Interpreter errors past `errors` leave the rest of the page out as damaged content.
struct DrawLimits {
  std::uint64_t glyphs = 1000000;                        // glyphs drawn (text bytes shown: twice that)
  std::uint64_t operators = 20000000;                    // content operators run
  std::uint64_t decoded_bytes = std::uint64_t{1} << 28;  // content bytes decoded, per use of a form
  std::uint64_t errors = 100000;                         // interpreter errors
};

// Why a drawing was stopped before its end.
enum class Stop : std::uint8_t { none, cancelled, glyphs, operators, decoded_bytes, memory, target };

struct DrawOptions {
  bool annotations = true;
  bool widgets_only = false;
  std::vector<std::pair<ObjRef, bool>> visibility_overrides;
  std::vector<std::pair<ObjRef, ObjRef>> appearance_overrides;
  std::shared_ptr<const FontSource> fonts;
  WarningFn warn;
  DrawLimits limits;
  // Set, from any thread, to stop the drawing: the job's time limit has passed or its result
  // is no longer wanted.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

struct RenderRequest {
  std::uint32_t width = 0, height = 0;  // output pixels
  float scale = 1;                      // pixels per page unit
  float offset_x = 0, offset_y = 0;     // output origin within the scaled page
  float background[4] = {1, 1, 1, 1};   // RGBA 0 to 1
};

struct Error {
  std::string message;
  Stop stop = Stop::none;  // set when a limit, the target or a cancel stopped the drawing
  const std::string& text() const { return message; }
};

struct OpenOptions {
  // The interpreter's memory for this document (objects, fonts, caches and the state of the
  // page being drawn), every page job on it together.
  std::size_t memory_limit = std::size_t{1536} << 20;
};

class Document {
 public:
  // Parses a PDF held in memory; the bytes are kept alive by the document.
  [[nodiscard]] static std::expected<std::shared_ptr<Document>, Error> open(
      std::shared_ptr<const std::vector<std::uint8_t>> bytes, OpenOptions options = {});
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  std::size_t page_count() const;
  [[nodiscard]] std::expected<PageInfo, Error> page_info(std::size_t index) const;
  // Draws the page content, then the annotation appearances, into the target, within the
  // options' limits.
  [[nodiscard]] std::expected<void, Error> draw_page(std::size_t index, DrawTarget& target,
                                                     const DrawOptions& options) const;
  // Renders into rgba (width × height × 4 bytes, rows top to bottom).
  [[nodiscard]] std::expected<void, Error> render_page(std::size_t index, const RenderRequest& request,
                                                       std::span<std::uint8_t> rgba,
                                                       const DrawOptions& options) const;

  struct Impl;

 private:
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quilo::mupdf
