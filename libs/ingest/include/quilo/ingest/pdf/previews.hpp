#pragma once
// Page pictures of a library's PDF sources for the interface: one page rendered to PNG at a
// wanted width, and small JPEG previews of chosen pages kept in a cache folder beside the
// source's other derived files, stamped with the PDF file's size and modification time so
// that a replaced file gets fresh previews.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::ingest {

inline constexpr std::uint32_t kPreviewWidth = 640;
inline constexpr int kPreviewJpegQuality = 70;
inline constexpr std::uint32_t kCoverWidth = 440;
inline constexpr int kCoverJpegQuality = 80;

// A PNG of the PDF source's page (1-based; 0 reads as 1) `width` pixels wide, rendered by the
// page thread. NotFound "source {id}" / "file for source {id}"; Invalid "a {kind} source has
// no pages"; the page thread's failures.
[[nodiscard]] core::Result<std::vector<std::uint8_t>> page_preview(
    const core::Db& db, std::string_view source_id, std::uint32_t page, std::uint32_t width,
    const std::optional<std::filesystem::path>& folder);

// Invalid "a page preview couldn't be encoded: {error}".
core::CoreError page_preview_error(std::string_view error);

// The stamp folder's name for a file of `size` bytes last modified at `mtime_seconds` (Unix
// time; before 1970 reads as 0): "{size}-{seconds}".
std::string preview_stamp(std::uintmax_t size, std::int64_t mtime_seconds);

// The previews of `pages` (1-based, in the order asked, repeats allowed) of the PDF source,
// as (page, JPEG bytes): cached ones first read from `sources/{id}/previews/{stamp}/{page}.jpg`,
// then the missing ones rendered 640 pixels wide at quality 70 and stored through a temporary
// name, the whole list sorted by page (stable). Pages outside the document or that do not load
// have none. NotFound "source {id}" / "file for source {id}"; Invalid "a {kind} source has no
// pages to preview"; Io when the file's details cannot be read or the cache folder cannot be
// made; the engine's, render and encoding failures.
[[nodiscard]] core::Result<std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>> page_previews(
    const core::Db& db, std::string_view source_id, const std::vector<std::uint32_t>& pages,
    const std::optional<std::filesystem::path>& folder);

// The cover of a PDF source: `sources/{id}/cover.jpg`, answered as it lies when it exists;
// otherwise the first page rendered 440 pixels wide as a JPEG of quality 80, stored there (a
// cover that cannot be stored is still answered). Invalid "a {kind} source has no page cover"
// before any file is looked at; NotFound "source {id}" / "file for source {id}"; Invalid "the
// first page can't be read: {error}", "the cover couldn't be encoded: {error}"; the engine's
// failures; Io when the source's folder cannot be made.
[[nodiscard]] core::Result<std::vector<std::uint8_t>> source_cover(
    const core::Db& db, std::string_view source_id, const std::optional<std::filesystem::path>& folder);

// Writes `bytes` to `part`, then renames it over `file`, so that a reader sees the old file or the
// whole new one. For caches: a failure leaves the file unstored and is not reported.
void store_cached_file(const std::filesystem::path& part, const std::filesystem::path& file,
                       std::span<const std::uint8_t> bytes);

// The absolute path of a figure's stored image; NotFound "figure {id}"; Invalid "the file path of
// figure {id} leaves the library folder" for a stored path that is absolute or climbs out.
[[nodiscard]] core::Result<std::filesystem::path> figure_file_path(const core::Db& db,
                                                                   std::string_view figure_id);

inline constexpr std::uint32_t kFigureCoverSide = 480;
inline constexpr float kFigureCoverWebpQuality = 80;

// A small picture of an extracted figure: the stored image itself when its shorter side is at
// most 480 pixels, else the image scaled so that its shorter side is 480, as WebP, kept beside
// the image as "{name}.cover.webp" and made again once the image is newer than it. NotFound
// "figure {id}"; Invalid "the figure's image can't be read: {why}"; Io when a small image
// cannot be read back; the WebP encoder's failure. A cover that cannot be stored is only slower.
[[nodiscard]] core::Result<std::vector<std::uint8_t>> figure_cover(const core::Db& db,
                                                                   std::string_view figure_id);
// Where a figure image's cover is kept: the image's path with its extension replaced by
// "cover.webp" (a name without one gets it appended).
std::filesystem::path figure_cover_path(const std::filesystem::path& image);

}  // namespace quilo::ingest
