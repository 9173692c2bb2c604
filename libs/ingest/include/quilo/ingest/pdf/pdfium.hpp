#pragma once
// The PDF engine layer: the engine library (libpdfium.so, loaded at run time and bound once
// per process), documents opened from a file or from bytes, pages loaded by index, and pages
// rendered into RGBA images within a pixel budget. Every call into the engine takes one
// process-wide lock, so calls from different threads never overlap; a document and its pages
// are used by one thread at a time.
//
//   QUILO_TRY_VOID(ensure_pdfium(state.pdfium_dir));
//   auto doc = QUILO_TRY(open_pdfium_document(path));
//   auto page = QUILO_TRY(load_pdf_page(doc, 0));
//   int chars = page.engine().call(&PdfiumApi::FPDFText_CountChars, text_page);
//   auto image = QUILO_TRY(render_page_bitmap(page, 2.0f));

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quilo/core/error.hpp"
#include "quilo/ingest/pdf/image.hpp"
#include "quilo/pdfium/engine.h"

namespace quilo::ingest {

// The engine library's file name, looked up in the engine folder.
inline constexpr const char* kPdfiumFile = "libpdfium.so";
// The environment variable naming the engine folder when the caller names none.
inline constexpr const char* kPdfiumDirVariable = "QUILO_PDFIUM_DIR";
// Pixels of one rendered page at most (48,000,000 bytes of RGBA), give or take the rounding of
// each side.
inline constexpr float kPagePixelBudget = 12'000'000.0f;

// The engine's functions, each resolved by name when the library is bound.
struct PdfiumApi {
#define QUILO_PDFIUM_MEMBER(name) decltype(&::name) name = nullptr;
  QUILO_PDFIUM_FUNCTIONS(QUILO_PDFIUM_MEMBER)
#undef QUILO_PDFIUM_MEMBER
};

// A bound engine library. `call` runs one engine function under the process-wide engine lock.
class PdfiumEngine {
 public:
  struct Library;
  PdfiumEngine(std::unique_ptr<Library> library, PdfiumApi api);
  ~PdfiumEngine();
  PdfiumEngine(const PdfiumEngine&) = delete;
  PdfiumEngine& operator=(const PdfiumEngine&) = delete;

  template <class R, class... P, class... A>
  R call(R (*PdfiumApi::*fn)(P...), A&&... args) const {
    std::lock_guard lock(engine_lock());
    return (api_.*fn)(std::forward<A>(args)...);
  }
  // Runs `fn` with the functions under the engine lock, for calls that belong together (a
  // load and the error it left).
  template <class F>
  auto locked(F&& fn) const {
    std::lock_guard lock(engine_lock());
    return std::forward<F>(fn)(api_);
  }
  const PdfiumApi& api() const { return api_; }

  // The one lock of every engine call in the process, whichever engine makes it.
  static std::mutex& engine_lock();

 private:
  std::unique_ptr<Library> library_;
  PdfiumApi api_;
};

// Binds the engine library without touching the process's engine: from `folder` when given,
// else from the folder in QUILO_PDFIUM_DIR, else by the bare file name through the system's
// library search. A library that lacks any of the functions is refused and unloaded. On
// failure, the cause (the system's sentence, or the missing function).
[[nodiscard]] std::expected<std::unique_ptr<PdfiumEngine>, std::string> bind_pdfium(
    const std::optional<std::filesystem::path>& folder);

// Makes sure the process's engine is loaded. The first call binds the library with `folder`
// and initialises it; later calls ignore `folder` and return that outcome, which never changes
// in the process: Invalid "the PDF engine (PDFium) could not be loaded: {cause}; reinstall
// Quilo" after a failure.
[[nodiscard]] core::Result<void> ensure_pdfium(const std::optional<std::filesystem::path>& folder);

// The process's engine once ensure_pdfium has succeeded; null before or after a failure.
const PdfiumEngine* pdfium_engine();

class PdfiumPage;

// An open engine document. It owns what the engine reads from (the open file, or the bytes)
// and, for a document with a form, its form-fill handle. Pages must be released before it.
class PdfiumDocument {
 public:
  struct Source;
  PdfiumDocument(const PdfiumEngine& engine, FPDF_DOCUMENT document, std::unique_ptr<Source> source);
  PdfiumDocument(PdfiumDocument&& other) noexcept;
  PdfiumDocument& operator=(PdfiumDocument&& other) noexcept;
  PdfiumDocument(const PdfiumDocument&) = delete;
  PdfiumDocument& operator=(const PdfiumDocument&) = delete;
  // Exits the form-fill environment, closes the document, then releases the file or bytes.
  ~PdfiumDocument();

