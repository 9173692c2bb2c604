#include "quilo/ingest/meta/http.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <thread>

#include "quilo/base/error.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/url.hpp"
#include "quilo/core/settings.hpp"
#include "quilo/log/log.hpp"
#include "quilo/net/client.hpp"

namespace quilo::ingest::meta {

namespace {

constexpr std::string_view kLogTarget = "quilo_ingest::meta";

std::string host_of(std::string_view url) {
  auto parsed = base::parse_url(url);
  if (!parsed || !parsed->has_host()) return {};
  return parsed->hostname();
}

std::string host_or_server(std::string_view url) {
  std::string host = host_of(url);
  return host.empty() ? std::string("the server") : host;
}

}  // namespace

MetadataServices MetadataServices::defaults() {
  return MetadataServices{"https://api.crossref.org", "https://export.arxiv.org/api",
                          "https://api.openalex.org", "https://api.unpaywall.org"};
}

core::Result<MetadataServices> read_metadata_services(core::Conn& conn) {
  MetadataServices services = MetadataServices::defaults();
  auto stored = QUILO_TRY(core::get_setting_json(conn, kMetadataServicesKey));
  if (!stored || !stored->is_object()) return services;
  auto take = [&](const char* name, std::string& field) {
    auto it = stored->find(name);
    if (it == stored->end() || !it->is_string()) return;
    if (auto value = base::service_address(it->get<std::string>())) field = std::move(*value);
  };
  take("crossref", services.crossref);
  take("arxiv", services.arxiv);
  take("openalex", services.openalex);
  take("unpaywall", services.unpaywall);
  return services;
}

core::Result<MetadataServices> read_metadata_services(const core::Db& db) {
  return db.read([](core::Conn& c) { return read_metadata_services(c); });
}

MetadataHttpError MetadataHttpError::unreachable(std::string host) {
  MetadataHttpError e;
  e.kind = Kind::Unreachable;
  e.host = std::move(host);
  return e;
}
MetadataHttpError MetadataHttpError::status_error(std::string url, std::uint16_t status) {
  MetadataHttpError e;
  e.kind = Kind::Status;
  e.url = std::move(url);
  e.status = status;
  return e;
}
MetadataHttpError MetadataHttpError::cancelled() {
  MetadataHttpError e;
  e.kind = Kind::Cancelled;
  return e;
}
MetadataHttpError MetadataHttpError::io_error(std::error_code ec, std::string text) {
  MetadataHttpError e;
  e.kind = Kind::Io;
  e.io = ec;
  e.io_text = std::move(text);
  return e;
}

std::string MetadataHttpError::display() const {
  switch (kind) {
    case Kind::Unreachable: return fmt::format("could not reach {}", host);
    case Kind::Status: return fmt::format("HTTP {} from {}", status, url);
    case Kind::Cancelled: return "cancelled";
    case Kind::Io: return fmt::format("io error: {}", io_text.empty() ? io.message() : io_text);
  }
  return "could not reach the server";
}

std::chrono::milliseconds default_request_interval(std::string_view host) {
  constexpr std::string_view kArxiv = "arxiv.org";
  if (host.size() >= kArxiv.size() && host.substr(host.size() - kArxiv.size()) == kArxiv)
    return std::chrono::seconds(3);
  return std::chrono::milliseconds(200);
}

struct MetadataClient::State {
  MetadataClientSettings settings;
  net::Client client;
  std::mutex lock;
  // When the last request to each host was let through; entries are never removed.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_request;

  explicit State(MetadataClientSettings s)
      : settings(with_agent(std::move(s))), client(client_settings(settings)) {
    if (!settings.request_interval) settings.request_interval = default_request_interval;
  }
  static MetadataClientSettings with_agent(MetadataClientSettings s) {
    if (s.user_agent.empty()) s.user_agent = "Quilo/" QUILO_VERSION;
    return s;
  }

