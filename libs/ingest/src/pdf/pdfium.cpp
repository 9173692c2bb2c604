#include "quilo/ingest/pdf/pdfium.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quilo/base/text.hpp"
#include "quilo/platform/dirs.hpp"
#include "quilo/platform/dynamic_library.hpp"
#include "quilo/platform/file.hpp"

namespace quilo::ingest {
namespace fs = std::filesystem;
using core::CoreError;

// ---- the engine ----

struct PdfiumEngine::Library {
  platform::DynamicLibrary handle;
};

PdfiumEngine::PdfiumEngine(std::unique_ptr<Library> library, PdfiumApi api)
    : library_(std::move(library)), api_(api) {}

// The engine lives as long as the process once it is installed; a binding that is dropped
// (in tests) unloads its library.
PdfiumEngine::~PdfiumEngine() = default;

std::mutex& PdfiumEngine::engine_lock() {
  static std::mutex lock;
  return lock;
}

namespace {

fs::path engine_file(const std::optional<fs::path>& folder) {
  if (folder) return *folder / kPdfiumFile;
  if (auto dir = platform::env_var(kPdfiumDirVariable); dir && !dir->empty())
    return fs::path(*dir) / kPdfiumFile;
  return fs::path(kPdfiumFile);
}

}  // namespace

std::expected<std::unique_ptr<PdfiumEngine>, std::string> bind_pdfium(const std::optional<fs::path>& folder) {
  const fs::path file = engine_file(folder);
  auto opened = platform::DynamicLibrary::open(file);
  if (!opened) return std::unexpected(opened.error());
  auto library = std::make_unique<PdfiumEngine::Library>(PdfiumEngine::Library{std::move(*opened)});
  PdfiumApi api;
  std::string missing;
#define QUILO_PDFIUM_BIND(name)                                                   \
  api.name = reinterpret_cast<decltype(api.name)>(library->handle.symbol(#name)); \
  if (api.name == nullptr && missing.empty()) missing = #name;
  QUILO_PDFIUM_FUNCTIONS(QUILO_PDFIUM_BIND)
#undef QUILO_PDFIUM_BIND
  if (!missing.empty()) return std::unexpected(file.string() + " has no function " + missing);
  return std::make_unique<PdfiumEngine>(std::move(library), api);
}

namespace {

struct EngineState {
  std::once_flag once;
  std::unique_ptr<PdfiumEngine> engine;
  std::string failure;
};

// Never destroyed: the engine is used until the process ends, by threads that may outlive
// static destruction.
EngineState& engine_state() {
  static auto* state = new EngineState();
  return *state;
}

std::string load_failure(std::string_view cause) {
  return "the PDF engine (PDFium) could not be loaded: " + std::string(cause) + "; reinstall Quilo";
}

// The one-time loader: binds the library, initialises it and installs it as the process's
// engine, or keeps the failure.
void load_pdfium(const std::optional<fs::path>& folder) {
  EngineState& state = engine_state();
  auto bound = bind_pdfium(folder);
  if (!bound) {
    state.failure = load_failure(bound.error());
    return;
  }
  (*bound)->call(&PdfiumApi::FPDF_InitLibrary);
  state.engine = std::move(*bound);
}

}  // namespace

core::Result<void> ensure_pdfium(const std::optional<fs::path>& folder) {
  EngineState& state = engine_state();
  std::call_once(state.once, [&] { load_pdfium(folder); });
  if (state.engine) return {};
  return std::unexpected(CoreError::invalid(state.failure));
}

const PdfiumEngine* pdfium_engine() {
  EngineState& state = engine_state();
  return state.engine.get();
}

// ---- documents ----

struct PdfiumDocument::Source {
  // A file read through the engine's block reader.
  std::optional<platform::File> file;
  FPDF_FILEACCESS access{};
  // Or the whole PDF in memory.
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  // The form-fill description the engine keeps a pointer to.
  FPDF_FORMFILLINFO form_info{};
};

namespace {

// The engine's block reader: `size` bytes at `position` of the file, all of them or failure.
int read_block(void* param, unsigned long position, unsigned char* buffer, unsigned long size) {
  auto* source = static_cast<PdfiumDocument::Source*>(param);
  if (!source->file || !source->file->seek(position)) return 0;
  unsigned long done = 0;
  while (done < size) {
    auto n = source->file->read(std::span<std::uint8_t>(buffer + done, size - done));
    if (!n || *n == 0) return 0;
    done += static_cast<unsigned long>(*n);
  }
  return 1;
}

std::string engine_error_text(unsigned long code) {
  switch (code) {
    case FPDF_ERR_FILE: return "the engine could not read the file";
    case FPDF_ERR_FORMAT: return "the engine found no valid PDF";
    case FPDF_ERR_PASSWORD: return "the PDF needs a password";
    case FPDF_ERR_SECURITY: return "the engine does not support the PDF's security handler";
    case FPDF_ERR_PAGE: return "the engine could not read a page";
    default: return "the engine failed for an unknown reason";
  }
}

}  // namespace

PdfiumDocument::PdfiumDocument(const PdfiumEngine& engine, FPDF_DOCUMENT document,
                               std::unique_ptr<Source> source)
    : engine_(&engine), document_(document), source_(std::move(source)) {
  // Form fields are drawn through a form-fill environment, kept only for documents with a form.
  source_->form_info.version = 1;
  FPDF_FORMHANDLE form =
      engine.call(&PdfiumApi::FPDFDOC_InitFormFillEnvironment, document_, &source_->form_info);
  if (form != nullptr && engine.call(&PdfiumApi::FPDF_GetFormType, document_) == FPDF_FORMTYPE_NONE) {
    engine.call(&PdfiumApi::FPDFDOC_ExitFormFillEnvironment, form);
    form = nullptr;
  }
  form_ = form;
}

PdfiumDocument::PdfiumDocument(PdfiumDocument&& other) noexcept
    : engine_(other.engine_),
      document_(std::exchange(other.document_, nullptr)),
      form_(std::exchange(other.form_, nullptr)),
      source_(std::move(other.source_)) {}

PdfiumDocument& PdfiumDocument::operator=(PdfiumDocument&& other) noexcept {
  if (this != &other) {
    close();
    engine_ = other.engine_;
    document_ = std::exchange(other.document_, nullptr);
    form_ = std::exchange(other.form_, nullptr);
    source_ = std::move(other.source_);
  }
  return *this;
}

PdfiumDocument::~PdfiumDocument() { close(); }

void PdfiumDocument::close() noexcept {
  if (form_ != nullptr)
    engine_->call(&PdfiumApi::FPDFDOC_ExitFormFillEnvironment, std::exchange(form_, nullptr));
  if (document_ != nullptr) engine_->call(&PdfiumApi::FPDF_CloseDocument, std::exchange(document_, nullptr));
  source_.reset();
}

int PdfiumDocument::page_count() const { return engine_->call(&PdfiumApi::FPDF_GetPageCount, document_); }

std::string PdfiumDocument::meta_text(const char* tag) const {
  const unsigned long needed = engine_->call(&PdfiumApi::FPDF_GetMetaText, document_, tag, nullptr, 0ul);
  // An entry longer than any title or keyword list is left out rather than read.
  if (needed <= 2 || needed > 256 * 1024) return {};
  std::vector<unsigned short> units(needed / 2);
  const unsigned long got =
      engine_->call(&PdfiumApi::FPDF_GetMetaText, document_, tag, static_cast<void*>(units.data()), needed);
  if (got != needed) return {};
  return std::string(text::trim_white_space(engine_text_to_utf8(units.data(), units.size())));
}

std::string engine_text_to_utf8(const unsigned short* units, std::size_t count) {
  std::string utf8;
  for (std::size_t i = 0; i < count; ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c == 0) continue;
    text::append_utf8(utf8, c);
  }
  return utf8;
}

std::expected<PdfiumPage, std::string> PdfiumDocument::load_page(std::int32_t index) const {
  const int count = page_count();
  if (index < 0 || index >= count)
    return std::unexpected("page index " + std::to_string(index) + " is outside the document's " +
                           std::to_string(std::max(count, 0)) + " pages");
  FPDF_PAGE page = engine_->call(&PdfiumApi::FPDF_LoadPage, document_, index);
  if (page == nullptr) return std::unexpected(std::string("the engine could not read the page"));
  return PdfiumPage(*engine_, page, form_);
}

core::Result<PdfiumDocument> open_pdfium_document(const fs::path& path) {
  const PdfiumEngine* engine = pdfium_engine();
  if (engine == nullptr) return std::unexpected(CoreError::invalid(load_failure("the engine is not loaded")));
  auto file = platform::File::open(path, platform::File::Mode::Read);
  if (!file)
    return std::unexpected(CoreError::invalid("the PDF could not be read: " + file.error().message()));
  auto source = std::make_unique<PdfiumDocument::Source>();
  auto info = file->info();
  source->file = std::move(*file);
  source->access.file_length = info ? static_cast<unsigned long>(info->size) : 0;
  source->access.get_block = read_block;
  source->access.param = source.get();
  unsigned long code = FPDF_ERR_SUCCESS;
  FPDF_DOCUMENT doc = engine->locked([&](const PdfiumApi& api) {
    FPDF_DOCUMENT d = api.FPDF_LoadCustomDocument(&source->access, nullptr);
    if (d == nullptr) code = api.FPDF_GetLastError();
    return d;
  });
  if (doc == nullptr) {
    if (code < 1 || code > 6) code = FPDF_ERR_UNKNOWN;
    switch (code) {
      case FPDF_ERR_FILE:
      case FPDF_ERR_FORMAT: return std::unexpected(CoreError::invalid("the file isn't a readable PDF"));
      case FPDF_ERR_PASSWORD: return std::unexpected(CoreError::invalid("the PDF is password-protected"));
      default:
        return std::unexpected(CoreError::invalid("the PDF could not be read: " + engine_error_text(code)));
    }
  }
  return PdfiumDocument(*engine, doc, std::move(source));
}

core::Result<PdfiumDocument> open_pdfium_bytes(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  const PdfiumEngine* engine = pdfium_engine();
  if (engine == nullptr) return std::unexpected(CoreError::invalid(load_failure("the engine is not loaded")));
  if (!bytes) bytes = std::make_shared<const std::vector<std::uint8_t>>();
  auto source = std::make_unique<PdfiumDocument::Source>();
  source->bytes = std::move(bytes);
  unsigned long code = FPDF_ERR_SUCCESS;
  FPDF_DOCUMENT doc = engine->locked([&](const PdfiumApi& api) {
    FPDF_DOCUMENT d = api.FPDF_LoadMemDocument64(source->bytes->data(), source->bytes->size(), nullptr);
    if (d == nullptr) code = api.FPDF_GetLastError();
    return d;
  });
  if (doc == nullptr) {
    if (source->bytes->empty())
      return std::unexpected(CoreError::invalid("the PDF could not be read: it is empty"));
    if (code < 1 || code > 6) code = FPDF_ERR_UNKNOWN;
    return std::unexpected(CoreError::invalid("the PDF could not be read: " + engine_error_text(code)));
  }
  return PdfiumDocument(*engine, doc, std::move(source));
}

// ---- pages ----

PdfiumPage::PdfiumPage(const PdfiumEngine& engine, FPDF_PAGE page, FPDF_FORMHANDLE form)
    : engine_(&engine), page_(page), form_(form) {}

PdfiumPage::PdfiumPage(PdfiumPage&& other) noexcept
    : engine_(other.engine_), page_(std::exchange(other.page_, nullptr)), form_(other.form_) {}

PdfiumPage& PdfiumPage::operator=(PdfiumPage&& other) noexcept {
  if (this != &other) {
    if (page_ != nullptr) engine_->call(&PdfiumApi::FPDF_ClosePage, page_);
    engine_ = other.engine_;
    page_ = std::exchange(other.page_, nullptr);
    form_ = other.form_;
  }
  return *this;
}

PdfiumPage::~PdfiumPage() {
  if (page_ != nullptr) engine_->call(&PdfiumApi::FPDF_ClosePage, page_);
}

float PdfiumPage::width() const { return engine_->call(&PdfiumApi::FPDF_GetPageWidthF, page_); }
float PdfiumPage::height() const { return engine_->call(&PdfiumApi::FPDF_GetPageHeightF, page_); }

core::Result<PdfiumPage> load_pdf_page(const PdfiumDocument& document, std::uint32_t index) {
  const std::uint64_t number = static_cast<std::uint64_t>(index) + 1;
  if (index > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    return std::unexpected(CoreError::invalid("page " + std::to_string(number)));
  auto page = document.load_page(static_cast<std::int32_t>(index));
  if (!page)
    return std::unexpected(
        CoreError::invalid("page " + std::to_string(number) + " can't be read: " + page.error()));
  return std::move(*page);
}

// ---- rendering ----

namespace {

// Rounds half away from zero and converts, saturating at the ends of the range, NaN to 0.
std::int32_t to_pixels(float v) {
  const float r = std::round(v);
  if (std::isnan(r)) return 0;
  if (r >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::string rendering_failure(std::string_view cause) {
  return "a PDF page could not be rendered: " + std::string(cause);
}

struct BitmapGuard {
  const PdfiumEngine& engine;
  FPDF_BITMAP bitmap;
  ~BitmapGuard() {
    if (bitmap != nullptr) engine.call(&PdfiumApi::FPDFBitmap_Destroy, bitmap);
  }
};

}  // namespace

RenderSize render_size(float w, float h, float scale) {
  // fmax and fmin pass over a NaN on either side.
  const float cap = std::sqrt(kPagePixelBudget / (std::fmax(w, 1.0f) * std::fmax(h, 1.0f)));
  const float s = std::fmin(scale, cap);
  return RenderSize{to_pixels(w * s), to_pixels(h * s), s};
}

std::expected<RgbaImage, std::string> image_from_bitmap(const PdfiumEngine& engine, FPDF_BITMAP bitmap) {
  const int format = engine.call(&PdfiumApi::FPDFBitmap_GetFormat, bitmap);
  const int width = engine.call(&PdfiumApi::FPDFBitmap_GetWidth, bitmap);
  const int height = engine.call(&PdfiumApi::FPDFBitmap_GetHeight, bitmap);
  const int stride = engine.call(&PdfiumApi::FPDFBitmap_GetStride, bitmap);
  const auto* buffer =
      static_cast<const std::uint8_t*>(engine.call(&PdfiumApi::FPDFBitmap_GetBuffer, bitmap));
  int bpp = 0;
  switch (format) {
    case FPDFBitmap_Gray: bpp = 1; break;
    case FPDFBitmap_BGR: bpp = 3; break;
    case FPDFBitmap_BGRx:
    case FPDFBitmap_BGRA: bpp = 4; break;
    default: return std::unexpected("the engine's bitmap has the unknown format " + std::to_string(format));
  }
  if (buffer == nullptr || width <= 0 || height <= 0 ||
      static_cast<std::int64_t>(stride) < static_cast<std::int64_t>(width) * bpp)
    return std::unexpected(std::string("the engine's bitmap has no pixels or an impossible size"));
  RgbaImage image = RgbaImage::blank(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* s = buffer + static_cast<std::ptrdiff_t>(y) * stride;
    std::uint8_t* d = image.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
    for (int x = 0; x < width; ++x, s += bpp, d += 4) {
      if (bpp == 1) {
        d[0] = d[1] = d[2] = s[0];
        d[3] = 255;
      } else {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = format == FPDFBitmap_BGRA ? s[3] : 255;
      }
    }
  }
  return image;
}

core::Result<RgbaImage> render_page_bitmap(const PdfiumPage& page, float scale) {
  const PdfiumEngine& engine = page.engine();
  const RenderSize size = render_size(page.width(), page.height(), scale);
  BitmapGuard bitmap{engine, engine.call(&PdfiumApi::FPDFBitmap_CreateEx, size.width, size.height,
                                         FPDFBitmap_BGRA, nullptr, 0)};
  if (bitmap.bitmap == nullptr)
    return std::unexpected(CoreError::invalid(rendering_failure("the engine could not make a bitmap of " +
                                                                std::to_string(size.width) + " × " +
                                                                std::to_string(size.height) + " pixels")));
  engine.call(&PdfiumApi::FPDFBitmap_FillRect, bitmap.bitmap, 0, 0, size.width, size.height, 0xFFFFFFFFul);
  const FS_MATRIX matrix{size.scale, 0, 0, size.scale, 0, 0};
  const FS_RECTF clip{0, 0, static_cast<float>(size.width), static_cast<float>(size.height)};
  constexpr int kFlags = FPDF_ANNOT | FPDF_REVERSE_BYTE_ORDER;
  engine.call(&PdfiumApi::FPDF_RenderPageBitmapWithMatrix, bitmap.bitmap, page.handle(), &matrix, &clip,
              kFlags);
  if (page.form() != nullptr)
    engine.call(&PdfiumApi::FPDF_FFLDraw, page.form(), bitmap.bitmap, page.handle(), 0, 0, size.width,
                size.height, 0, kFlags);
  const int format = engine.call(&PdfiumApi::FPDFBitmap_GetFormat, bitmap.bitmap);
  const int width = engine.call(&PdfiumApi::FPDFBitmap_GetWidth, bitmap.bitmap);
  const int height = engine.call(&PdfiumApi::FPDFBitmap_GetHeight, bitmap.bitmap);
  const int stride = engine.call(&PdfiumApi::FPDFBitmap_GetStride, bitmap.bitmap);
  const auto* buffer =
      static_cast<const std::uint8_t*>(engine.call(&PdfiumApi::FPDFBitmap_GetBuffer, bitmap.bitmap));
  if (format != FPDFBitmap_BGRA || width != size.width || height != size.height || buffer == nullptr ||
      static_cast<std::int64_t>(stride) < static_cast<std::int64_t>(width) * 4)
    return std::unexpected(
        CoreError::invalid(rendering_failure("the engine's bitmap is not the one asked for")));
  // The bytes are already in R, G, B, A order (the reverse byte order flag).
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  image.pixels.resize(row * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y)
    std::copy_n(buffer + static_cast<std::ptrdiff_t>(y) * stride, row,
                image.pixels.data() + static_cast<std::size_t>(y) * row);
  return image;
}

}  // namespace quilo::ingest
