// The converting and extracting steps of Office sources, and the file tests they decide by.
#include "quilo/ingest/pdf/office_steps.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <array>

#include "quilo/base/error.hpp"
#include "quilo/base/text.hpp"
#include "quilo/core/sqlite.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/media/office_text.hpp"
#include "quilo/ingest/pdf/pdfium.hpp"
#include "quilo/log/log.hpp"
#include "quilo/platform/file.hpp"

namespace quilo::ingest {
namespace fs = std::filesystem;
using core::CoreError;

namespace {

constexpr std::string_view kLogTarget = "quilo_ingest::office";

// Office files larger than this are not read into memory for conversion.
constexpr std::uint64_t kMaxOfficeFile = 1ull << 30;
// The package parts read to tell its format are small; anything larger is not looked at.
constexpr zip_uint64_t kMaxProbePart = 4u << 20;

std::string lower_extension(const fs::path& path) {
  std::string e = path.extension().string();
  if (!e.empty() && e.front() == '.') e.erase(0, 1);
  std::transform(e.begin(), e.end(), e.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return e;
}

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

[[nodiscard]] core::Result<std::string> read_whole(const fs::path& path) {
  auto bytes = platform::read_regular_file(path, kMaxOfficeFile);
  if (!bytes) return std::unexpected(CoreError::from_io(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// What a ZIP package says of itself: its mimetype entry, whether it has parts under ppt/ or
// word/, and whether its content types name a slide show.
struct PackageFacts {
  std::string mimetype;
  bool presentation = false;
  bool word = false;
  bool slideshow = false;
};

[[nodiscard]] std::optional<std::string> read_part(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE) ||
      stat.size > kMaxProbePart)
    return std::nullopt;
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (!file) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t got = zip_fread(file, bytes.data(), stat.size);
  zip_fclose(file);
  if (got < 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(got));
  return bytes;
}

[[nodiscard]] std::optional<PackageFacts> package_facts(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return std::nullopt;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return std::nullopt;
  }
  PackageFacts facts;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw) continue;
    const std::string_view name = raw;
    if (name == "mimetype") {
      if (auto part = read_part(archive, static_cast<zip_uint64_t>(i))) facts.mimetype = *part;
    } else if (name == "[Content_Types].xml") {
      if (auto part = read_part(archive, static_cast<zip_uint64_t>(i)))
        facts.slideshow = part->find("presentationml.slideshow.main") != std::string::npos;
    }
    if (name.starts_with("ppt/")) facts.presentation = true;
    if (name.starts_with("word/")) facts.word = true;
  }
  zip_discard(archive);
  return facts;
}

}  // namespace

bool looks_like_pdf(const fs::path& path) {
  auto file = platform::File::open(path, platform::File::Mode::Read);
  if (!file) return false;
  std::array<std::uint8_t, 1024> head{};
  std::size_t filled = 0;
  while (filled < head.size()) {
    auto got = file->read(std::span(head).subspan(filled));
    if (!got) return false;
    if (*got == 0) break;
    filled += *got;
  }
  const std::string_view text(reinterpret_cast<const char*>(head.data()), filled);
  return text.find("%PDF-") != std::string_view::npos;
}

[[nodiscard]] std::optional<std::string> sniff_office_extension(std::string_view bytes,
                                                                std::optional<std::string_view> kind) {
  if (bytes.size() < 4) return std::nullopt;
  const bool slides = kind == std::optional<std::string_view>("slides");
  if (bytes.starts_with("{\\rtf")) return "rtf";
  if (bytes.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) {
    if (bytes.find(utf16le("PowerPoint Document")) != std::string_view::npos) return "ppt";
    if (bytes.find(utf16le("WordDocument")) != std::string_view::npos) return "doc";
    return slides ? "ppt" : "doc";
  }
  if (bytes.starts_with(std::string_view("PK\x03\x04", 4))) {
    const std::optional<PackageFacts> facts = package_facts(bytes);
    if (!facts) return slides ? "pptx" : "docx";
    if (facts->mimetype == "application/vnd.oasis.opendocument.text") return "odt";
    if (facts->mimetype == "application/vnd.oasis.opendocument.presentation") return "odp";
    if (facts->presentation) return facts->slideshow ? "ppsx" : "pptx";
    if (facts->word) return "docx";
    return slides ? "pptx" : "docx";
  }
  return std::nullopt;
}

