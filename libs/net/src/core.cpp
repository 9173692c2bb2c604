#include "core.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <span>
#include <system_error>

#include "quilo/base/url.hpp"
#include "quilo/platform/file.hpp"

namespace quilo::net::detail {

namespace {

// Connection lanes kept idle for reuse, and connections each lane keeps open.
constexpr std::size_t kIdleLanes = 8;
constexpr long kConnectionsPerLane = 4;
// The body of a redirect is read and dropped up to this size, so that its connection can
// be reused; a longer one is cut off.
constexpr std::uint64_t kRedirectBodyDrop = 64 << 10;
// How often the transfer loop looks at the cancel check and the clocks while nothing arrives.
constexpr std::chrono::milliseconds kPollInterval{50};
// Addresses quoted in error texts are shortened to this many bytes.
constexpr std::size_t kQuotedUrlBytes = 300;

std::once_flag g_curl_once;
CURLcode g_curl_init = CURLE_OK;

// curl_global_init is not safe to race with other threads' first use, so the first client
// does it once for the process; it is never undone.
CURLcode curl_ready() {
  std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return g_curl_init;
}

std::string shortened(std::string_view url) {
  if (url.size() <= kQuotedUrlBytes) return std::string(url);
  return std::string(url.substr(0, kQuotedUrlBytes)) + "...";
}

std::string ms_text(std::chrono::milliseconds ms) { return fmt::format("{} ms", ms.count()); }

NetError error(NetErrorKind kind, std::string detail) {
  NetError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

NetError io_error(std::error_code err, std::string_view what) {
  NetError e = error(NetErrorKind::FileIo, fmt::format("{}: {}", what, err.message()));
  e.io = err;
  return e;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

// Text that goes into a header line or a form part's head may not break the line.
bool is_line_safe(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view s) {
  s = trim(s);
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

bool is_followed_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

NetErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT: return NetErrorKind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return NetErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT: return NetErrorKind::Timeout;
    case CURLE_TOO_MANY_REDIRECTS: return NetErrorKind::TooManyRedirects;
    case CURLE_FILESIZE_EXCEEDED: return NetErrorKind::TooLarge;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return NetErrorKind::Tls;
    case CURLE_FAILED_INIT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION: return NetErrorKind::Internal;
    default: return NetErrorKind::Receive;
  }
}

// Owners of the C resources of one hop.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct FileReader {
  std::optional<platform::File> file;
  std::error_code error;
};

std::size_t read_body_file(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* reader = static_cast<FileReader*>(user);
  auto got = reader->file->read(std::span(reinterpret_cast<std::uint8_t*>(buffer), size * count));
  if (!got) {
    reader->error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// curl rewinds the body when it sends the request again on a fresh connection (a kept
// connection that the server had closed).
int seek_body_file(void* user, curl_off_t offset, int origin) {
  auto* reader = static_cast<FileReader*>(user);
  if (origin != SEEK_SET || offset < 0 || !reader->file->seek(static_cast<std::uint64_t>(offset)))
    return CURL_SEEKFUNC_CANTSEEK;
  return CURL_SEEKFUNC_OK;
}

// What the callbacks of one hop share with the loop that drives it.
struct HopState {
  Sink* sink = nullptr;
  const CancelCheck* cancelled = nullptr;
  bool decoding = false;

  // The reply being read (1xx replies and redirects come before the final one).
  std::uint16_t status = 0;
  Headers headers;
  std::size_t header_lines = 0;
  std::size_t header_bytes = 0;
  bool head_done = false;
  bool redirecting = false;
  std::uint64_t dropped = 0;

  // How the hop ends, when a callback ends it.
  std::optional<NetError> failure;
  bool stopped = false;  // ended early on purpose: a cut body or a redirect's dropped body
  std::exception_ptr thrown;

  bool connected = false;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_upload = 0;
};

void end_of_head(HopState& st) {
  st.head_done = true;
  // Every redirect is noticed, also when redirects are refused: the exchange then fails.
  if (is_followed_redirect(st.status) && st.headers.contains("Location")) {
    st.redirecting = true;
    return;
  }
  ReplyHead head;
  head.status = st.status;
  head.headers = st.headers;
  if (auto ct = st.headers.get("Content-Type")) head.content_type = std::string(*ct);
  auto encoding = st.headers.get("Content-Encoding");
  bool decoded = st.decoding && encoding && !ascii_iequals(trim(*encoding), "identity");
  if (!decoded && !st.headers.contains("Transfer-Encoding")) {
    if (auto len = st.headers.get("Content-Length")) head.content_length = parse_u64(*len);
  }
  auto step = st.sink->on_head(head);
  if (!step) {
    st.failure = std::move(step.error());
  } else if (*step == Step::Stop) {
    st.stopped = true;
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& st = *static_cast<HopState*>(user);
  const std::size_t len = size * count;
  st.last_activity = Clock::now();
  st.header_bytes += len;
  st.header_lines += 1;
  if (st.header_lines > kMaxHeaderLines || st.header_bytes > kMaxHeaderBytes) {
    st.failure = error(NetErrorKind::TooLarge, fmt::format("the header is longer than {} lines or {} bytes",
                                                           kMaxHeaderLines, kMaxHeaderBytes));
    return 0;
  }
  if (st.head_done) return len;  // trailer fields after a chunked body
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    st.status = 0;
    st.headers = Headers();
    auto space = line.find(' ');
    if (space != line.npos && line.size() >= space + 4) {
      auto code = parse_u64(line.substr(space + 1, 3));
      if (code) st.status = static_cast<std::uint16_t>(*code);
    }
    return len;
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    if (st.status >= 100 && st.status < 200) return len;  // an interim reply; the real one follows
    try {
      end_of_head(st);
    } catch (...) { st.thrown = std::current_exception(); }
    return (st.failure || st.stopped || st.thrown) ? 0 : len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !st.headers.empty()) {
    // A folded continuation of the previous field.
    auto last = st.headers.entries().back();
    st.headers.remove(last.first);
    st.headers.add(last.first, last.second + " " + std::string(content));
    return len;
  }
  auto colon = content.find(':');
  if (colon == content.npos) return len;
  st.headers.add(trim(content.substr(0, colon)), trim(content.substr(colon + 1)));
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& st = *static_cast<HopState*>(user);
  const std::size_t len = size * count;
  st.last_activity = Clock::now();
  if (st.redirecting) {
    st.dropped += len;
    if (st.dropped > kRedirectBodyDrop) {
      st.stopped = true;
      return 0;
    }
    return len;
  }
  try {
    if (st.cancelled && *st.cancelled && (*st.cancelled)()) {
      st.failure = error(NetErrorKind::Cancelled, "cancelled");
      return 0;
    }
    auto step = st.sink->on_data(std::string_view(data, len));
    if (!step) {
      st.failure = std::move(step.error());
      return 0;
    }
    if (*step == Step::Stop) {
      st.stopped = true;
      return 0;
    }
  } catch (...) {
    st.thrown = std::current_exception();
    return 0;
  }
  return len;
}

int on_connected(void* user, char*, char*, int, int) {
  auto& st = *static_cast<HopState*>(user);
  st.connected = true;
  st.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

struct HopOutcome {
  bool redirect = false;
  std::string location;
  std::uint16_t status = 0;
};

}  // namespace

struct Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Share() {
    if (handle) curl_share_cleanup(handle);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto* share = static_cast<Share*>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) share->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    auto* share = static_cast<Share*>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) share->locks[data].unlock();
  }
};

// One transfer at a time: an easy handle and the multi handle that drives it and keeps its
// connections open between transfers. Connections are not shared between lanes (curl does not
// support one connection cache used by several threads at once); name lookups and TLS
// sessions are, through the client's share handle.
struct Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;

