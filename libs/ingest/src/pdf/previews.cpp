#include "quilo/ingest/pdf/previews.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <system_error>

#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/pdf/image.hpp"
#include "quilo/ingest/pdf/page_thread.hpp"
#include "quilo/ingest/pdf/pdfium.hpp"

namespace quilo::ingest {
namespace fs = std::filesystem;

namespace {

// The source's stored PDF: the row must exist and be a PDF, and it must have a file.
[[nodiscard]] core::Result<fs::path> pdf_source_file(const core::Db& db, std::string_view source_id,
                                                     std::string_view no_pages) {
  auto source = QUILO_TRY(core::find_source_by(db, "s.id", source_id));
  if (!source) return std::unexpected(core::CoreError::not_found(fmt::format("source {}", source_id)));
  if (source->kind != "pdf")
    return std::unexpected(core::CoreError::invalid(fmt::format("a {} source {}", source->kind, no_pages)));
  auto path = QUILO_TRY(core::source_file_path(db, source_id));
  if (!path) return std::unexpected(core::CoreError::not_found(fmt::format("file for source {}", source_id)));
  return std::move(*path);
}

}  // namespace

core::Result<std::vector<std::uint8_t>> page_preview(const core::Db& db, std::string_view source_id,
                                                     std::uint32_t page, std::uint32_t width,
                                                     const std::optional<fs::path>& folder) {
  const fs::path path = QUILO_TRY(pdf_source_file(db, source_id, "has no pages"));
  return request_page_image(path, page, width, folder);
}

void store_cached_file(const fs::path& part, const fs::path& file, std::span<const std::uint8_t> bytes) {
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
      out.close();
      std::error_code ignored;
      fs::remove(part, ignored);
      return;
    }
  }
  std::error_code ec;
  fs::rename(part, file, ec);
  if (ec) fs::remove(part, ec);
}

core::CoreError page_preview_error(std::string_view error) {
  return core::CoreError::invalid(fmt::format("a page preview couldn't be encoded: {}", error));
}

std::string preview_stamp(std::uintmax_t size, std::int64_t mtime_seconds) {
  return fmt::format("{}-{}", size, std::max<std::int64_t>(mtime_seconds, 0));
}

core::Result<std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>> page_previews(
    const core::Db& db, std::string_view source_id, const std::vector<std::uint32_t>& pages,
    const std::optional<fs::path>& folder) {
  const fs::path path = QUILO_TRY(pdf_source_file(db, source_id, "has no pages to preview"));
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::unexpected(core::CoreError::from_io(ec));
  const auto modified = fs::last_write_time(path, ec);
  if (ec) return std::unexpected(core::CoreError::from_io(ec));
  const auto seconds = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(modified));

  const fs::path previews = db.dir() / "sources" / std::string(source_id) / "previews";
  const fs::path stamp = previews / preview_stamp(size, seconds.time_since_epoch().count());
  auto preview_file = [&](std::uint32_t page) { return stamp / fmt::format("{}.jpg", page); };

  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> results;
  results.reserve(pages.size());
  std::vector<std::uint32_t> missing;
  for (const std::uint32_t page : pages) {
    if (auto cached = base::read_file(preview_file(page))) {
      results.emplace_back(page, std::vector<std::uint8_t>(cached->begin(), cached->end()));
    } else {
      missing.push_back(page);
    }
  }
  if (missing.empty()) return results;

  // A new stamp means the file changed: every older preview goes.
  if (!fs::is_directory(stamp, ec)) fs::remove_all(previews, ec);
  fs::create_directories(stamp, ec);
  if (ec) return std::unexpected(core::CoreError::from_io(ec));

  QUILO_TRY_VOID(ensure_pdfium(folder));
  const PdfiumDocument document = QUILO_TRY(open_pdfium_document(path));
  const int count = document.page_count();
  for (const std::uint32_t page : missing) {
    if (page == 0 || count <= 0 || page > static_cast<std::uint32_t>(count)) continue;
    auto loaded = document.load_page(static_cast<std::int32_t>(page - 1));
    if (!loaded) continue;
    const RgbaImage image = QUILO_TRY(
        render_page_bitmap(*loaded, static_cast<float>(kPreviewWidth) / std::max(loaded->width(), 1.0f)));
    auto jpeg = encode_jpeg_rgb(image, kPreviewJpegQuality, JpegChroma::full);
    if (!jpeg) return std::unexpected(page_preview_error(jpeg.error()));
    store_cached_file(preview_file(page).string() + "." + new_page_token() + ".part", preview_file(page),
                      *jpeg);
    results.emplace_back(page, std::move(*jpeg));
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return results;
}

core::Result<std::vector<std::uint8_t>> source_cover(const core::Db& db, std::string_view source_id,
                                                     const std::optional<fs::path>& folder) {
  auto source = QUILO_TRY(core::find_source_by(db, "s.id", source_id));
  if (!source) return std::unexpected(core::CoreError::not_found(fmt::format("source {}", source_id)));
  if (source->kind != "pdf")
    return std::unexpected(
        core::CoreError::invalid(fmt::format("a {} source has no page cover", source->kind)));
  const fs::path source_folder = db.dir() / "sources" / std::string(source_id);
  const fs::path cover = source_folder / "cover.jpg";
  if (auto cached = base::read_file(cover)) return std::vector<std::uint8_t>(cached->begin(), cached->end());

  QUILO_TRY_VOID(ensure_pdfium(folder));
  auto path = QUILO_TRY(core::source_file_path(db, source_id));
  if (!path) return std::unexpected(core::CoreError::not_found(fmt::format("file for source {}", source_id)));
  const PdfiumDocument document = QUILO_TRY(open_pdfium_document(*path));
  auto page = document.load_page(0);
  if (!page)
    return std::unexpected(
        core::CoreError::invalid(fmt::format("the first page can't be read: {}", page.error())));
  const RgbaImage image =
      QUILO_TRY(render_page_bitmap(*page, static_cast<float>(kCoverWidth) / std::max(page->width(), 1.0f)));
  auto jpeg = encode_jpeg_rgb(image, kCoverJpegQuality, JpegChroma::full);
  if (!jpeg)
    return std::unexpected(
        core::CoreError::invalid(fmt::format("the cover couldn't be encoded: {}", jpeg.error())));
  std::error_code ec;
  fs::create_directories(source_folder, ec);
  if (ec) return std::unexpected(core::CoreError::from_io(ec));
  store_cached_file(cover.string() + "." + new_page_token() + ".part", cover, *jpeg);
  return std::move(*jpeg);
}

core::Result<fs::path> figure_file_path(const core::Db& db, std::string_view figure_id) {
  auto figure = QUILO_TRY(core::get_figure(db, figure_id));
  // Rows arrive from other devices too: the stored path must stay inside the library folder.
  const fs::path stored = fs::path(figure.second.file_path).lexically_normal();
  if (stored.is_absolute() || (!stored.empty() && *stored.begin() == ".."))
    return std::unexpected(core::CoreError::invalid(
        fmt::format("the file path of figure {} leaves the library folder", figure_id)));
  return db.dir() / stored;
}

}  // namespace quilo::ingest
