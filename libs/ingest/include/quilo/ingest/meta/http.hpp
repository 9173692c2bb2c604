#pragma once
// The one way to the scholarly metadata services (Crossref, the arXiv export API, OpenAlex,
// Unpaywall): their base addresses, a blocking client that names the application and spaces
// its requests per host, and the two-call interface every lookup goes through, so that any
// implementation (a fake in tests) can stand in its place.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::ingest::meta {

// The services' base addresses, none ending in a slash.
struct MetadataServices {
  std::string crossref;   // works by DOI and bibliographic search
  std::string arxiv;      // the export API; "query" is added to it
  std::string openalex;   // works by DOI and works search
  std::string unpaywall;  // open-access copies
  // The public addresses of the four services.
  static MetadataServices defaults();
  friend bool operator==(const MetadataServices&, const MetadataServices&) = default;
};

// The settings key that may replace any of the addresses: a JSON object with the members
// "crossref", "arxiv", "openalex" and "unpaywall"; a missing or unusable member keeps its
// public address.
inline constexpr std::string_view kMetadataServicesKey = "metadata_services";
[[nodiscard]] core::Result<MetadataServices> read_metadata_services(core::Conn& conn);
[[nodiscard]] core::Result<MetadataServices> read_metadata_services(const core::Db& db);

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;  // as text, invalid UTF-8 replaced
};

struct MetadataHttpError {
  enum class Kind : std::uint8_t { Unreachable, Status, Cancelled, Io };
  Kind kind = Kind::Unreachable;
  std::string host;  // Unreachable: the host, or "the server"
  std::string url;   // Status
  std::uint16_t status = 0;
  std::error_code io;  // Io
  std::string io_text;

  static MetadataHttpError unreachable(std::string host);
  static MetadataHttpError status_error(std::string url, std::uint16_t status);
  static MetadataHttpError cancelled();
  static MetadataHttpError io_error(std::error_code ec, std::string text);

  // "could not reach {host}", "HTTP {status} from {url}", "cancelled", "io error: {}".
  std::string display() const;
  friend bool operator==(const MetadataHttpError&, const MetadataHttpError&) = default;
};

using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;
using CancelCheck = std::function<bool()>;

// What every lookup uses of the client. Both calls block the calling thread.
class MetadataHttp {
 public:
  virtual ~MetadataHttp() = default;
  // Any status is a reply; only a failure to get one is an error (Unreachable).
  [[nodiscard]] virtual std::expected<HttpReply, MetadataHttpError> get(std::string_view url) const = 0;
  // Streams a 2xx body into `path`; any other status fails with Status and creates no file.
  [[nodiscard]] virtual std::expected<void, MetadataHttpError> download(
      std::string_view url, const std::filesystem::path& path, const DownloadProgress& progress,
      const CancelCheck& cancelled) const = 0;
};

struct MetadataClientSettings {
  std::string user_agent;  // empty: "Quilo/" and the application's version
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};  // longest silence
  std::chrono::milliseconds get_timeout{std::chrono::seconds(30)};   // whole request of `get`
  unsigned max_redirects = 10;
  // A hostile service cannot fill memory: a reply body longer than this is a failure.
  std::uint64_t body_cap = 64ull << 20;
  // The least time between the starts of two requests to one host.
  std::function<std::chrono::milliseconds(std::string_view host)> request_interval;
};

// 3 seconds for the arXiv hosts (the last nine characters of the host name are "arxiv.org"),
// 200 milliseconds for every other host.
std::chrono::milliseconds default_request_interval(std::string_view host);

// The blocking client over the application's HTTP client. Copies share the connections and
// the per-host spacing; any thread may call it.
class MetadataClient final : public MetadataHttp {
 public:
  explicit MetadataClient(MetadataClientSettings settings = {});
  [[nodiscard]] std::expected<HttpReply, MetadataHttpError> get(std::string_view url) const override;
  [[nodiscard]] std::expected<void, MetadataHttpError> download(std::string_view url,
                                                                const std::filesystem::path& path,
                                                                const DownloadProgress& progress,
                                                                const CancelCheck& cancelled) const override;

  struct State;

 private:
  // Waits until the host's turn has come and takes it.
  void wait_turn(std::string_view url) const;
  std::shared_ptr<State> state_;
};

// A client with the application's settings, shared through its interface.
std::shared_ptr<const MetadataHttp> build_metadata_client();
// The process-wide client, built on first use and shared by every caller that has none of
// its own (commands, agent tools, importers).
std::shared_ptr<const MetadataHttp> metadata_http_client();

// A blocking file download for model files and the like: success, after which the file holds
// exactly the body, or a sentence (also when `cancelled` answered yes).
using ModelFetcher = std::function<std::expected<void, std::string>(
    std::string_view url, const std::filesystem::path& path,
    const std::function<void(std::uint64_t)>& progress, const CancelCheck& cancelled)>;
ModelFetcher model_fetcher(std::shared_ptr<const MetadataHttp> client);

// "/" and every character a path segment may not hold, percent-encoded: a DOI travels as
// one segment ("doi:10.1000%2Fxyz").
std::string encode_path_segment(std::string_view segment);
// The base address (parsed, without a final slash) with segments appended; none when the
// base does not parse.
[[nodiscard]] std::optional<std::string> join_segments(std::string_view base,
                                                       std::initializer_list<std::string_view> segments);

}  // namespace quilo::ingest::meta