  Lane() = default;
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

ClientCore::ClientCore(ClientSettings settings)
    : settings_(std::move(settings)), share_(std::make_unique<Share>()) {
  if (CURLcode code = curl_ready(); code != CURLE_OK) {
    init_error_ = curl_easy_strerror(code);
    return;
  }
  share_->handle = curl_share_init();
  if (!share_->handle) {
    init_error_ = "no share handle";
    return;
  }
  curl_share_setopt(share_->handle, CURLSHOPT_LOCKFUNC, &Share::lock);
  curl_share_setopt(share_->handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
  curl_share_setopt(share_->handle, CURLSHOPT_USERDATA, share_.get());
  curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ClientCore::~ClientCore() {
  // Lanes use the share handle: they go first.
  idle_.clear();
}

std::optional<Clock::time_point> ClientCore::deadline(
    std::optional<std::chrono::milliseconds> per_request) const {
  auto limit = per_request ? per_request : settings_.total_timeout;
  if (!limit) return std::nullopt;
  return Clock::now() + *limit;
}

std::unique_ptr<Lane> ClientCore::acquire(const std::string& origin) {
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (!idle_.empty()) {
      auto it =
          std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& l) { return l->origin == origin; });
      auto pick = it != idle_.rend() ? std::prev(it.base()) : std::prev(idle_.end());
      std::unique_ptr<Lane> lane = std::move(*pick);
      idle_.erase(pick);
      return lane;
    }
  }
  auto lane = std::make_unique<Lane>();
  lane->multi = curl_multi_init();
  lane->easy = curl_easy_init();
  if (!lane->multi || !lane->easy) return nullptr;
  curl_multi_setopt(lane->multi, CURLMOPT_MAXCONNECTS, kConnectionsPerLane);
  return lane;
}