  static net::ClientSettings client_settings(const MetadataClientSettings& s) {
    net::ClientSettings c;
    c.user_agent = s.user_agent;
    c.connect_timeout = s.connect_timeout;
    c.longest_silence = s.read_timeout;
    c.max_redirects = s.max_redirects;
    c.default_body_cap = s.body_cap;
    return c;
  }
};

MetadataClient::MetadataClient(MetadataClientSettings settings)
    : state_(std::make_shared<State>(std::move(settings))) {}

void MetadataClient::wait_turn(std::string_view url) const {
  const std::string host = host_of(url);
  if (host.empty()) return;
  const auto interval = state_->settings.request_interval(host);
  for (;;) {
    std::chrono::steady_clock::duration wait{};
    {
      std::lock_guard guard(state_->lock);
      const auto now = std::chrono::steady_clock::now();
      auto it = state_->last_request.find(host);
      if (it == state_->last_request.end() || now >= it->second + interval) {
        state_->last_request.insert_or_assign(host, now);
        return;
      }
      wait = it->second + interval - now;
    }
    std::this_thread::sleep_for(wait);
  }
}

std::expected<HttpReply, MetadataHttpError> MetadataClient::get(std::string_view url) const {
  if (!base::parse_url(url)) {
    QLOG_DEBUG("request failed: {} is not an address", url);
    return std::unexpected(MetadataHttpError::unreachable("the server"));
  }
  wait_turn(url);
  net::Request request = net::Request::get(std::string(url));
  request.total_timeout = state_->settings.get_timeout;
  auto reply = state_->client.send(request);
  if (!reply) {
    QLOG_DEBUG("request failed: {}", reply.error().display());
    return std::unexpected(MetadataHttpError::unreachable(host_or_server(url)));
  }
  return HttpReply{reply->status, text::to_valid_utf8(reply->body)};
}

std::expected<void, MetadataHttpError> MetadataClient::download(std::string_view url,
                                                                const std::filesystem::path& path,
                                                                const DownloadProgress& progress,
                                                                const CancelCheck& cancelled) const {
  if (!base::parse_url(url)) {
    QLOG_DEBUG("request failed: {} is not an address", url);
    return std::unexpected(MetadataHttpError::unreachable("the server"));
  }
  wait_turn(url);
  net::DownloadRequest request;
  request.url = std::string(url);
  request.path = path;
  if (cancelled) request.cancelled = cancelled;
  if (progress) request.progress = progress;
  auto done = state_->client.download(request);
  if (done) return {};
  const net::NetError& e = done.error();
  switch (e.kind) {
    case net::NetErrorKind::Status:
      return std::unexpected(MetadataHttpError::status_error(std::string(url), e.status));
    case net::NetErrorKind::Cancelled: return std::unexpected(MetadataHttpError::cancelled());
    case net::NetErrorKind::FileIo: return std::unexpected(MetadataHttpError::io_error(e.io, e.detail));
    default:
      QLOG_DEBUG("request failed: {}", e.display());
      return std::unexpected(MetadataHttpError::unreachable(host_or_server(url)));
  }
}

std::shared_ptr<const MetadataHttp> build_metadata_client() {
  return std::make_shared<MetadataClient>(MetadataClientSettings{});
}

std::shared_ptr<const MetadataHttp> metadata_http_client() {
  static const std::shared_ptr<const MetadataHttp> client = build_metadata_client();
  return client;
}

ModelFetcher model_fetcher(std::shared_ptr<const MetadataHttp> client) {
  return [client = std::move(client)](std::string_view url, const std::filesystem::path& path,
                                      const std::function<void(std::uint64_t)>& progress,
                                      const CancelCheck& cancelled) -> std::expected<void, std::string> {
    DownloadProgress each;
    if (progress) each = [&](std::uint64_t received, std::optional<std::uint64_t>) { progress(received); };
    auto done = client->download(url, path, each, cancelled);
    if (!done) return std::unexpected(done.error().display());
    return {};
  };
}

std::string encode_path_segment(std::string_view segment) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  std::string out;
  for (unsigned char c : segment) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::optional<std::string> join_segments(std::string_view base,
                                         std::initializer_list<std::string_view> segments) {
  auto url = base::parse_url(base);
  if (!url) return std::nullopt;
  url->set_search("");
  url->set_hash("");
  std::string out = url->serialize(true);
  while (out.ends_with('/')) out.pop_back();
  for (std::string_view s : segments) {
    out += '/';
    out += encode_path_segment(s);
  }
  return out;
}

}  // namespace quilo::ingest::meta
