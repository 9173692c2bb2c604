#include <fmt/format.h>

#include <system_error>

#include "core.hpp"
#include "quilo/net/client.hpp"
#include "quilo/platform/file.hpp"

namespace quilo::net {

namespace {

using detail::ReplyHead;
using detail::Step;

NetError failure(NetErrorKind kind, std::string detail) {
  NetError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

NetError io_failure(std::error_code err, std::string_view what, const std::filesystem::path& path) {
  NetError e = failure(NetErrorKind::FileIo, fmt::format("{} {}: {}", what, path.string(), err.message()));
  e.io = err;
  return e;
}

void report(const Progress& progress, std::uint64_t done, std::optional<std::uint64_t> total) {
  if (progress) progress(done, total);
}

// Keeps the body in memory within its limit.
class MemorySink final : public detail::Sink {
 public:
  MemorySink(const Request& request, std::uint64_t default_cap)
      : request_(request), default_cap_(default_cap) {}

  std::expected<Step, NetError> on_head(const ReplyHead& head) override {
    head_ = head;
    limit_ = request_.body_limit ? request_.body_limit(head.content_type) : default_cap_;
    if (request_.over_limit == OverLimit::Fail && head.content_length && *head.content_length > limit_) {
      return std::unexpected(failure(
          NetErrorKind::TooLarge,
          fmt::format("a body of {} bytes is over the limit of {} bytes", *head.content_length, limit_)));
    }
    return Step::Continue;
  }

  std::expected<Step, NetError> on_data(std::string_view chunk) override {
    if (chunk.size() > limit_ - body_.size()) {
      if (request_.over_limit == OverLimit::Fail)
        return std::unexpected(
            failure(NetErrorKind::TooLarge, fmt::format("the body is longer than {} bytes", limit_)));
      body_.append(chunk.substr(0, static_cast<std::size_t>(limit_ - body_.size())));
      cut_ = true;
      report(request_.progress, body_.size(), head_.content_length);
      return Step::Stop;
    }
    body_.append(chunk);
    report(request_.progress, body_.size(), head_.content_length);
    return Step::Continue;
  }

  Reply take(std::string final_url) {
    Reply reply;
    reply.status = head_.status;
    reply.headers = std::move(head_.headers);
    reply.content_type = std::move(head_.content_type);
    reply.final_url = std::move(final_url);
    reply.body = std::move(body_);
    reply.cut = cut_;
    return reply;
  }

 private:
  const Request& request_;
  std::uint64_t default_cap_;
  ReplyHead head_;
  std::uint64_t limit_ = 0;
  std::string body_;
  bool cut_ = false;
};

struct ContentRange {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> total;
};

// "bytes START-END/TOTAL" or "bytes START-END/*".
[[nodiscard]] std::optional<ContentRange> parse_content_range(std::optional<std::string_view> field) {
  if (!field) return std::nullopt;
  std::string_view s = *field;
  if (!s.starts_with("bytes ")) return std::nullopt;
  s.remove_prefix(6);
  auto dash = s.find('-');
  auto slash = s.find('/');
  if (dash == s.npos || slash == s.npos || slash < dash) return std::nullopt;
  auto number = [](std::string_view t) -> std::optional<std::uint64_t> {
    if (t.empty() || t.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  auto start = number(s.substr(0, dash));
  if (!start || !number(s.substr(dash + 1, slash - dash - 1))) return std::nullopt;
  ContentRange range{*start, std::nullopt};
  if (s.substr(slash + 1) != "*") {
    range.total = number(s.substr(slash + 1));
    if (!range.total) return std::nullopt;
  }
  return range;
}

// Writes the body to the download's file through a buffer. The file is opened only once the
// reply's status is accepted.
class FileSink final : public detail::Sink {
 public:
  static constexpr std::size_t kBuffer = 64 << 10;

  FileSink(const DownloadRequest& request, std::uint64_t offset) : request_(request), offset_(offset) {}
  ~FileSink() override {
    if (file_) (void)flush();
  }

  std::expected<Step, NetError> on_head(const ReplyHead& head) override {
    status_ = head.status;
    content_type_ = head.content_type;
    bool append = false;
    if (offset_ > 0) {
      if (head.status == 206) {
        auto range = parse_content_range(head.headers.get("Content-Range"));
        if (!range || range->start != offset_) {
          restart_ = true;
          return Step::Stop;
        }
        append = true;
        total_ = range->total;
        if (!total_ && head.content_length) total_ = offset_ + *head.content_length;
      } else if (head.status == 416) {
        // The partial file is not a prefix of what the server has now.
        restart_ = true;
        return Step::Stop;
      } else {
        total_ = head.content_length;  // the range was ignored: the whole file comes again
      }
    } else {
      total_ = head.content_length;
    }
    bool accepted = request_.accept_status ? request_.accept_status(head.status)
                                           : (head.status >= 200 && head.status <= 299);
    if (!accepted) {
      NetError e = failure(NetErrorKind::Status, fmt::format("HTTP {}", head.status));
      e.status = head.status;
      return std::unexpected(std::move(e));
    }
    if (request_.max_length && total_ && *total_ > *request_.max_length) {
      return std::unexpected(failure(
          NetErrorKind::TooLarge,
          fmt::format("a file of {} bytes is over the limit of {} bytes", *total_, *request_.max_length)));
    }
    using Mode = platform::File::Mode;
    auto opened =
        platform::File::open(request_.path, append ? Mode::CreateOrAppend : Mode::CreateOrTruncate, 0666);
    if (!opened) return std::unexpected(io_failure(opened.error(), "creating", request_.path));
    file_.emplace(std::move(*opened));
    resumed_ = append;
    length_ = append ? offset_ : 0;
    buffer_.reserve(kBuffer);
    return Step::Continue;
  }

  std::expected<Step, NetError> on_data(std::string_view chunk) override {
    if (request_.max_length && chunk.size() > *request_.max_length - length_) {
      return std::unexpected(failure(NetErrorKind::TooLarge,
                                     fmt::format("the file is longer than {} bytes", *request_.max_length)));
    }
    if (buffer_.size() + chunk.size() > kBuffer) {
      if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
    }
    if (chunk.size() >= kBuffer) {
      if (auto written = write_all(chunk); !written) return std::unexpected(written.error());
    } else {
      buffer_.append(chunk);
    }
    length_ += chunk.size();
    report(request_.progress, length_, total_);
    return Step::Continue;
  }

  // Flushes, syncs and closes the file.
  std::expected<void, NetError> finish() {
    if (!file_) return std::unexpected(failure(NetErrorKind::Receive, "the reply ended before its body"));
    auto flushed = flush();
    if (flushed) {
      if (auto synced = file_->sync(); !synced)
        flushed = std::unexpected(io_failure(synced.error(), "syncing", request_.path));
    }
    auto closed = file_->close();
    file_.reset();
    if (!closed && flushed) flushed = std::unexpected(io_failure(closed.error(), "closing", request_.path));
    return flushed;
  }

  bool restart() const { return restart_; }

  Downloaded result(std::string final_url) const {
    Downloaded d;
    d.status = status_;
    d.final_url = std::move(final_url);
    d.content_type = content_type_;
    d.length = length_;
    d.expected_length = total_;
    d.resumed = resumed_;
    return d;
  }

 private:
  [[nodiscard]] std::expected<void, NetError> write_all(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (!file_)
      return std::unexpected(
          io_failure(std::make_error_code(std::errc::bad_file_descriptor), "writing", request_.path));
    if (auto written = file_->write_all(bytes); !written)
      return std::unexpected(io_failure(written.error(), "writing", request_.path));
    return {};
  }

  [[nodiscard]] std::expected<void, NetError> flush() {
    auto written = write_all(buffer_);
    buffer_.clear();
    return written;
  }

  const DownloadRequest& request_;
  std::uint64_t offset_;
  std::optional<platform::File> file_;
  std::string buffer_;
  std::uint16_t status_ = 0;
  std::optional<std::string> content_type_;
  std::optional<std::uint64_t> total_;
  std::uint64_t length_ = 0;
  bool resumed_ = false;
  bool restart_ = false;
};

}  // namespace

Client::Client(ClientSettings settings) : core_(std::make_shared<detail::ClientCore>(std::move(settings))) {}

const ClientSettings& Client::settings() const { return core_->settings(); }

std::expected<Reply, NetError> Client::send(const Request& request) const {
  MemorySink sink(request, core_->settings().default_body_cap);
  detail::Exchange exchange;
  exchange.url = request.url;
  exchange.method = request.method;
  exchange.headers = &request.headers;
  exchange.body = &request.body;
  exchange.deadline = core_->deadline(request.total_timeout);
  exchange.cancelled = &request.cancelled;
  auto final_url = core_->run(exchange, sink);
  if (!final_url) return std::unexpected(std::move(final_url.error()));
  return sink.take(std::move(*final_url));
}

std::expected<Downloaded, NetError> Client::download(const DownloadRequest& request) const {
  std::uint64_t offset = 0;
  if (request.resume) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(request.path, ec)) {
      const auto size = std::filesystem::file_size(request.path, ec);
      if (!ec) offset = size;
    }
  }
  const Body no_body;
  const auto deadline = core_->deadline(request.total_timeout);
  // A second round only when the partial file could not be continued.
  for (int round = 0; round < 2; ++round) {
    Headers headers = request.headers;
    if (offset > 0) headers.set("Range", fmt::format("bytes={}-", offset));
    FileSink sink(request, offset);
    detail::Exchange exchange;
    exchange.url = request.url;
    exchange.method = "GET";
    exchange.headers = &headers;
    exchange.body = &no_body;
    exchange.deadline = deadline;
    exchange.cancelled = &request.cancelled;
    auto final_url = core_->run(exchange, sink);
    if (!final_url) return std::unexpected(std::move(final_url.error()));
    if (sink.restart()) {
      offset = 0;
      continue;
    }
    if (auto finished = sink.finish(); !finished)
      return std::unexpected(detail::about(finished.error(), request.url));
    return sink.result(std::move(*final_url));
  }
  return std::unexpected(detail::about(
      failure(NetErrorKind::Receive, "the server would not send the file from its start"), request.url));
}

}  // namespace quilo::net
