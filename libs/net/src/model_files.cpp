#include "quilo/net/model_files.hpp"

#include "quilo/base/fs.hpp"

namespace quilo::net {

namespace fs = std::filesystem;

fs::path part_path(const fs::path& path) {
  fs::path part = path;
  part += ".part";
  return part;
}

std::expected<void, FetchError> fetch_pinned_file(
    ModelDownloader& downloader, const PinnedFile& file, const Progress& progress,
    const CancelCheck& cancelled,
    const std::function<std::expected<void, std::string>(const fs::path&)>& check) {
  std::error_code ec;
  fs::create_directories(file.path.parent_path(), ec);
  if (ec) return std::unexpected(FetchError{.kind = FetchError::Kind::Io, .io = ec});
  const fs::path part = part_path(file.path);
  const auto fetched = [&]() -> std::expected<void, FetchError> {
    auto got = downloader.download(file.url, part, progress,
                                   cancelled ? cancelled : CancelCheck([] { return false; }));
    if (!got)
      return std::unexpected(
          FetchError{.kind = FetchError::Kind::Download, .download = std::move(got).error()});
    auto digest = base::sha256_file(part);
    if (!digest) return std::unexpected(FetchError{.kind = FetchError::Kind::Io, .io = digest.error()});
    std::string hex = base::to_hex(*digest);
    if (hex != file.sha256)
      return std::unexpected(FetchError{.kind = FetchError::Kind::Digest, .digest = std::move(hex)});
    if (check) {
      auto checked = check(part);
      if (!checked)
        return std::unexpected(
            FetchError{.kind = FetchError::Kind::Check, .check = std::move(checked).error()});
    }
    return {};
  }();
  if (!fetched) {
    fs::remove(part, ec);
    return fetched;
  }
  fs::rename(part, file.path, ec);
  if (ec) return std::unexpected(FetchError{.kind = FetchError::Kind::Io, .io = ec});
  return {};
}

}  // namespace quilo::net
