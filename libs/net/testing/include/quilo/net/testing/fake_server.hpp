#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: fakes of the web services the application
// talks to are built on it, so that no test reaches the internet.
//
//   fake::Server server;                              // listening on an ephemeral port
//   server.route("GET", "/works/*", [](const fake::Recorded& r) {
//     return fake::Reply::ok(R"({"id":1})", "application/json");
//   });
//   server.route("GET", "/slow", fake::Reply::ok("abc").delay(200ms).stall_after(1, 2s));
//   client.send(Request::get(server.url("/works/10.1/x?mailto=a")));
//   server.requests();                                // what arrived, in order
//
// A reply is sent exactly as scripted: the server never compresses, slices by Range or
// otherwise rewrites it on its own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quilo/net/client.hpp"

namespace quilo::net::fake {

// One part of a multipart/form-data request.
struct ReceivedPart {
  std::string name;
  std::string file_name;
  std::string content_type;
  std::string content;
};

// A request as it arrived.
struct Recorded {
  std::string method;
  std::string path;   // as sent, percent escapes kept, without the query
  std::string query;  // as sent, without "?"; empty when there is none
  Headers headers;
  std::string body;                 // empty for a multipart body: see `parts`
  std::vector<ReceivedPart> parts;  // multipart/form-data parts
  int connection = 0;               // the client's port: requests on one connection share it
  std::chrono::steady_clock::time_point arrived;

  std::string header(std::string_view name) const { return std::string(headers.get(name).value_or("")); }
};

// A scripted reply. Build one with a factory, then chain the behaviours wanted.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> content_type;  // unset: no Content-Type field at all
  std::string body;

  enum class Framing : std::uint8_t { Length, Chunked, Close };
  Framing framing = Framing::Length;
  bool endless = false;  // the body repeats for ever (never with Framing::Length)
  bool gzipped = false;
  std::chrono::milliseconds delay_before{0};
  std::optional<std::pair<std::uint64_t, std::chrono::milliseconds>> stall;
  std::optional<std::uint64_t> close_at;
  std::optional<std::pair<std::size_t, std::chrono::milliseconds>> trickle_by;

  static Reply ok(std::string body, std::string content_type = "text/plain");
  static Reply with_status(int status, std::string body = {});
  // A 302 (or the given status) to `location`.
  static Reply redirect(std::string location, int status = 302);
  static Reply too_many_requests(std::chrono::seconds retry_after);
  // `pattern` repeated for ever, chunked.
  static Reply endless_body(std::string pattern, std::string content_type = "application/octet-stream");

  Reply& header(std::string name, std::string value);
  Reply& no_content_type();
  Reply& chunked();         // Transfer-Encoding: chunked
  Reply& without_length();  // no Content-Length: the body ends when the connection closes
  Reply& gzip();            // the body is sent gzip-compressed, with Content-Encoding: gzip
  Reply& delay(std::chrono::milliseconds wait);  // before the status line
  // After `bytes` bytes of the body, send nothing for `wait`.
  Reply& stall_after(std::uint64_t bytes, std::chrono::milliseconds wait);
  // After `bytes` bytes of the body, close the connection.
  Reply& close_after(std::uint64_t bytes);
  // Send the body `bytes` at a time, waiting `every` between pieces.
  Reply& trickle(std::size_t bytes, std::chrono::milliseconds every);
};

using Handler = std::function<Reply(const Recorded&)>;

class Server {
 public:
  Server();
  ~Server();  // ends stalls and delays at once, then stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path` (which may hold a query).
  std::string url(std::string_view path = "/") const;

  // Answers requests of `method` ("*": any) for `path`: an exact path, or a prefix ending in
  // "*". An exact route wins over prefixes, and a longer prefix over a shorter one.
  // Unrouted requests get 404.
  void route(std::string method, std::string path, Handler handler);
  void route(std::string method, std::string path, Reply reply);

  // Serves the files of `folder` under `prefix` ("/files/" serves folder/a.bin as
  // /files/a.bin). With `honour_range`, a "Range: bytes=A-" or "bytes=A-B" request gets 206
  // with Content-Range (416 past the end); without it, ranges are ignored and 200 sends all.
  void serve_folder(std::string prefix, std::filesystem::path folder, bool honour_range = true);

  // Routes prefix/1 .. prefix/hops, each redirecting (302) to the next and the last to
  // `target`; returns the address of the first.
  std::string redirect_chain(std::string prefix, int hops, std::string target);

  // Every request so far, in arrival order.
  std::vector<Recorded> requests() const;
  // How many requests arrived for `path`.
  std::size_t count(std::string_view path) const;

  // Waits up to `wait`, returning early (false) when the server is stopping. For handlers
  // that need their own pauses.
  bool pause(std::chrono::milliseconds wait) const;

  struct State;  // the server's insides

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// Bytes gzip-compressed, for fakes that build encoded bodies themselves.
std::string gzip_bytes(std::string_view bytes);

// A port on 127.0.0.1 that refuses connections for as long as this object lives (it is
// bound, so no other test can take it, but never listens).
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quilo::net::fake
