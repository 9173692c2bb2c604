#include "quilo/ingest/web/download.hpp"

#include <fmt/format.h>

#include "quilo/base/text.hpp"
#include "quilo/base/url.hpp"
#include "quilo/ingest/web/links.hpp"

namespace quilo::ingest::web {

namespace {

net::ClientSettings settings_for(const FetchSettings& s) {
  net::ClientSettings out;
  out.user_agent = s.user_agent;
  out.connect_timeout = s.connect_timeout;
  out.longest_silence = s.longest_silence;
  out.total_timeout = s.total_timeout;
  out.max_redirects = s.max_redirects;
  out.accept_encoding = "gzip, deflate";
  return out;
}

std::string size_sentence(std::uint64_t max_bytes) {
  return fmt::format("The file is larger than {} MB, more than Quilo downloads.", max_bytes / (1024 * 1024));
}

std::string failure_sentence(const net::NetError& e, std::uint64_t max_bytes) {
  if (e.kind == net::NetErrorKind::TooLarge) return size_sentence(max_bytes);
  if (e.kind == net::NetErrorKind::Status)
    return fmt::format("The site answered with an error (HTTP {}). Try again later.", e.status);
  if (e.kind == net::NetErrorKind::FileIo)
    return fmt::format("Quilo couldn't save the download: {}.", e.detail);
  return transport_failure_sentence(e);
}

[[nodiscard]] std::optional<std::string> name_from_url(std::string_view url) {
  auto parsed = base::parse_url(url);
  if (!parsed || parsed->has_opaque_path()) return std::nullopt;
  const auto& segments = parsed->path_segments();
  for (auto it = segments.rbegin(); it != segments.rend(); ++it)
    if (!it->empty()) return text::to_valid_utf8(base::percent_decode(*it));
  return std::nullopt;
}

}  // namespace

FetchSettings DownloadClient::download_settings() {
  FetchSettings s;
  s.total_timeout = std::chrono::minutes(15);
  return s;
}

DownloadClient::DownloadClient(FetchSettings settings)
    : settings_(std::move(settings)), client_(settings_for(settings_)) {}

const DownloadClient& download_client() {
  static const DownloadClient client;
  return client;
}

std::expected<FetchedUrl, std::string> fetch_url(const DownloadClient& client, std::string_view url,
                                                 std::uint64_t max_bytes, const StopCheck& stop) {
  net::Request request = net::Request::get(std::string(url));
  request.headers.set("Accept", "*/*");
  request.headers.set("Accept-Language", client.settings().accept_language);
  request.body_limit = [max_bytes](std::optional<std::string_view>) { return max_bytes; };
  request.over_limit = net::OverLimit::Fail;
  if (stop) request.cancelled = stop;
  auto reply = client.client().send(request);
  if (!reply) return std::unexpected(failure_sentence(reply.error(), max_bytes));
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(
        fmt::format("The site answered with an error (HTTP {}). Try again later.", reply->status));
  FetchedUrl out;
  out.final_url = reply->final_url;
  out.content_type = reply->content_type;
  if (auto cd = reply->headers.get("Content-Disposition")) out.file_name = content_disposition_file_name(*cd);
  if (!out.file_name)
    out.file_name = name_from_url(out.final_url.empty() ? url : std::string_view(out.final_url));
  out.bytes = std::move(reply->body);
  return out;
}

std::expected<net::Downloaded, std::string> download_url(const DownloadClient& client, std::string_view url,
                                                         const std::filesystem::path& path,
                                                         std::uint64_t max_bytes, bool resume,
                                                         const StopCheck& stop) {
  net::DownloadRequest request;
  request.url = std::string(url);
  request.path = path;
  request.resume = resume;
  request.max_length = max_bytes;
  request.headers.set("Accept", "*/*");
  if (stop) request.cancelled = stop;
  auto done = client.client().download(request);
  if (!done) return std::unexpected(failure_sentence(done.error(), max_bytes));
  return std::move(*done);
}

}  // namespace quilo::ingest::web
