#pragma once
// The embedding service: the one place through which the application reaches the search model.
// It owns the model loader, keeps at most one loaded model (loaded on first need, let go after
// 90 s without use), counts the embedding runs that hold it, and runs the library catch-up that
// downloads the model when it is missing and embeds every source still without vectors. Two
// services live for a whole run: the main one and the AI host's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "quilo/base/mutex.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/embed/index.hpp"
#include "quilo/embed/loader.hpp"
#include "quilo/embed/model.hpp"

namespace quilo::embed {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::chrono::seconds kIdleUnload{90};
inline constexpr std::chrono::seconds kIdleWatchPeriod{15};
inline constexpr std::chrono::seconds kDownloadCooldown{600};
inline constexpr std::chrono::milliseconds kPacePause{200};

// Progress of the library catch-up, in the order the interface knows them.
struct EmbedDownloading {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  friend bool operator==(const EmbedDownloading&, const EmbedDownloading&) = default;
};
struct EmbedEmbedding {
  std::uint64_t done = 0;   // sources embedded successfully so far in this pass
  std::uint64_t total = 0;  // sources in the pass
  friend bool operator==(const EmbedEmbedding&, const EmbedEmbedding&) = default;
};
struct EmbedReady {
  friend bool operator==(const EmbedReady&, const EmbedReady&) = default;
};
struct EmbedFailed {
  std::string error;
  friend bool operator==(const EmbedFailed&, const EmbedFailed&) = default;
};
using EmbedEvent = std::variant<EmbedDownloading, EmbedEmbedding, EmbedReady, EmbedFailed>;

using ProgressFn = std::function<void(float)>;
using CancelFn = std::function<bool()>;

class Embeddings;

// Embeds, at a measured pace, the chunks of one source that have no vector of the model yet and
// then the source's own vector; stops when `cancelled` answers yes.
using EmbedPendingFn =
    std::function<core::Result<void>(Embeddings&, const std::shared_ptr<EmbeddingModel>&, const core::Db&,
                                     std::string_view source_id, const ProgressFn&, const CancelFn&)>;

struct EmbeddingsOptions {
  std::shared_ptr<ModelLoader> loader;
  // Where the catch-up's progress goes; events are dropped when empty.
  std::function<void(const EmbedEvent&)> events;
  // Whether the paced embedding should pause between chunks even without recent activity.
  std::function<bool()> pace_probe;
  std::chrono::nanoseconds pace_pause = kPacePause;
  // Stands in for the paced embedding of a source's pending chunks (tests); the real one when
  // empty.
  EmbedPendingFn embed_pending;
  // The time source (tests move it by hand); the steady clock when empty.
  std::function<Instant()> clock;
};

// The catch-up's state: a request that came while a pass ran, and whether the thread runs.
struct CatchUpState {
  std::optional<core::Db> pending;
  bool running = false;
};

class Embeddings : public std::enable_shared_from_this<Embeddings> {
 public:
  static std::shared_ptr<Embeddings> create(EmbeddingsOptions options);
  ~Embeddings();

  // The loaded model, loading it when its files are present; none when they are absent or the
  // load fails (a warning, and the next call tries again). Never downloads. Stamps the last use.
  std::shared_ptr<EmbeddingModel> model();
  // Lets the model go when nothing holds it and it was last used 90 s or more ago.
  void unload_if_idle();
  // Starts the catch-up thread, or has the running one make one more pass with `db`.
  void request_catch_up(const core::Db& db);

  ModelLoader& loader() const { return *loader_; }
  std::shared_ptr<ModelLoader> shared_loader() const { return loader_; }

  // The user's activity, stamped by the interface's activity report.
  void record_activity();
  [[nodiscard]] std::optional<Instant> last_activity() const;
  bool pace_probe() const { return pace_probe_ ? pace_probe_() : false; }
  std::chrono::nanoseconds pace_pause() const { return pace_pause_; }
  // When the pace probe was last asked and what it answered (the paced embedding keeps it).
  base::Mutex<std::optional<std::pair<Instant, bool>>>& probe_answer() { return probe_answer_; }