  const PdfiumEngine& engine() const { return *engine_; }
  FPDF_DOCUMENT handle() const { return document_; }
  FPDF_FORMHANDLE form() const { return form_; }
  // FPDF_GetPageCount.
  int page_count() const;
  // FPDF_GetMetaText: the document information entry ("Title", "Subject"...), trimmed of
  // white space; empty when absent.
  [[nodiscard]] std::string meta_text(const char* tag) const;
  // The page at a zero-based index. Fails, with the layer's sentence, for an index outside the
  // document or a page the engine refuses (also one past the engine's bounds).
  [[nodiscard]] std::expected<PdfiumPage, std::string> load_page(std::int32_t index) const;

 private:
  void close() noexcept;
  const PdfiumEngine* engine_ = nullptr;
  FPDF_DOCUMENT document_ = nullptr;
  FPDF_FORMHANDLE form_ = nullptr;
  std::unique_ptr<Source> source_;
};

// One loaded page; valid while its document is open. Closed when released.
class PdfiumPage {
 public:
  PdfiumPage(const PdfiumEngine& engine, FPDF_PAGE page, FPDF_FORMHANDLE form);
  PdfiumPage(PdfiumPage&& other) noexcept;
  PdfiumPage& operator=(PdfiumPage&& other) noexcept;
  PdfiumPage(const PdfiumPage&) = delete;
  PdfiumPage& operator=(const PdfiumPage&) = delete;
  ~PdfiumPage();

  const PdfiumEngine& engine() const { return *engine_; }
  FPDF_PAGE handle() const { return page_; }
  FPDF_FORMHANDLE form() const { return form_; }
  // The page box in points, as displayed.
  float width() const;
  float height() const;

 private:
  const PdfiumEngine* engine_ = nullptr;
  FPDF_PAGE page_ = nullptr;
  FPDF_FORMHANDLE form_ = nullptr;
};

// Opens a PDF file; the engine reads it block by block and the file stays open with the
// document. Invalid: "the PDF could not be read: {cause}" (also for a file that cannot be
// opened), "the file isn't a readable PDF", "the PDF is password-protected". The engine must
// be loaded (ensure_pdfium).
[[nodiscard]] core::Result<PdfiumDocument> open_pdfium_document(const std::filesystem::path& path);
// Opens a PDF held in memory; the document keeps the bytes. Invalid "the PDF could not be
// read: {cause}" for every engine error.
[[nodiscard]] core::Result<PdfiumDocument> open_pdfium_bytes(
    std::shared_ptr<const std::vector<std::uint8_t>> bytes);

// The page loader of the intake steps: Invalid "page {n}" for an index above 2,147,483,647,
// Invalid "page {n} can't be read: {cause}" when the page cannot be loaded (n = index + 1).
[[nodiscard]] core::Result<PdfiumPage> load_pdf_page(const PdfiumDocument& document, std::uint32_t index);

// The size of a page rendered at `scale` pixels per point: the scale cut so that the image
// keeps within the pixel budget (a NaN scale renders at the cut), each side rounded.
struct RenderSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  float scale = 0;
};
RenderSize render_size(float width_points, float height_points, float scale);

// Renders the page (annotations and form fields drawn) at `scale`, reduced to the pixel
// budget, on opaque white. Invalid "a PDF page could not be rendered: {cause}".
[[nodiscard]] core::Result<RgbaImage> render_page_bitmap(const PdfiumPage& page, float scale);

// An engine bitmap (any of its formats) as an RGBA image; the failure is a sentence.
[[nodiscard]] std::expected<RgbaImage, std::string> image_from_bitmap(const PdfiumEngine& engine,
                                                                      FPDF_BITMAP bitmap);

// The engine's UTF-16 text as UTF-8: unpaired surrogates become U+FFFD, NULs are left out.
[[nodiscard]] std::string engine_text_to_utf8(const unsigned short* units, std::size_t count);

}  // namespace quilo::ingest
