#include <fmt/format.h>

#include "quilo/embed/loader.hpp"
#include "quilo/log/log.hpp"

namespace quilo::embed {

namespace {

constexpr std::string_view kLogTarget = "quilo_embed::model";

class HttpModelDownloader final : public ModelDownloader {
 public:
  HttpModelDownloader(net::Client client, HttpDownloaderOptions options)
      : client_(std::move(client)), options_(std::move(options)) {}

  std::expected<void, net::DownloadFailure> download(std::string_view url,
                                                     const std::filesystem::path& destination,
                                                     const net::Progress& progress,
                                                     const net::CancelCheck& cancelled) override {
    auto first = fetch(url, destination, progress, cancelled);
    if (first) return {};
    if (!options_.mirror || !url.starts_with(options_.hub) || (cancelled && cancelled())) {
      return std::unexpected(first.error());
    }
    QLOG_WARN("model download: {}; trying Quilo's copy", first.error().text);
    const std::string copy = *options_.mirror + std::string(url.substr(options_.hub.size()));
    auto second = fetch(copy, destination, progress, cancelled);
    if (second) return {};
    return std::unexpected(net::DownloadFailure{
        fmt::format("{}; Quilo's copy: {}", first.error().text, second.error().text), second.error().io});
  }

 private:
  [[nodiscard]] std::expected<void, net::DownloadFailure> fetch(std::string_view url,
                                                                const std::filesystem::path& destination,
                                                                const net::Progress& progress,
                                                                const net::CancelCheck& cancelled) const {
    net::DownloadRequest request;
    request.url = std::string(url);
    request.path = destination;
    // Each attempt writes the file from its start.
    request.resume = false;
    request.cancelled = cancelled;
    request.progress = progress;
    auto got = client_.download(request);
    if (!got) {
      const net::NetError& e = got.error();
      return std::unexpected(
          net::DownloadFailure{e.display(), e.kind == net::NetErrorKind::FileIo ? e.io : std::error_code{}});
    }
    return {};
  }

  net::Client client_;
  HttpDownloaderOptions options_;
};

}  // namespace

std::shared_ptr<ModelDownloader> make_http_model_downloader(net::Client client,
                                                            HttpDownloaderOptions options) {
  return std::make_shared<HttpModelDownloader>(std::move(client), std::move(options));
}

}  // namespace quilo::embed
