#pragma once
// Model files fetched from a model host: the downloader every model loader is handed, and the
// one way a pinned file reaches its place. The file is written to "<name>.part" beside its
// final name, checked against its SHA-256 (and, when the caller asks, by trying it), and only
// then moved to its name, so a reader never sees a half-written or foreign file there.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "quilo/net/client.hpp"

namespace quilo::net {

// Why a download failed: a sentence, and the operating system's error when the failure was
// the file's (writing it, or making room for it).
struct DownloadFailure {
  std::string text;
  std::error_code io;
};

// Fetches one address into one file. Implementations report the bytes of the file received
// so far and the whole length when the server states it, stop when `cancelled` answers yes,
// and may be called from several threads at once.
class ModelDownloader {
 public:
  virtual ~ModelDownloader() = default;
  [[nodiscard]] virtual std::expected<void, DownloadFailure> download(
      std::string_view url, const std::filesystem::path& destination, const Progress& progress,
      const CancelCheck& cancelled) = 0;
};

// One pinned file: the address it is fetched from, the path it is kept at, and its SHA-256
// as 64 lower-case hexadecimal characters.
struct PinnedFile {
  std::string url;
  std::filesystem::path path;
  std::string_view sha256;
};

struct FetchError {
  enum class Kind : std::uint8_t {
    Io,        // the folder could not be made, the file read back or moved: `io`
    Download,  // the downloader failed: `download`
    Digest,    // the file is not the pinned one: `digest` is what it hashes to
    Check,     // the caller's check refused it: `check` says why
  };
  Kind kind = Kind::Io;
  std::error_code io;
  DownloadFailure download;
  std::string digest;
  std::string check;
};

// The path a download is written to before it is checked: the name with ".part" added.
std::filesystem::path part_path(const std::filesystem::path& path);

// Fetches the file into its ".part" file (making its folder), checks its digest and then runs
// `check` on the ".part" file when given, and moves it to its path. A failed download, a wrong
// digest or a refused check removes the ".part" file; a failed move leaves it.
[[nodiscard]] std::expected<void, FetchError> fetch_pinned_file(
    ModelDownloader& downloader, const PinnedFile& file, const Progress& progress,
    const CancelCheck& cancelled,
    const std::function<std::expected<void, std::string>(const std::filesystem::path&)>& check = {});

}  // namespace quilo::net
