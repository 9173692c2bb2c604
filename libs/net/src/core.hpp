#pragma once
// The transfer engine behind `Client`: connection lanes, one exchange with its redirects, and
// the sink interface through which a reply's head and body reach the caller's form (memory
// or file).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/net/client.hpp"

namespace quilo::net::detail {

using Clock = std::chrono::steady_clock;

// The head of the reply that ends an exchange (never a redirect that is followed, never 1xx).
struct ReplyHead {
  std::uint16_t status = 0;
  Headers headers;
  std::optional<std::string> content_type;
  // The length of the body as the sink will receive it, when the server states it (absent
  // when the body is decoded on the way).
  std::optional<std::uint64_t> content_length;
};

enum class Step : std::uint8_t { Continue, Stop };  // Stop: end the exchange now, successfully

// Receives the final reply. Errors need only kind and detail: the engine adds host and URL.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual std::expected<Step, NetError> on_head(const ReplyHead& head) = 0;
  [[nodiscard]] virtual std::expected<Step, NetError> on_data(std::string_view chunk) = 0;
};

struct Exchange {
  std::string_view url;
  std::string_view method;
  const Headers* headers = nullptr;
  const Body* body = nullptr;
  std::optional<Clock::time_point> deadline;
  const CancelCheck* cancelled = nullptr;
};

// Fills in the host and the address of an error made without them.
NetError about(NetError error, std::string_view url);

struct Lane;
struct Share;

class ClientCore {
 public:
  explicit ClientCore(ClientSettings settings);
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  const ClientSettings& settings() const { return settings_; }
  [[nodiscard]] std::optional<Clock::time_point> deadline(
      std::optional<std::chrono::milliseconds> per_request) const;

  // Runs one exchange, following redirects, and hands the final reply to the sink. Returns
  // the final address. An exception thrown by a sink or the cancel check is rethrown here.
  [[nodiscard]] std::expected<std::string, NetError> run(const Exchange& exchange, Sink& sink);

 private:
  std::unique_ptr<Lane> acquire(const std::string& origin);
  void release(std::unique_ptr<Lane> lane);

  ClientSettings settings_;
  std::unique_ptr<Share> share_;
  std::string init_error_;  // non-empty when the HTTP library could not be set up
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<Lane>> idle_;  // most recently used last
};

}  // namespace quilo::net::detail