[[nodiscard]] std::optional<OfficeSibling> find_office_sibling(const fs::path& pdf) {
  const fs::path folder = pdf.parent_path();
  if (folder.empty() || pdf.filename().empty()) return std::nullopt;
  const std::string stem = pdf.stem().string();
  for (const char* e : {"pptx", "ppt", "pps", "ppsx", "odp", "docx", "doc", "odt", "rtf"}) {
    fs::path candidate = folder / fmt::format("{}.{}", stem, e);
    if (is_plain_file(candidate)) return OfficeSibling{std::move(candidate), e};
  }
  return std::nullopt;
}

core::Result<void> write_file_via_part(const fs::path& folder, std::string_view name,
                                       std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(CoreError::from_io(ec));
  const fs::path part = folder / fmt::format(".{}.part", name);
  auto file = platform::File::open(part, platform::File::Mode::CreateOrTruncate);
  if (!file) return std::unexpected(CoreError::from_io(file.error()));
  if (auto w = file->write_all(bytes); !w) return std::unexpected(CoreError::from_io(w.error()));
  if (auto c = file->close(); !c) return std::unexpected(CoreError::from_io(c.error()));
  fs::rename(part, folder / std::string(name), ec);
  if (ec) return std::unexpected(CoreError::from_io(ec));
  return {};
}

core::Result<void> PdfStep::run(const StepContext& ctx) const {
  const std::string& id = ctx.source.id;
  const std::optional<fs::path> file = QUILO_TRY(core::source_file_path(ctx.db, id));
  if (!file) return std::unexpected(CoreError::not_found(fmt::format("file for source {}", id)));

  const std::optional<std::string> hash =
      QUILO_TRY(ctx.db.read([&](core::Conn& c) {
        return c.query_value<std::optional<std::string>>("SELECT pdf_hash FROM sources WHERE id = ?1", id);
      })).value_or(std::nullopt);
  if (hash && !hash->empty() && !looks_like_pdf(*file))
    return std::unexpected(CoreError::not_found("its PDF, made on another device, is still syncing"));

  const std::string extension = lower_extension(*file);
  if (media::office_kind(extension) != media::OfficeKind::Other) return convert(ctx, *file, extension);

  if (looks_like_pdf(*file)) return {};
  if (is_plain_file(*file)) {
    const std::string bytes = QUILO_TRY(read_whole(*file));
    const std::optional<std::string> sniffed = sniff_office_extension(bytes, ctx.source.kind);
    if (!sniffed) return {};
    const fs::path folder = file->parent_path();
    if (folder.empty()) return std::unexpected(CoreError::not_found(fmt::format("folder of source {}", id)));
    const std::string name = fmt::format("{}.{}", file->stem().string(), *sniffed);
    std::error_code ec;
    if (!fs::exists(folder / name, ec))
      QUILO_TRY_VOID(write_file_via_part(
          folder, name, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    QLOG_INFO("an Office source's file isn't a PDF yet; converting it (.{})", *sniffed);
    return convert(ctx, folder / name, *sniffed);
  }
  if (auto sibling = find_office_sibling(*file)) return convert(ctx, sibling->path, sibling->extension);
  return {};
}

core::Result<void> PdfStep::convert(const StepContext& ctx, const fs::path& file,
                                    const std::string& extension) const {
  const std::string bytes = QUILO_TRY(read_whole(file));
  // A conversion that renders pages of its own needs the engine; whether it loads is told
  // where the PDF is read.
  (void)ensure_pdfium(pdfium_dir_);
  std::expected<std::string, media::ConversionFailure> pdf =
      converter_
          ? media::convert_office_to_pdf(*converter_, extension, bytes, [&] { return ctx.cancelled(); })
          : std::unexpected(media::ConversionFailure{});
  if (pdf) return media::store_converted_pdf(ctx.db, ctx.source, file, *pdf);
  if (pdf.error().cancelled) return {};
  QLOG_INFO("no PDF for an Office source ({}); falling back", pdf.error().display());
  return media::read_office_text(ctx.db, ctx.source, extension, bytes);
}

core::Result<void> OfficeStep::run(const StepContext& ctx) const {
  const std::optional<fs::path> file = QUILO_TRY(core::source_file_path(ctx.db, ctx.source.id));
  if (!file) return std::unexpected(CoreError::not_found(fmt::format("file for source {}", ctx.source.id)));
  const bool office_stands_in =
      is_plain_file(*file) ? !looks_like_pdf(*file) : find_office_sibling(*file).has_value();
  if (lower_extension(*file) == "pdf" && !office_stands_in && pdf_reading_) return pdf_reading_->run(ctx);
  return {};
}

}  // namespace quilo::ingest
