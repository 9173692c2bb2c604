#include "quilo/ingest/web/fetch_client.hpp"

#include <utility>

namespace quilo::ingest::web {

namespace {
net::ClientSettings client_settings(const FetchSettings& s) {
  net::ClientSettings out;
  out.user_agent = s.user_agent;
  out.connect_timeout = s.connect_timeout;
  out.longest_silence = s.longest_silence;
  out.total_timeout = s.total_timeout;
  out.max_redirects = s.max_redirects;
  out.accept_encoding = "gzip, deflate";
  return out;
}
}  // namespace

FetchClient::FetchClient(FetchSettings settings)
    : settings_(std::move(settings)), client_(client_settings(settings_)) {}

std::expected<FetchReply, net::NetError> FetchClient::get(const FetchRequest& request) const {
  net::Request req = net::Request::get(request.url);
  if (!request.accept.empty()) req.headers.set("Accept", request.accept);
  if (!settings_.accept_language.empty()) req.headers.set("Accept-Language", settings_.accept_language);
  if (request.body_limit) req.body_limit = request.body_limit;
  req.over_limit = net::OverLimit::Cut;
  if (request.stop) req.cancelled = request.stop;
  auto reply = client_.send(req);
  if (!reply) return std::unexpected(std::move(reply).error());
  FetchReply out;
  out.final_url = std::move(reply->final_url);
  out.content_type = std::move(reply->content_type);
  if (auto cd = reply->headers.get("Content-Disposition")) out.content_disposition = std::string(*cd);
  out.body = std::move(reply->body);
  out.status = reply->status;
  out.cut = reply->cut;
  return out;
}

FetchClientHandle build_fetch_client() { return build_fetch_client(FetchSettings{}); }

FetchClientHandle build_fetch_client(FetchSettings settings) {
  return std::make_shared<const FetchClient>(std::move(settings));
}

}  // namespace quilo::ingest::web
