// What a source's file holds, for the reader: the file in pieces of at most 16 MiB, one PDF
// page as a PNG of a wanted width, and small cached JPEG previews of chosen pages.
#include <algorithm>
#include <cstring>
#include <fstream>

#include "app/state.hpp"
#include "commands/library/frame.hpp"
#include "commands/metadata_commands/bodies.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/pdf/previews.hpp"

namespace quilo::desktop::cmd::metadata_commands {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxRange = 16'777'216;

void put_le(ipc::Bytes& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

core::CoreError io_error(const fs::path& path, const char* what) {
  return core::CoreError::from_io(std::error_code(errno, std::generic_category()),
                                  fmt::format("{}: {}: {}", path.string(), what, std::strerror(errno)));
}

// The file's size, then up to `len` of its bytes from `start` (never more than 16 MiB).
[[nodiscard]] core::Result<ipc::Bytes> read_range(const fs::path& path, std::uint64_t start,
                                                  std::uint64_t len) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(io_error(path, "cannot open"));
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end < 0) return std::unexpected(io_error(path, "cannot read its size"));
  const auto total = static_cast<std::uint64_t>(end);
  const std::uint64_t n = std::min({len, start < total ? total - start : 0, kMaxRange});
  ipc::Bytes out;
  out.reserve(8 + n);
  put_le(out, total, 8);
  in.seekg(static_cast<std::streamoff>(std::min(start, total)), std::ios::beg);
  if (!in) return std::unexpected(io_error(path, "cannot seek"));
  out.resize(8 + n);
  in.read(reinterpret_cast<char*>(out.data() + 8), static_cast<std::streamsize>(n));
  if (in.bad()) return std::unexpected(io_error(path, "cannot read"));
  // A file that shrank since its size was read gives what is left.
  out.resize(8 + static_cast<std::size_t>(in.gcount()));
  return out;
}

}  // namespace

asio::awaitable<ipc::CmdResult<ipc::Bytes>> read_source_range(std::shared_ptr<shell::AppHandle> app,
                                                              std::shared_ptr<AppState> state, std::string id,
                                                              std::uint64_t start, std::uint64_t len) {
  auto work = [id = std::move(id), start, len](core::Db& db) -> core::Result<ipc::Bytes> {
    auto path = QUILO_TRY(core::source_file_path(db, id));
    if (!path) return std::unexpected(core::CoreError::not_found(fmt::format("file for source {}", id)));
    return read_range(*path, start, len);
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

asio::awaitable<ipc::CmdResult<ipc::Bytes>> read_page_image(std::shared_ptr<shell::AppHandle> app,
                                                            std::shared_ptr<AppState> state, std::string id,
                                                            std::uint32_t page, std::uint32_t width) {
  auto work = [id = std::move(id), page, width, engine = state->pdfium_dir](core::Db& db) {
    return ingest::page_preview(db, id, page, width, engine);
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

asio::awaitable<ipc::CmdResult<ipc::Bytes>> read_page_previews(std::shared_ptr<shell::AppHandle> app,
                                                               std::shared_ptr<AppState> state,
                                                               std::string id,
                                                               std::vector<std::uint32_t> pages) {
  auto work = [id = std::move(id), pages = std::move(pages),
               engine = state->pdfium_dir](core::Db& db) -> core::Result<ipc::Bytes> {
    const auto previews = QUILO_TRY(ingest::page_previews(db, id, pages, engine));
    // Frames one after another: page and length (32-bit little-endian), then the JPEG.
    ipc::Bytes out;
    for (const auto& [page, jpeg] : previews) {
      put_le(out, page, 4);
      put_le(out, jpeg.size(), 4);
      out.insert(out.end(), jpeg.begin(), jpeg.end());
    }
    return out;
  };
  co_return co_await library::with_library_blocking(app->runtime(), std::move(state), std::move(work));
}

}  // namespace quilo::desktop::cmd::metadata_commands