void ClientCore::release(std::unique_ptr<Lane> lane) {
  std::unique_ptr<Lane> dropped;
  std::lock_guard<std::mutex> lock(pool_mutex_);
  idle_.push_back(std::move(lane));
  if (idle_.size() > kIdleLanes) {
    dropped = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
}

namespace {

// Sets up the easy handle for one hop, runs it to its end and says how it ended.
class Hop {
 public:
  Hop(const ClientSettings& settings, CURLSH* share, Lane& lane, HopState& st)
      : settings_(settings), share_(share), lane_(lane), st_(st) {}

  std::expected<HopOutcome, NetError> run(const base::Url& url, std::string_view method,
                                          const Headers& headers, const Body& body,
                                          std::optional<Clock::time_point> deadline) {
    CURL* easy = lane_.easy;
    curl_easy_reset(easy);
    errbuf_[0] = '\0';
    const std::string target = url.serialize(true);
    curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf_.data());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &st_);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &st_);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_connected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &st_);
    if (!settings_.user_agent.empty())
      curl_easy_setopt(easy, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    if (settings_.accept_encoding) {
      curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, settings_.accept_encoding->c_str());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    if (!settings_.proxy_from_environment) curl_easy_setopt(easy, CURLOPT_PROXY, "");

    auto connect = settings_.connect_timeout;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0)
        return std::unexpected(error(NetErrorKind::Timeout, "the total time-out ran out"));
      // The transfer loop keeps the deadline itself; curl only bounds the connection's set-up.
      connect = std::min(connect, left);
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long>(1, connect.count())));

    if (!is_token(method))
      return std::unexpected(error(NetErrorKind::InvalidRequest, "the method is not a token"));
    auto body_set = set_body(method, body);
    if (!body_set) return std::unexpected(body_set.error());
    auto headers_set = set_headers(headers, !std::holds_alternative<std::monostate>(body));
    if (!headers_set) return std::unexpected(headers_set.error());

    auto code = drive(deadline);
    if (!code) return std::unexpected(code.error());
    if (st_.thrown) return HopOutcome{};
    if (st_.failure) return std::unexpected(*st_.failure);
    if (*code != CURLE_OK && !(st_.stopped && *code == CURLE_WRITE_ERROR)) {
      if (reader_.error) return std::unexpected(io_error(reader_.error, "reading the request body"));
      std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_.data()) : curl_easy_strerror(*code);
      return std::unexpected(error(kind_of(*code), std::move(detail)));
    }
    if (!st_.head_done) return std::unexpected(error(NetErrorKind::Receive, "the server sent no reply"));
    HopOutcome out;
    out.status = st_.status;
    if (st_.redirecting) {
      out.redirect = true;
      out.location = std::string(*st_.headers.get("Location"));
    }
    return out;
  }

 private:
  [[nodiscard]] std::expected<void, NetError> set_body(std::string_view method, const Body& body) {
    CURL* easy = lane_.easy;
    const bool is_post = method == "POST";
    if (std::holds_alternative<std::monostate>(body)) {
      if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      } else if (method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      } else {
        custom_method_ = std::string(method);
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, custom_method_.c_str());
      }
      return {};
    }
    if (!is_post) {
      custom_method_ = std::string(method);
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, custom_method_.c_str());
    }
    if (const auto* bytes = std::get_if<BytesBody>(&body)) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->bytes.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes->bytes.data());
      content_type_ = bytes->content_type;
      return {};
    }
    if (const auto* file = std::get_if<FileBody>(&body)) {
      auto opened = platform::File::open(file->path, platform::File::Mode::Read);
      if (!opened)
        return std::unexpected(io_error(opened.error(), fmt::format("reading {}", file->path.string())));
      auto info = opened->info();
      if (!info)
        return std::unexpected(io_error(info.error(), fmt::format("reading {}", file->path.string())));
      reader_.file.emplace(std::move(*opened));
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(info->size));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_body_file);
      curl_easy_setopt(easy, CURLOPT_READDATA, &reader_);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &seek_body_file);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &reader_);
      content_type_ = file->content_type;
      return {};
    }
    const auto& form = std::get<FormBody>(body);
    mime_.reset(curl_mime_init(easy));
    if (!mime_) return std::unexpected(error(NetErrorKind::Internal, "no form body"));
    for (const FormPart& part : form.parts) {
      if (!is_line_safe(part.name) || !is_line_safe(part.file_name.value_or("")) ||
          !is_line_safe(part.content_type.value_or("")))
        return std::unexpected(
            error(NetErrorKind::InvalidRequest, "a form part's name or type holds a line break"));
      curl_mimepart* p = curl_mime_addpart(mime_.get());
      curl_mime_name(p, part.name.c_str());
      if (part.file) {
        auto readable = platform::File::open(*part.file, platform::File::Mode::Read);
        if (!readable)
          return std::unexpected(io_error(readable.error(), fmt::format("reading {}", part.file->string())));
        if (curl_mime_filedata(p, part.file->c_str()) != CURLE_OK)
          return std::unexpected(error(NetErrorKind::FileIo, fmt::format("reading {}", part.file->string())));
      } else {
        curl_mime_data(p, part.value.data(), part.value.size());
      }
      if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime_.get());
    return {};
  }

  [[nodiscard]] std::expected<void, NetError> set_headers(const Headers& headers, bool has_body) {
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (next) list = next;
      return next != nullptr;
    };
    bool ok = true;
    for (const auto& [name, value] : headers.entries()) {
      if (!is_token(name) || !is_line_safe(value)) {
        curl_slist_free_all(list);
        return std::unexpected(error(NetErrorKind::InvalidRequest,
                                     fmt::format("the header field {} is not valid", shortened(name))));
      }
      // "Name;" is curl's way to send a field with an empty value ("Name:" would remove it).
      ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (has_body) {
      if (!headers.contains("Content-Type") && content_type_) {
        ok = ok && append(content_type_->empty() ? "Content-Type:" : "Content-Type: " + *content_type_);
      }
      // No waiting for "100 Continue": the servers we talk to take the body or close.
      ok = ok && append("Expect:");
    }
    headers_.reset(list);
    if (!ok) return std::unexpected(error(NetErrorKind::Internal, "out of memory for header fields"));
    if (list) curl_easy_setopt(lane_.easy, CURLOPT_HTTPHEADER, list);
    return {};
  }

  // Drives the transfer, watching the cancel check, the longest silence and the deadline.
  [[nodiscard]] std::expected<CURLcode, NetError> drive(std::optional<Clock::time_point> deadline) {
    CURLM* multi = lane_.multi;
    CURL* easy = lane_.easy;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
      return std::unexpected(error(NetErrorKind::Internal, "the transfer could not start"));
    st_.last_activity = Clock::now();
    std::optional<CURLcode> result;
    std::optional<NetError> stop;
    while (true) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        stop = error(NetErrorKind::Internal, curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
      }
      if (result || st_.thrown) break;
      const auto now = Clock::now();
      try {
        if (st_.cancelled && *st_.cancelled && (*st_.cancelled)()) {
          stop = error(NetErrorKind::Cancelled, "cancelled");
          break;
        }
      } catch (...) {
        st_.thrown = std::current_exception();
        break;
      }
      curl_off_t uploaded = 0;
      if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK &&
          uploaded != st_.last_upload) {
        st_.last_upload = uploaded;
        st_.last_activity = now;
      }
      if (deadline && now >= *deadline) {
        stop = error(NetErrorKind::Timeout, "no complete reply within the total time-out");
        break;
      }
      auto wait = kPollInterval;
      if (st_.connected) {
        auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - st_.last_activity);
        if (silent >= settings_.longest_silence) {
          stop = error(NetErrorKind::Timeout, fmt::format("nothing arrived for {}", ms_text(silent)));
          break;
        }
        wait = std::min(wait, settings_.longest_silence - silent);
      }
      if (deadline)
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now) +
                                  std::chrono::milliseconds(1));
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long>(1, wait.count())), nullptr);
    }
    // Removing an unfinished transfer closes its connection; a finished one stays for reuse.
    curl_multi_remove_handle(multi, easy);
    if (stop) return std::unexpected(*stop);
    if (!result) return CURLE_ABORTED_BY_CALLBACK;
    return *result;
  }

  const ClientSettings& settings_;
  CURLSH* share_;
  Lane& lane_;
  HopState& st_;
  std::array<char, CURL_ERROR_SIZE> errbuf_{};
  std::string custom_method_;
  std::optional<std::string> content_type_;
  FileReader reader_;
  std::unique_ptr<curl_mime, MimeDeleter> mime_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
};

}  // namespace

