// Figure pictures and their files: the figures folder, the blank test, the WebP encoder and
// the writer that never leaves a half-written file under a final name; and the replacement of
// one stored figure's file with its row.
#include <fmt/format.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/text.hpp"
#include "quilo/core/sqlite.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/pdf/figures.hpp"
#include "quilo/platform/file.hpp"

namespace quilo::ingest {
namespace fs = std::filesystem;
using core::CoreError;

namespace {

// Whether every component of a relative path is an ordinary name (no root, ".", ".." or
// empty part), so that joining it to a folder stays inside that folder.
bool plain_relative(const fs::path& p) {
  if (p.empty() || p.has_root_path()) return false;
  for (const fs::path& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == "." || s == "..") return false;
  }
  return true;
}

std::string_view webp_error_name(WebPEncodingError e) {
  switch (e) {
    case VP8_ENC_OK: return "VP8_ENC_OK";
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return "VP8_ENC_ERROR_OUT_OF_MEMORY";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY";
    case VP8_ENC_ERROR_NULL_PARAMETER: return "VP8_ENC_ERROR_NULL_PARAMETER";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "VP8_ENC_ERROR_INVALID_CONFIGURATION";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "VP8_ENC_ERROR_BAD_DIMENSION";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "VP8_ENC_ERROR_PARTITION0_OVERFLOW";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "VP8_ENC_ERROR_PARTITION_OVERFLOW";
    case VP8_ENC_ERROR_BAD_WRITE: return "VP8_ENC_ERROR_BAD_WRITE";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "VP8_ENC_ERROR_FILE_TOO_BIG";
    case VP8_ENC_ERROR_USER_ABORT: return "VP8_ENC_ERROR_USER_ABORT";
    case VP8_ENC_ERROR_LAST: return "VP8_ENC_ERROR_LAST";
  }
  return "VP8_ENC_ERROR_LAST";
}

CoreError encode_failure(WebPEncodingError e) {
  return CoreError::invalid(fmt::format("a figure could not be encoded: {}", webp_error_name(e)));
}

std::uint32_t rounded_side(double v) {
  return static_cast<std::uint32_t>(std::clamp(std::round(v), 1.0, 4294967295.0));
}

// Writes `bytes` to `folder`/`name` through ".{name}.part" and a rename, so that a reader
// never sees part of the file under its name.
[[nodiscard]] core::Result<void> write_via_part(const fs::path& folder, std::string_view name,
                                                std::span<const std::uint8_t> bytes) {
  const fs::path part = folder / fmt::format(".{}.part", name);
  auto file = platform::File::open(part, platform::File::Mode::CreateOrTruncate);
  if (!file) return std::unexpected(CoreError::from_io(file.error()));
  if (auto w = file->write_all(bytes); !w) return std::unexpected(CoreError::from_io(w.error()));
  if (auto c = file->close(); !c) return std::unexpected(CoreError::from_io(c.error()));
  std::error_code ec;
  fs::rename(part, folder / std::string(name), ec);
  if (ec) return std::unexpected(CoreError::from_io(ec));
  return {};
}

std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}
std::uint32_t le24(std::span<const std::uint8_t> b, std::size_t at) {
  return le16(b, at) | static_cast<std::uint32_t>(b[at + 2]) << 16;
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return le24(b, at) | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

core::Result<FiguresDir> prepare_figures_dir(const core::Db& db, std::string_view source_id) {
  const std::optional<fs::path> file = QUILO_TRY(core::source_file_path(db, source_id));
  if (!file) return std::unexpected(CoreError::not_found(fmt::format("file for source {}", source_id)));
  const fs::path folder = file->parent_path();
  if (folder.empty())
    return std::unexpected(CoreError::not_found(fmt::format("folder of source {}", source_id)));

  const fs::path library = db.dir().lexically_normal();
  const fs::path below = folder.lexically_normal().lexically_relative(library);
  std::string relative;
  if (!below.empty() && (below == "." || plain_relative(below))) {
    for (const fs::path& part : below) {
      if (part == ".") continue;
      relative += text::to_valid_utf8(part.string());
      relative += '/';
    }
    relative += "figures";
  } else {
    relative = fmt::format("sources/{}/figures", source_id);
  }
  // Whatever the row and the id hold, the folder emptied below must lie inside the library.
  if (!plain_relative(fs::path(relative)) || !base::is_within(db.dir(), db.dir() / fs::path(relative)))
    return std::unexpected(
        CoreError::invalid(fmt::format("the figures folder of source {} leaves the library", source_id)));
  fs::path absolute = db.dir() / fs::path(relative);

  std::error_code ec;
  if (fs::symlink_status(absolute, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(absolute, ec);
    if (ec) return std::unexpected(CoreError::from_io(ec));
  }
  return FiguresDir{std::move(absolute), std::move(relative)};
}

bool is_blank_image(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 4)
    return true;
  const double scale = std::min(128.0 / image.width, 128.0 / image.height);
  const std::uint32_t tw = std::min<std::uint32_t>(rounded_side(image.width * scale), 128);
  const std::uint32_t th = std::min<std::uint32_t>(rounded_side(image.height * scale), 128);
  const RgbaImage thumb = resize_area(image, tw, th);

  const std::uint8_t* reference = nullptr;
  bool uniform = true;
  for (std::size_t i = 0; i < thumb.pixels.size() && uniform; i += 4) {
    const std::uint8_t* p = thumb.pixels.data() + i;
    if (p[3] <= 32) continue;
    if (!reference) {
      reference = p;
      continue;
    }
    for (int c = 0; c < 3; ++c)
      if (std::abs(static_cast<int>(p[c]) - static_cast<int>(reference[c])) > 10) uniform = false;
  }
  if (uniform) return true;
  if (tw < 2 || th < 2) return true;

  std::array<std::uint32_t, 16> bands{};
  for (std::size_t i = 0; i < thumb.pixels.size(); i += 4) {
    const std::uint8_t* p = thumb.pixels.data() + i;
    const std::uint32_t l = (299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u;
    const std::uint32_t a = p[3];
    const std::uint32_t c = l * a + (255u - a) * 255u;
    ++bands[std::min<std::uint32_t>(c / 4080u, 15u)];
  }
  const std::uint32_t largest = *std::max_element(bands.begin(), bands.end());
  return static_cast<float>(largest) / static_cast<float>(tw * th) >= 0.98f;
}

core::Result<std::vector<std::uint8_t>> encode_webp(const RgbaImage& source, float quality) {
  const RgbaImage* image = &source;
  RgbaImage scaled;
  const ImageSize fitted = fit_within(source.width, source.height, kMaxFigureSide);
  if (fitted.width != source.width || fitted.height != source.height) {
    scaled = resize_area(source, fitted.width, fitted.height);
    image = &scaled;
  }
  const std::size_t count = static_cast<std::size_t>(image->width) * image->height;
  if (image->pixels.size() < count * 4) return std::unexpected(encode_failure(VP8_ENC_ERROR_BAD_DIMENSION));
  bool translucent = false;
  for (std::size_t i = 0; i < count && !translucent; ++i) translucent = image->pixels[i * 4 + 3] < 255;

  WebPConfig config;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 75.0f))
    return std::unexpected(encode_failure(VP8_ENC_ERROR_INVALID_CONFIGURATION));
  config.quality = quality;
  config.lossless = 0;
  config.alpha_compression = 1;

  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return std::unexpected(encode_failure(VP8_ENC_ERROR_INVALID_CONFIGURATION));
  // Sizes past the format's limit are refused by the encoder itself, with its own code.
  picture.width = static_cast<int>(std::min<std::uint32_t>(image->width, 1u << 30));
  picture.height = static_cast<int>(std::min<std::uint32_t>(image->height, 1u << 30));
  picture.use_argb = 0;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  struct Cleanup {
    WebPPicture* picture;
    WebPMemoryWriter* writer;
    ~Cleanup() {
      WebPPictureFree(picture);
      WebPMemoryWriterClear(writer);
    }
  } cleanup{&picture, &writer};

  int imported = 0;
  if (translucent) {
    imported = WebPPictureImportRGBA(&picture, image->pixels.data(), static_cast<int>(image->width) * 4);
  } else {
    std::vector<std::uint8_t> rgb(count * 3);
    for (std::size_t i = 0; i < count; ++i) std::copy_n(image->pixels.data() + i * 4, 3, rgb.data() + i * 3);
    imported = WebPPictureImportRGB(&picture, rgb.data(), static_cast<int>(image->width) * 3);
  }
  if (!imported) {
    const WebPEncodingError code = picture.error_code != VP8_ENC_OK            ? picture.error_code
                                   : (image->width == 0 || image->height == 0) ? VP8_ENC_ERROR_BAD_DIMENSION
                                                                               : VP8_ENC_ERROR_OUT_OF_MEMORY;
    return std::unexpected(encode_failure(code));
  }
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  if (!WebPEncode(&config, &picture)) return std::unexpected(encode_failure(picture.error_code));
  return std::vector<std::uint8_t>(writer.mem, writer.mem + writer.size);
}

