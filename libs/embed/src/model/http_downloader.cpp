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

  std::expected<void, std::string> download(std::string_view url, const std::filesystem::path& destination,
                                            const std::function<void(std::uint64_t)>& progress,
                                            const std::function<bool()>& cancelled) override {
    auto first = fetch(url, destination, progress, cancelled);
    if (first) return {};
    if (!options_.mirror || !url.starts_with(options_.hub) || (cancelled && cancelled())) {
      return std::unexpected(first.error());
    }
    QLOG_WARN("model download: {}; trying Quilo's copy", first.error());
    const std::string copy = *options_.mirror + std::string(url.substr(options_.hub.size()));
    auto second = fetch(copy, destination, progress, cancelled);
    if (second) return {};
    return std::unexpected(fmt::format("{}; Quilo's copy: {}", first.error(), second.error()));
  }

 private:
  std::expected<void, std::string> fetch(std::string_view url, const std::filesystem::path& destination,
                                         const std::function<void(std::uint64_t)>& progress,
                                         const std::function<bool()>& cancelled) const {
    net::DownloadRequest request;
    request.url = std::string(url);
    request.path = destination;
    // Each attempt writes the file from its start.
    request.resume = false;
    request.cancelled = cancelled;
    request.progress = [&](std::uint64_t done, std::optional<std::uint64_t>) {
      if (progress) progress(done);
    };
    auto got = client_.download(request);
    if (!got) return std::unexpected(got.error().display());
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
