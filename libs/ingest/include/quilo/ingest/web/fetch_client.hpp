#pragma once
// The page-fetch client: one desktop-browser identity for every web page, landing page and
// PDF link the application reads, over the shared HTTP client. Built once at start-up and
// shared by handle; any number of threads may use it at once. Its calls block.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quilo/net/client.hpp"
#include "quilo/net/error.hpp"

namespace quilo::ingest::web {

// Answers true when the work is to stop.
using StopCheck = std::function<bool()>;

// The identity a desktop browser sends, so that sites serve their ordinary pages.
inline constexpr std::string_view kDesktopUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0.0.0 Safari/537.36";

struct FetchSettings {
  std::string user_agent{kDesktopUserAgent};
  std::string accept_language = "en-US,en;q=0.9";
  unsigned max_redirects = 10;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds longest_silence{std::chrono::seconds(30)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(180)};
};

struct FetchRequest {
  std::string url;
  std::string accept;  // the Accept header's value
  // Gets the reply's content type (absent when the server sent none) and answers the most
  // body bytes to read; a longer body is cut there and the reply says so.
  std::function<std::uint64_t(std::optional<std::string_view> content_type)> body_limit;
  StopCheck stop;  // asked while the transfer runs; true ends it with a Cancelled error
};

struct FetchReply {
  std::string final_url;  // after redirects
  std::optional<std::string> content_type;
  std::optional<std::string> content_disposition;  // the file name a download carries
  std::string body;
  std::uint16_t status = 0;
  bool cut = false;  // the body was longer than the limit and was cut at it
};

class FetchClient {
 public:
  explicit FetchClient(FetchSettings settings = {});
  // Any status is a reply; no connection, a time-out or a refused or looping redirect is an
  // error value.
  [[nodiscard]] std::expected<FetchReply, net::NetError> get(const FetchRequest& request) const;
  const FetchSettings& settings() const { return settings_; }

 private:
  FetchSettings settings_;
  net::Client client_;
};

using FetchClientHandle = std::shared_ptr<const FetchClient>;

FetchClientHandle build_fetch_client();
FetchClientHandle build_fetch_client(FetchSettings settings);

}  // namespace quilo::ingest::web