std::optional<ImageSize> webp_header_size(std::span<const std::uint8_t> b) {
  const auto at = [&](std::size_t offset, std::string_view text) {
    return std::equal(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char c, std::uint8_t u) { return static_cast<std::uint8_t>(c) == u; });
  };
  if (b.size() < 30 || !at(0, "RIFF") || !at(8, "WEBP") || !at(12, "VP8")) return std::nullopt;
  switch (b[15]) {
    case 'X': return ImageSize{le24(b, 24) + 1, le24(b, 27) + 1};
    case 'L': {
      const std::uint32_t bits = le32(b, 21);
      return ImageSize{(bits & 0x3FFFu) + 1, ((bits >> 14) & 0x3FFFu) + 1};
    }
    case ' ': return ImageSize{le16(b, 26) & 0x3FFFu, le16(b, 28) & 0x3FFFu};
    default: return std::nullopt;
  }
}

core::Result<SavedFigure> save_figure(const RgbaImage& image, const fs::path& folder, std::string_view stem) {
  const std::vector<std::uint8_t> bytes = QUILO_TRY(encode_webp(image, kFigureQuality));
  const ImageSize size = webp_header_size(bytes).value_or(ImageSize{image.width, image.height});
  std::string name = fmt::format("{}.webp", stem);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(CoreError::from_io(ec));
  QUILO_TRY_VOID(write_via_part(folder, name, bytes));
  return SavedFigure{std::move(name), size.width, size.height};
}

