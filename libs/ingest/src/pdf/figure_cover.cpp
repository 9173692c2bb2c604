// A figure's cover: the library's grids show figures at a few hundred pixels, so a large
// figure is reduced once and the result kept beside its image, remade when the image changes.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <span>
#include <system_error>

#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/ingest/pdf/figures.hpp"
#include "quilo/ingest/pdf/image.hpp"
#include "quilo/ingest/pdf/page_thread.hpp"
#include "quilo/ingest/pdf/previews.hpp"

namespace quilo::ingest {
namespace fs = std::filesystem;

namespace {

// The cover when it is at least as new as the image; none otherwise (or when anything about
// either file cannot be read, which only means making it again).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> fresh_cover(const fs::path& cover,
                                                                   const fs::path& image) {
  std::error_code ec;
  const auto cover_time = fs::last_write_time(cover, ec);
  if (ec) return std::nullopt;
  const auto image_time = fs::last_write_time(image, ec);
  if (ec || cover_time < image_time) return std::nullopt;
  auto bytes = base::read_file(cover);
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::uint32_t scaled_side(std::uint32_t side, double ratio) {
  const double v = std::round(static_cast<double>(side) * ratio);
  return static_cast<std::uint32_t>(
      std::clamp(v, 1.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

}  // namespace

fs::path figure_cover_path(const fs::path& image) {
  fs::path cover = image;
  cover.replace_extension("cover.webp");
  return cover;
}

core::Result<std::vector<std::uint8_t>> figure_cover(const core::Db& db, std::string_view figure_id) {
  const fs::path image_path = QUILO_TRY(figure_file_path(db, figure_id));
  const fs::path cover = figure_cover_path(image_path);
  if (auto cached = fresh_cover(cover, image_path)) return std::move(*cached);

  auto unreadable = [](std::string_view why) {
    return core::CoreError::invalid(fmt::format("the figure's image can't be read: {}", why));
  };
  auto bytes = base::read_file(image_path);
  if (!bytes) return std::unexpected(unreadable(bytes.error().message()));
  auto image = decode_image(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!image) return std::unexpected(unreadable(image.error()));

  const std::uint32_t shorter = std::min(image->width, image->height);
  if (shorter <= kFigureCoverSide) {
    // Read again, as the file is now: what is answered is the stored file itself.
    auto again = base::read_file(image_path);
    if (!again) return std::unexpected(core::CoreError::from_io(again.error()));
    return std::vector<std::uint8_t>(again->begin(), again->end());
  }
  const double ratio = static_cast<double>(kFigureCoverSide) / shorter;
  const RgbaImage small =
      resize_triangle(*image, scaled_side(image->width, ratio), scaled_side(image->height, ratio));
  std::vector<std::uint8_t> webp = QUILO_TRY(encode_webp(small, kFigureCoverWebpQuality));
  // X.cover.webp is written as X.cover.{uuid}.part first.
  fs::path part = cover;
  part.replace_extension(new_page_token() + ".part");
  store_cached_file(part, cover, webp);
  return webp;
}

}  // namespace quilo::ingest