NetError about(NetError e, std::string_view url) {
  if (e.host.empty()) {
    if (auto parsed = base::parse_url(url)) e.host = parsed->hostname();
  }
  if (e.url.empty()) e.url = std::string(url);
  return e;
}

std::expected<std::string, NetError> ClientCore::run(const Exchange& exchange, Sink& sink) {
  auto fail = [&](NetError e, const base::Url* parsed) -> std::unexpected<NetError> {
    if (e.host.empty() && parsed) e.host = parsed->hostname();
    if (e.url.empty()) e.url = std::string(exchange.url);
    return std::unexpected(std::move(e));
  };

  auto parsed = base::parse_url(exchange.url);
  if (!parsed)
    return fail(error(NetErrorKind::InvalidUrl,
                      fmt::format("{} ({})", shortened(exchange.url), base::url_error_text(parsed.error()))),
                nullptr);
  const base::Url first = *parsed;
  if (first.scheme() != "http" && first.scheme() != "https")
    return fail(error(NetErrorKind::RefusedScheme, shortened(first.serialize(true))), &first);
  if (!init_error_.empty()) return fail(error(NetErrorKind::Internal, init_error_), &first);

  base::Url current = first;
  std::string method(exchange.method);
  Headers headers = *exchange.headers;
  Body body = std::monostate{};
  const Body* body_now = exchange.body;
  unsigned redirects = 0;

  while (true) {
    auto lane = acquire(current.origin());
    if (!lane) return fail(error(NetErrorKind::Internal, "no transfer handle"), &first);
    HopState st;
    st.sink = &sink;
    st.cancelled = exchange.cancelled;
    st.decoding = settings_.accept_encoding.has_value();
    std::expected<HopOutcome, NetError> outcome;
    {
      Hop hop(settings_, share_->handle, *lane, st);
      outcome = hop.run(current, method, headers, *body_now, exchange.deadline);
    }
    lane->origin = current.origin();
    release(std::move(lane));
    if (st.thrown) std::rethrow_exception(st.thrown);
    if (!outcome) return fail(std::move(outcome.error()), &first);
    if (!outcome->redirect) return current.serialize(true);

    auto next = base::parse_url(outcome->location, &current);
    if (!next)
      return fail(
          error(NetErrorKind::InvalidUrl, fmt::format("the redirect to {} ({})", shortened(outcome->location),
                                                      base::url_error_text(next.error()))),
          &first);
    if (next->scheme() != "http" && next->scheme() != "https")
      return fail(error(NetErrorKind::RefusedScheme,
                        fmt::format("{} (a redirect from {})", shortened(next->serialize(true)),
                                    shortened(current.serialize(true)))),
                  &first);
    if (redirects >= settings_.max_redirects) {
      std::string detail = settings_.max_redirects == 0
                               ? std::string("redirects are not followed")
                               : fmt::format("more than {} redirects", settings_.max_redirects);
      return fail(error(NetErrorKind::TooManyRedirects, std::move(detail)), &first);
    }
    ++redirects;

    // As browsers do: 303 turns any method but HEAD into GET, 301 and 302 turn POST into GET;
    // 307 and 308 send the same request again.
    const std::uint16_t status = outcome->status;
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body_now = &body;
      headers.remove("Content-Type");
      headers.remove("Content-Length");
    }
    // Credentials meant for one origin do not travel to another.
    if (next->origin() != current.origin()) {
      headers.remove("Authorization");
      headers.remove("Proxy-Authorization");
      headers.remove("Cookie");
    }
    current = std::move(*next);
  }
}

}  // namespace quilo::net::detail
