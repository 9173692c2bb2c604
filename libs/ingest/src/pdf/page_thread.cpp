#include "quilo/ingest/pdf/page_thread.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>

#include "quilo/base/error.hpp"
#include "quilo/base/mutex.hpp"
#include "quilo/ingest/pdf/image.hpp"
#include "quilo/ingest/pdf/pdfium.hpp"
#include "quilo/platform/process.hpp"
#include "quilo/rt/runtime.hpp"

namespace quilo::ingest {
namespace fs = std::filesystem;
using core::CoreError;

// ---- the job channel ----

struct PageChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<PageJob> jobs;
  std::size_t senders = 0;
  bool receiver_gone = false;
};

PageJobs::PageJobs(std::shared_ptr<PageChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex);
  channel_->senders++;
}

PageJobs::PageJobs(const PageJobs& other) : channel_(other.channel_) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  channel_->senders++;
}

PageJobs& PageJobs::operator=(const PageJobs& other) {
  if (this != &other) {
    PageJobs copy(other);
    std::swap(channel_, copy.channel_);
  }
  return *this;
}

PageJobs::~PageJobs() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  if (--channel_->senders == 0) channel_->ready.notify_all();
}

bool PageJobs::send(PageJob job) const {
  if (!channel_) return false;
  std::lock_guard lock(channel_->mutex);
  if (channel_->receiver_gone) return false;
  channel_->jobs.push_back(std::move(job));
  channel_->ready.notify_one();
  return true;
}

namespace {

CoreError thread_stopped() { return CoreError::invalid("the PDF page thread stopped"); }

template <class T>
[[nodiscard]] core::Result<T> wait_for(std::future<core::Result<T>>& answer) {
  try {
    return answer.get();
  } catch (const std::future_error&) { return std::unexpected(thread_stopped()); }
}

}  // namespace

core::Result<PngBytes> PageJobs::render(std::optional<fs::path> path, std::optional<std::string> token,
                                        std::uint32_t page, std::uint32_t width) const {
  RenderJob job;
  auto answer = job.reply.get_future();
  job.path = std::move(path);
  job.token = std::move(token);
  job.page = page;
  job.width = width;
  if (!send(std::move(job))) return std::unexpected(thread_stopped());
  return wait_for(answer);
}

core::Result<PngBytes> PageJobs::render_file(const fs::path& path, std::uint32_t page,
                                             std::uint32_t width) const {
  return render(path, std::nullopt, page, width);
}

core::Result<PngBytes> PageJobs::render_token(const std::string& token, std::uint32_t page,
                                              std::uint32_t width) const {
  return render(std::nullopt, token, page, width);
}

core::Result<std::string> PageJobs::open_bytes(std::vector<std::uint8_t> bytes) const {
  OpenJob job;
  auto answer = job.reply.get_future();
  job.token = new_page_token();
  job.bytes = std::move(bytes);
  std::string token = job.token;
  if (!send(std::move(job))) return std::unexpected(thread_stopped());
  QUILO_TRY_VOID(wait_for(answer));
  return token;
}

core::Result<void> PageJobs::close_bytes(std::string token) const {
  if (!send(CloseJob{std::move(token)})) return std::unexpected(thread_stopped());
  return {};
}

// ---- the thread ----

namespace {

struct PathKey {
  fs::path path;
  std::optional<fs::file_time_type> written;
};
using DocKey = std::variant<PathKey, std::string>;

struct Entry {
  DocKey key;
  PdfiumDocument document;
};

// The open documents, least recently used first.
class DocumentCache {
 public:
  explicit DocumentCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  PdfiumDocument* find_path(const fs::path& path, const std::optional<fs::file_time_type>& written) {
    return touch([&](const Entry& e) {
      const auto* key = std::get_if<PathKey>(&e.key);
      return key != nullptr && key->path == path && key->written == written;
    });
  }

  PdfiumDocument* find_token(const std::string& token) {
    return touch([&](const Entry& e) {
      const auto* key = std::get_if<std::string>(&e.key);
      return key != nullptr && *key == token;
    });
  }