  // Set once by the exit handler; the catch-up, a running download and every embedding loop stop
  // before their next step.
  void shut_down() { shutting_down_.store(true); }
  bool shutting_down() const { return shutting_down_.load(); }

  // Embedding runs that hold the model; while above 0 the model is never unloaded.
  std::atomic<std::uint64_t>& in_use() { return in_use_; }
  void touch();  // stamps the last use
  Instant last_used();
  bool catch_up_running();
  bool model_loaded();
  Instant now() const { return clock_ ? clock_() : Clock::now(); }

  // The cached vector index of the database folder and model that searches last used.
  IndexCache& index_cache() { return index_cache_; }

  // The paced embedding of one source's pending chunks.
  [[nodiscard]] core::Result<void> embed_pending_chunks(const std::shared_ptr<EmbeddingModel>& model,
                                                        const core::Db& db, std::string_view source_id,
                                                        const ProgressFn& progress,
                                                        const CancelFn& cancelled);

 private:
  explicit Embeddings(EmbeddingsOptions options);
  void send(const EmbedEvent& event) const;
  void catch_up_thread(core::Db db);
  [[nodiscard]] core::Result<void> catch_up_pass(const core::Db& db);

  std::shared_ptr<ModelLoader> loader_;
  std::function<void(const EmbedEvent&)> events_;
  std::function<bool()> pace_probe_;
  std::chrono::nanoseconds pace_pause_;
  EmbedPendingFn embed_pending_;
  std::function<Instant()> clock_;

  base::Mutex<std::shared_ptr<EmbeddingModel>> model_;
  base::Mutex<Instant> last_used_;
  std::atomic<std::uint64_t> in_use_{0};
  base::Mutex<CatchUpState> catch_up_;
  base::Mutex<std::optional<Instant>> last_failed_download_;
  base::Mutex<std::optional<Instant>> last_activity_;
  base::Mutex<std::optional<std::pair<Instant, bool>>> probe_answer_;
  IndexCache index_cache_;
  std::atomic<bool> shutting_down_{false};
};

// The idle watcher: every `period` it checks the service through a weak handle, unloading an
// idle model, and ends once the service is gone. The caller joins or detaches the thread.
std::thread start_idle_watcher(
    std::weak_ptr<Embeddings> service,
    std::chrono::milliseconds period = std::chrono::milliseconds(kIdleWatchPeriod));

// The counter the indexing step sizes chunks with: token spans of a text from the model's own
// tokenizer, without special tokens.
class TokenCounter {
 public:
  virtual ~TokenCounter() = default;
  // Byte ranges of the text's tokens; none for a text that does not encode.
  [[nodiscard]] virtual std::optional<std::vector<std::pair<std::size_t, std::size_t>>> token_spans(
      std::string_view text) const = 0;
  [[nodiscard]] virtual std::optional<std::size_t> token_count(std::string_view text) const = 0;
  virtual float tokens_per_word() const = 0;
};

// What the indexing step holds: a shared handle to the service.
class EmbeddingHandle {
 public:
  virtual ~EmbeddingHandle() = default;
  // Embeds the source's pending chunks when the model can be had; otherwise asks for the library
  // catch-up and succeeds, leaving the source to it.
  [[nodiscard]] virtual core::Result<void> embed_source(const core::Db& db, std::string_view source_id,
                                                        const ProgressFn& progress,
                                                        const CancelFn& cancelled) = 0;
  // A counter over the model's tokenizer (the model itself is not loaded); none without one.
  virtual std::shared_ptr<TokenCounter> token_counter() = 0;
  // Stores a new cut of the source's chunks, carrying over the vectors of unchanged passages.
  [[nodiscard]] virtual core::Result<void> replace_chunks_keeping_vectors(
      const core::Db& db, std::string_view source_id, std::string_view source_title,
      const std::vector<core::NewChunk>& chunks) = 0;
};

std::shared_ptr<EmbeddingHandle> make_embedding_handle(std::shared_ptr<Embeddings> service);

}  // namespace quilo::embed
