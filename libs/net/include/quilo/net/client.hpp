#pragma once
// The application's one HTTP client. Every subsystem that talks to a web server (metadata
// services, page fetching, model downloads, the conversion service) builds its own small
// client on top of this one, choosing its settings and reading the replies its own way.
//
// A `Client` holds settings and a pool of connections; copies share both, and any number of
// threads may use one at once. Its calls block the calling thread, so they belong on blocking
// workers or plain threads, never on a thread that drives asynchronous tasks. Nothing here
// throws: every failure is a `NetError`. An exception thrown by one of the caller's own
// callbacks stops the transfer and is rethrown to the caller once the transfer is cleaned up.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quilo/net/error.hpp"

namespace quilo::net {

// Header fields in the order given or received; names compare without regard to ASCII case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields);

  void add(std::string_view name, std::string_view value);
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // The first field of that name.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& entries() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One part of a multipart/form-data body: a text field, or a file given as bytes or streamed
// from disk.
struct FormPart {
  std::string name;
  std::string value;                          // the field's text, or the file's bytes when `file` is unset
  std::optional<std::filesystem::path> file;  // streamed from this file
  std::optional<std::string> file_name;       // sent as filename=; a `file` part defaults to its name
  std::optional<std::string> content_type;

  static FormPart field(std::string name, std::string value);
  static FormPart file_part(std::string name, std::filesystem::path path, std::string content_type);
};

struct BytesBody {
  std::string bytes;
  std::string content_type;  // empty: no Content-Type field
};
struct FileBody {
  std::filesystem::path path;  // streamed, never read whole into memory
  std::string content_type;
};
struct FormBody {
  std::vector<FormPart> parts;
};
using Body = std::variant<std::monostate, BytesBody, FileBody, FormBody>;

// Gets the reply's content type (absent when the server sent none) and answers the most body
// bytes to keep.
using BodyLimit = std::function<std::uint64_t(std::optional<std::string_view> content_type)>;
// Asked between chunks and while the server is silent; true stops the transfer.
using CancelCheck = std::function<bool()>;
// Bytes received so far (for a download: bytes in the file) and the expected total when the
// server states it.
using Progress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// What happens to a body longer than its limit: cut at the limit (the reply says so) or fail
// with TooLarge.
enum class OverLimit : std::uint8_t { Fail, Cut };

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  Body body;
  // No limit function: the client's `default_body_cap`.
  BodyLimit body_limit;
  OverLimit over_limit = OverLimit::Fail;
  // Replaces the client's total time-out for this request (redirects included).
  std::optional<std::chrono::milliseconds> total_timeout;
  CancelCheck cancelled;
  Progress progress;

  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }
};

struct Reply {
  std::uint16_t status = 0;
  Headers headers;                          // of the last reply, redirects not included
  std::optional<std::string> content_type;  // the Content-Type field as sent
  std::string final_url;                    // after redirects, without fragment
  std::string body;                         // decoded when the client accepts encodings
  bool cut = false;                         // the body was longer than its limit and was cut
};

struct DownloadRequest {
  std::string url;
  std::filesystem::path path;
  Headers headers;
  // Continue a partial file at `path` with a Range request. A server that ignores the range
  // gets the file written again from the start.
  bool resume = false;
  // Which statuses are written to the file; unset: 200 to 299. For any other status no file
  // is created (an existing one is left as it was) and the download fails with Status.
  std::function<bool(std::uint16_t)> accept_status;
  // The file may not grow beyond this; a longer body fails with TooLarge.
  std::optional<std::uint64_t> max_length;
  std::optional<std::chrono::milliseconds> total_timeout;
  CancelCheck cancelled;
  Progress progress;
};

struct Downloaded {
  std::uint16_t status = 0;
  std::string final_url;
  std::optional<std::string> content_type;
  std::uint64_t length = 0;                      // the file's length at the end
  std::optional<std::uint64_t> expected_length;  // the whole file's length, when stated
  bool resumed = false;                          // an existing partial file was continued
};

struct ClientSettings {
  std::string user_agent;  // empty: no User-Agent field
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Longest time without a byte sent or received once connected.
  std::chrono::milliseconds longest_silence{std::chrono::seconds(30)};
  // For each request, redirects included; a request may set its own.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Redirects followed per request; 0 refuses them (a redirect fails with TooManyRedirects).
  unsigned max_redirects = 10;
  // The Accept-Encoding value, such as "gzip, deflate"; bodies in those encodings are decoded
  // and their limits count decoded bytes. Unset: none asked for and none decoded.
  std::optional<std::string> accept_encoding;
  // Use the http_proxy, https_proxy and no_proxy environment variables.
  bool proxy_from_environment = true;
  // The limit on a body kept in memory when a request gives no limit function.
  std::uint64_t default_body_cap = 32ull << 20;
};

// Bounds on what a server may send, whatever the settings.
inline constexpr std::size_t kMaxHeaderLines = 500;        // per reply
inline constexpr std::size_t kMaxHeaderBytes = 256 << 10;  // per reply

namespace detail {
class ClientCore;
}

class Client {
 public:
  explicit Client(ClientSettings settings = {});

  const ClientSettings& settings() const;

  // Sends the request and reads the whole reply into memory (within its body limit). Any
  // status is a reply; only a failure to get one is an error.
  [[nodiscard]] std::expected<Reply, NetError> send(const Request& request) const;

  // Streams the reply body into a file through a buffer, then flushes and syncs it. On a
  // failure after the file was created, what was written stays in it.
  [[nodiscard]] std::expected<Downloaded, NetError> download(const DownloadRequest& request) const;

 private:
  std::shared_ptr<detail::ClientCore> core_;
};

}  // namespace quilo::net
