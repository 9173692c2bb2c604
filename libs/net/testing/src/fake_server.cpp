#include "quilo/net/testing/fake_server.hpp"

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace quilo::net::fake {

namespace {

constexpr std::size_t kPiece = 16 << 10;
// Marks a reply whose Content-Type the server must not add on its own.
constexpr const char* kDropContentType = "X-Fake-Server-Drop-Content-Type";

[[nodiscard]] std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

Reply Reply::ok(std::string body, std::string content_type) {
  Reply r;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::with_status(int status, std::string body) {
  Reply r = ok(std::move(body));
  r.status = status;
  return r;
}

Reply Reply::redirect(std::string location, int status) {
  Reply r = with_status(status, "moved");
  r.header("Location", std::move(location));
  return r;
}

Reply Reply::too_many_requests(std::chrono::seconds retry_after) {
  Reply r = with_status(429, "slow down");
  r.header("Retry-After", std::to_string(retry_after.count()));
  return r;
}

Reply Reply::endless_body(std::string pattern, std::string content_type) {
  Reply r = ok(pattern.empty() ? std::string("x") : std::move(pattern), std::move(content_type));
  r.endless = true;
  r.framing = Framing::Chunked;
  return r;
}

Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
Reply& Reply::no_content_type() {
  content_type.reset();
  return *this;
}
Reply& Reply::chunked() {
  framing = Framing::Chunked;
  return *this;
}
Reply& Reply::without_length() {
  framing = Framing::Close;
  return *this;
}
Reply& Reply::gzip() {
  gzipped = true;
  return *this;
}
Reply& Reply::delay(std::chrono::milliseconds wait) {
  delay_before = wait;
  return *this;
}
Reply& Reply::stall_after(std::uint64_t bytes, std::chrono::milliseconds wait) {
  stall = std::make_pair(bytes, wait);
  return *this;
}
Reply& Reply::close_after(std::uint64_t bytes) {
  close_at = bytes;
  return *this;
}
Reply& Reply::trickle(std::size_t bytes, std::chrono::milliseconds every) {
  trickle_by = std::make_pair(std::max<std::size_t>(1, bytes), every);
  return *this;
}

std::string gzip_bytes(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>(bytes.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Server::State {
  struct Route {
    std::string method;
    std::string path;  // without the "*" of a prefix
    bool prefix = false;
    Handler handler;
  };

  httplib::Server server;
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable wake;
  bool stopping = false;
  std::vector<Route> routes;
  std::vector<Recorded> log;

  bool pause(std::chrono::milliseconds wait) const {
    std::unique_lock<std::mutex> lock(mutex);
    return !wake.wait_for(lock, wait, [&] { return stopping; });
  }

  std::optional<Handler> find(const std::string& method, const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex);
    const Route* best = nullptr;
    for (const Route& r : routes) {
      if (r.method != "*" && r.method != method) continue;
      if (!r.prefix) {
        if (r.path == path) return r.handler;
        continue;
      }
      if (path.starts_with(r.path) && (!best || r.path.size() > best->path.size())) best = &r;
    }
    if (best) return best->handler;
    return std::nullopt;
  }
};

namespace {

Recorded record(const httplib::Request& req) {
  Recorded r;
  r.arrived = std::chrono::steady_clock::now();
  r.method = req.method;
  auto question = req.target.find('?');
  r.path = req.target.substr(0, question);
  if (question != std::string::npos) r.query = req.target.substr(question + 1);
  for (const auto& [name, value] : req.headers) {
    // The server's own bookkeeping fields are not part of what the client sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
      continue;
    r.headers.add(name, value);
  }
  r.body = req.body;
  for (const auto& [name, file] : req.files) {
    r.parts.push_back(ReceivedPart{file.name, file.filename, file.content_type, file.content});
  }
  r.connection = req.remote_port;
  return r;
}

// Sends the next piece of a scripted body; false closes the connection.
bool send_piece(const Reply& reply, const std::string& body, const Server::State& state, std::uint64_t offset,
                httplib::DataSink& sink, bool& stalled) {
  if (!reply.endless && offset >= body.size()) {
    // A body without a length ends by closing the connection; the library would keep it open
    // after done(), so the provider gives up instead, which closes it.
    if (reply.framing == Reply::Framing::Close) return false;
    if (reply.framing == Reply::Framing::Chunked) sink.done();
    return true;
  }
  if (reply.close_at && offset >= *reply.close_at) return false;
  if (reply.stall && !stalled && offset >= reply.stall->first) {
    stalled = true;
    if (!state.pause(reply.stall->second)) return false;
  }
  std::uint64_t piece = reply.trickle_by ? reply.trickle_by->first : kPiece;
  if (!reply.endless) piece = std::min<std::uint64_t>(piece, body.size() - offset);
  if (reply.close_at) piece = std::min<std::uint64_t>(piece, *reply.close_at - offset);
  if (reply.stall && !stalled) piece = std::min<std::uint64_t>(piece, reply.stall->first - offset);
  if (reply.trickle_by && offset > 0 && !state.pause(reply.trickle_by->second)) return false;
  std::string bytes;
  if (reply.endless) {
    bytes.resize(piece);
    for (std::uint64_t i = 0; i < piece; ++i) bytes[i] = body[(offset + i) % body.size()];
  } else {
    bytes = body.substr(offset, piece);
  }
  return sink.write(bytes.data(), bytes.size());
}

void answer(const Reply& scripted, const Server::State& state, httplib::Response& res) {
  if (scripted.delay_before.count() > 0 && !state.pause(scripted.delay_before)) {
    res.status = 503;
    return;
  }
  auto reply = std::make_shared<Reply>(scripted);
  auto body = std::make_shared<std::string>(reply->gzipped ? gzip_bytes(reply->body) : reply->body);
  res.status = reply->status;
  for (const auto& [name, value] : reply->headers) res.headers.emplace(name, value);
  if (reply->gzipped) res.headers.emplace("Content-Encoding", "gzip");
  const std::string content_type = reply->content_type.value_or("");
  if (!reply->content_type) res.headers.emplace(kDropContentType, "1");

  const bool scripted_body = reply->framing != Reply::Framing::Length || reply->endless || reply->stall ||
                             reply->close_at || reply->trickle_by;
  if (!scripted_body) {
    res.set_content(*body, content_type);
    return;
  }
  auto stalled = std::make_shared<bool>(false);
  const Server::State* st = &state;
  switch (reply->framing) {
    case Reply::Framing::Length:
      res.set_content_provider(body->size(), content_type,
                               [reply, body, st, stalled](size_t offset, size_t, httplib::DataSink& sink) {
                                 return send_piece(*reply, *body, *st, offset, sink, *stalled);
                               });
      break;
    case Reply::Framing::Chunked:
      res.set_chunked_content_provider(content_type,
                                       [reply, body, st, stalled](size_t offset, httplib::DataSink& sink) {
                                         return send_piece(*reply, *body, *st, offset, sink, *stalled);
                                       });
      break;
    case Reply::Framing::Close:
      res.set_content_provider(content_type,
                               [reply, body, st, stalled](size_t offset, httplib::DataSink& sink) {
                                 return send_piece(*reply, *body, *st, offset, sink, *stalled);
                               });
      break;
  }
}

}  // namespace

Server::Server() : state_(std::make_shared<State>()) {
  State& st = *state_;
  st.server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  st.server.set_tcp_nodelay(true);
  st.server.set_keep_alive_max_count(10000);
  st.server.set_keep_alive_timeout(2);
  st.server.set_read_timeout(5);
  st.server.set_write_timeout(5);
  auto handler = [&st](const httplib::Request& req, httplib::Response& res) {
    Recorded recorded = record(req);
    {
      std::lock_guard<std::mutex> lock(st.mutex);
      st.log.push_back(recorded);
    }
    // The library would otherwise slice bodies by the request's Range and compress them when
    // the client accepts gzip; a fake sends exactly what it scripts. The request object is
    // the server's own, handed over as const.
    auto& mutable_req = const_cast<httplib::Request&>(req);
    mutable_req.ranges.clear();
    mutable_req.headers.erase("Accept-Encoding");
    auto found = st.find(recorded.method == "HEAD" ? std::string("GET") : recorded.method, recorded.path);
    if (!found && recorded.method == "HEAD") found = st.find("HEAD", recorded.path);
    Reply reply = found ? (*found)(recorded) : Reply::with_status(404, "no route");
    if (reply.framing == Reply::Framing::Close) {
      // Tell the client so, as a real server would.
      mutable_req.headers.erase("Connection");
      mutable_req.headers.emplace("Connection", "close");
    }
    answer(reply, st, res);
  };
  st.server.Get(".*", handler);
  st.server.Post(".*", handler);
  st.server.Put(".*", handler);
  st.server.Patch(".*", handler);
  st.server.Delete(".*", handler);
  st.server.Options(".*", handler);
  st.server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.has_header(kDropContentType)) {
      res.headers.erase(kDropContentType);
      res.headers.erase("Content-Type");
    }
  });
  int port = st.server.bind_to_any_port("127.0.0.1");
  port_ = port > 0 ? static_cast<std::uint16_t>(port) : 0;
  st.thread = std::thread([&st] { st.server.listen_after_bind(); });
  // Until it runs, the server could not be stopped.
  while (port_ != 0 && !st.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Server::~Server() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string Server::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void Server::route(std::string method, std::string path, Handler handler) {
  State::Route r;
  r.method = std::move(method);
  r.prefix = path.ends_with('*');
  if (r.prefix) path.pop_back();
  r.path = std::move(path);
  r.handler = std::move(handler);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->routes.push_back(std::move(r));
}

void Server::route(std::string method, std::string path, Reply reply) {
  route(std::move(method), std::move(path), [reply = std::move(reply)](const Recorded&) { return reply; });
}

void Server::serve_folder(std::string prefix, std::filesystem::path folder, bool honour_range) {
  const std::string base = prefix;
  route("GET", prefix + "*", [base, folder, honour_range](const Recorded& r) {
    std::string name = r.path.substr(base.size());
    if (name.empty() || name.find("..") != std::string::npos) return Reply::with_status(404, "no such file");
    std::ifstream in(folder / name, std::ios::binary);
    if (!in) return Reply::with_status(404, "no such file");
    std::ostringstream all;
    all << in.rdbuf();
    std::string bytes = all.str();
    const std::uint64_t size = bytes.size();
    std::string range = r.header("Range");
    if (honour_range && range.starts_with("bytes=")) {
      std::string_view spec = std::string_view(range).substr(6);
      auto dash = spec.find('-');
      auto first = dash == spec.npos ? std::nullopt : number(spec.substr(0, dash));
      if (first) {
        std::uint64_t last = size == 0 ? 0 : size - 1;
        if (auto end = number(spec.substr(dash + 1))) last = std::min(last, *end);
        if (*first >= size || *first > last) {
          Reply r416 = Reply::with_status(416, "");
          r416.header("Content-Range", "bytes */" + std::to_string(size));
          return r416;
        }
        Reply partial = Reply::ok(bytes.substr(*first, last - *first + 1), "application/octet-stream");
        partial.status = 206;
        partial.header("Content-Range", "bytes " + std::to_string(*first) + "-" + std::to_string(last) + "/" +
                                            std::to_string(size));
        return partial;
      }
    }
    Reply whole = Reply::ok(std::move(bytes), "application/octet-stream");
    if (honour_range) whole.header("Accept-Ranges", "bytes");
    return whole;
  });
}

std::string Server::redirect_chain(std::string prefix, int hops, std::string target) {
  for (int i = 1; i <= hops; ++i) {
    std::string next = i < hops ? prefix + "/" + std::to_string(i + 1) : target;
    route("*", prefix + "/" + std::to_string(i), Reply::redirect(next));
  }
  return url(prefix + "/1");
}

std::vector<Recorded> Server::requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->log;
}

std::size_t Server::count(std::string_view path) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->log.begin(), state_->log.end(),
                                                [&](const Recorded& r) { return r.path == path; }));
}

bool Server::pause(std::chrono::milliseconds wait) const { return state_->pause(wait); }

std::string ClosedPort::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

}  // namespace quilo::net::fake