  PdfiumDocument& insert(DocKey key, PdfiumDocument document) {
    while (entries_.size() >= capacity_) entries_.pop_front();
    entries_.push_back(Entry{std::move(key), std::move(document)});
    return entries_.back().document;
  }

  // Documents of a file whose last-write time has changed since they were opened.
  void drop_path(const fs::path& path) {
    entries_.remove_if([&](const Entry& e) {
      const auto* key = std::get_if<PathKey>(&e.key);
      return key != nullptr && key->path == path;
    });
  }

  void drop_token(const std::string& token) {
    entries_.remove_if([&](const Entry& e) {
      const auto* key = std::get_if<std::string>(&e.key);
      return key != nullptr && *key == token;
    });
  }

  void drop_files() {
    entries_.remove_if([](const Entry& e) { return std::holds_alternative<PathKey>(e.key); });
  }

 private:
  template <class Match>
  PdfiumDocument* touch(Match match) {
    auto it = std::find_if(entries_.begin(), entries_.end(), match);
    if (it == entries_.end()) return nullptr;
    entries_.splice(entries_.end(), entries_, it);
    return &entries_.back().document;
  }

  std::size_t capacity_;
  std::list<Entry> entries_;
};

[[nodiscard]] core::Result<PdfiumDocument*> document_for(DocumentCache& cache, const RenderJob& job) {
  if (job.path) {
    std::error_code ec;
    const auto written = fs::last_write_time(*job.path, ec);
    if (ec) return std::unexpected(CoreError::from_io(ec));
    if (PdfiumDocument* doc = cache.find_path(*job.path, written)) return doc;
    cache.drop_path(*job.path);
    QUILO_TRY_VOID(ensure_pdfium(std::nullopt));
    auto opened = QUILO_TRY(open_pdfium_document(*job.path));
    return &cache.insert(PathKey{*job.path, written}, std::move(opened));
  }
  if (job.token) {
    if (PdfiumDocument* doc = cache.find_token(*job.token)) return doc;
    return std::unexpected(CoreError::not_found("the PDF is no longer open"));
  }
  return std::unexpected(CoreError::invalid("no PDF to draw"));
}

core::Result<PngBytes> render(DocumentCache& cache, const RenderJob& job) {
  const std::uint32_t width = std::clamp<std::uint32_t>(job.width, 200, 4096);
  PdfiumDocument* doc = QUILO_TRY(document_for(cache, job));
  const std::uint32_t index = job.page == 0 ? 0 : job.page - 1;
  if (index > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    return std::unexpected(CoreError::invalid("page " + std::to_string(job.page)));
  auto page = doc->load_page(static_cast<std::int32_t>(index));
  if (!page)
    return std::unexpected(
        CoreError::invalid("page " + std::to_string(job.page) + " is outside the document"));
  const float scale = static_cast<float>(width) / std::fmax(page->width(), 1.0f);
  RgbaImage image = QUILO_TRY(render_page_bitmap(*page, scale));
  auto png = encode_png_rgb(image);
  if (!png) return std::unexpected(CoreError::invalid("the page couldn't be encoded: " + png.error()));
  return std::move(*png);
}

core::Result<void> open(DocumentCache& cache, OpenJob& job) {
  QUILO_TRY_VOID(ensure_pdfium(std::nullopt));
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(job.bytes));
  auto doc = QUILO_TRY(open_pdfium_bytes(std::move(bytes)));
  cache.insert(job.token, std::move(doc));
  return {};
}

enum class Received : std::uint8_t { job, idle, disconnected };

Received receive(PageChannel& channel, std::chrono::milliseconds idle, std::optional<PageJob>& out) {
  std::unique_lock lock(channel.mutex);
  const bool woken =
      channel.ready.wait_for(lock, idle, [&] { return !channel.jobs.empty() || channel.senders == 0; });
  if (!channel.jobs.empty()) {
    out.emplace(std::move(channel.jobs.front()));
    channel.jobs.pop_front();
    return Received::job;
  }
  return woken ? Received::disconnected : Received::idle;
}

// Jobs still queued when the thread ends are dropped: their requesters learn that the thread
// stopped.
void close_channel(PageChannel& channel) {
  std::deque<PageJob> left;
  {
    std::lock_guard lock(channel.mutex);
    channel.receiver_gone = true;
    left.swap(channel.jobs);
  }
}

void pdf_page_thread(const std::shared_ptr<PageChannel>& channel, const PageThreadOptions& options) {
  struct Closer {
    PageChannel& channel;
    const std::function<void()>& stopped;
    ~Closer() {
      close_channel(channel);
      if (stopped) stopped();
    }
  } closer{*channel, options.stopped};
  DocumentCache cache(options.cache);
  for (;;) {
    std::optional<PageJob> job;
    switch (receive(*channel, options.idle, job)) {
      case Received::idle: cache.drop_files(); continue;
      case Received::disconnected: return;
      case Received::job: break;
    }
    if (auto* r = std::get_if<RenderJob>(&*job)) {
      r->reply.set_value(render(cache, *r));
    } else if (auto* o = std::get_if<OpenJob>(&*job)) {
      o->reply.set_value(open(cache, *o));
    } else if (auto* c = std::get_if<CloseJob>(&*job)) {
      cache.drop_token(c->token);
    }
  }
}

}  // namespace