bool figures_webp_done(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(folder / kFiguresWebpMarker, ec);
  return !ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

core::Result<bool> update_figure_file(const core::Db& db, const FigureFileUpdate& update) {
  // The new file's path is built from a stored row: it must stay inside the library folder.
  if (!base::is_within(db.dir(), update.new_file))
    return std::unexpected(
        CoreError::invalid(fmt::format("the new file of figure {} lies outside the library", update.id)));
  return db.with_writer([&](core::sql::Connection& c) -> core::Result<bool> {
    auto still = c.query_value<std::int64_t>("SELECT 1 FROM figures WHERE id = ?1 AND file_path = ?2",
                                             update.id, update.old_file_path);
    if (!still || !*still) return false;

    const fs::path folder = update.new_file.parent_path();
    const std::string name = update.new_file.filename().string();
    if (name.empty())
      return std::unexpected(CoreError::from_io(std::make_error_code(std::errc::is_a_directory)));
    QUILO_TRY_VOID(write_via_part(folder.empty() ? fs::path(".") : folder, name, update.bytes));

    std::uint32_t width = update.width, height = update.height;
    const std::uint32_t longer = std::max(update.image_size.width, update.image_size.height);
    if (longer > kMaxFigureSide) {
      const double factor = static_cast<double>(kMaxFigureSide) / longer;
      const auto scaled = [&](std::uint32_t v) {
        const double r = std::clamp(std::round(v * factor), 0.0, 4294967295.0);
        return std::max<std::uint32_t>(static_cast<std::uint32_t>(r), 1);
      };
      width = scaled(width);
      height = scaled(height);
    }
    QUILO_TRY(c.execute(
        "UPDATE figures SET file_path = ?3, width = ?4, height = ?5 WHERE id = ?1 AND file_path = ?2",
        update.id, update.old_file_path, update.new_file_path, static_cast<std::int64_t>(width),
        static_cast<std::int64_t>(height)));
    return true;
  });
}

fs::path uploads_dir(const fs::path& base) { return base / "tmp" / "uploads"; }

}  // namespace quilo::ingest
