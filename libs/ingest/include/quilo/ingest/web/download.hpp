#pragma once
// Downloading a source's address: the process-wide download client, built on first use and
// shared by every caller, and `fetch_url`, which reads an address into memory within a size
// limit or streams it into a file (continuing a partial one).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quilo/ingest/web/fetch_client.hpp"
#include "quilo/net/client.hpp"

namespace quilo::ingest::web {

class DownloadClient {
 public:
  explicit DownloadClient(FetchSettings settings = download_settings());
  const net::Client& client() const { return client_; }
  const FetchSettings& settings() const { return settings_; }
  // The desktop identity with a long total time-out, for whole documents.
  static FetchSettings download_settings();

 private:
  FetchSettings settings_;
  net::Client client_;
};

// The one download client of the process.
const DownloadClient& download_client();

struct FetchedUrl {
  std::string bytes;
  std::string final_url;
  std::optional<std::string> content_type;
  std::optional<std::string> file_name;  // the reply's own, else the address's last path segment
};

// The whole body of a 2xx reply, at most `max_bytes`; a failure is a sentence for the user.
[[nodiscard]] std::expected<FetchedUrl, std::string> fetch_url(const DownloadClient& client,
                                                               std::string_view url, std::uint64_t max_bytes,
                                                               const StopCheck& stop = {});

// Streams a 2xx reply into `path` (continuing a partial file when `resume`), at most
// `max_bytes`; a failure is a sentence for the user.
[[nodiscard]] std::expected<net::Downloaded, std::string> download_url(const DownloadClient& client,
                                                                       std::string_view url,
                                                                       const std::filesystem::path& path,
                                                                       std::uint64_t max_bytes, bool resume,
                                                                       const StopCheck& stop = {});

}  // namespace quilo::ingest::web