PageJobs start_page_thread(PageThreadOptions options) {
  auto channel = std::make_shared<PageChannel>();
  PageJobs sender(channel);
  try {
    std::thread thread =
        rt::spawn_thread("pdf-pages", 0, [channel, options] { pdf_page_thread(channel, options); });
    thread.detach();
  } catch (const std::system_error&) { panic("the PDF page thread starts"); }
  return sender;
}

namespace {
base::Mutex<std::optional<PageJobs>>& process_jobs() {
  static auto* jobs = new base::Mutex<std::optional<PageJobs>>();
  return *jobs;
}
}  // namespace

core::Result<PageJobs> page_jobs(const std::optional<fs::path>& folder) {
  QUILO_TRY_VOID(ensure_pdfium(folder));
  auto locked = process_jobs().lock();
  if (!locked) panic("page jobs");
  auto& slot = **locked;
  if (!slot) slot.emplace(start_page_thread());
  return PageJobs(*slot);
}

namespace {

// Sends through a clone of the process's sender, drops the clone, then waits.
template <class T, class Make>
[[nodiscard]] core::Result<T> request(const std::optional<fs::path>& folder, Make make) {
  std::future<core::Result<T>> answer;
  {
    PageJobs jobs = QUILO_TRY(page_jobs(folder));
    auto job = make();
    answer = job.reply.get_future();
    if (!jobs.send(std::move(job))) return std::unexpected(thread_stopped());
  }
  return wait_for(answer);
}

}  // namespace

core::Result<PngBytes> request_page_image(const fs::path& path, std::uint32_t page, std::uint32_t width,
                                          const std::optional<fs::path>& folder) {
  return request<PngBytes>(folder, [&] {
    RenderJob job;
    job.path = path;
    job.page = page;
    job.width = width;
    return job;
  });
}

core::Result<PngBytes> request_bytes_page_image(const std::string& token, std::uint32_t page,
                                                std::uint32_t width) {
  return request<PngBytes>(std::nullopt, [&] {
    RenderJob job;
    job.token = token;
    job.page = page;
    job.width = width;
    return job;
  });
}

core::Result<std::string> open_pdf_bytes(std::vector<std::uint8_t> bytes,
                                         const std::optional<fs::path>& folder) {
  std::string token = new_page_token();
  QUILO_TRY_VOID(request<void>(folder, [&] {
    OpenJob job;
    job.token = token;
    job.bytes = std::move(bytes);
    return job;
  }));
  return token;
}

core::Result<void> close_pdf_bytes(const std::string& token) {
  PageJobs jobs = QUILO_TRY(page_jobs(std::nullopt));
  return jobs.close_bytes(token);
}

std::string new_page_token() {
  std::array<std::uint8_t, 16> b{};
  if (!platform::fill_random(b)) panic("the system's random source failed");
  b[6] = static_cast<std::uint8_t>(0x40 | (b[6] & 0x0F));
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace quilo::ingest
