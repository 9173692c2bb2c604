#include "quilo/embed/embeddings.hpp"

#include <fmt/format.h>

#include "quilo/base/error.hpp"
#include "quilo/base/thread.hpp"
#include "quilo/embed/pace.hpp"
#include "quilo/log/log.hpp"

namespace quilo::embed {

namespace {

constexpr std::string_view kLogTarget = "quilo_embed::embeddings";

// Every mutex of the service that a failed holder left poisoned is taken over and its content used.
template <class T>
T& held(std::expected<base::MutexGuard<T>, base::Poisoned<T>>& guard) {
  return guard ? **guard : *guard.error().guard;
}

// Sources not in the trash that have chunks and lack a vector of the model for a chunk or for
// the source itself.
constexpr std::string_view kPendingSources = R"sql(
SELECT s.id FROM sources s
WHERE s.deleted_at IS NULL
  AND EXISTS (SELECT 1 FROM chunks c WHERE c.source_id = s.id)
  AND (EXISTS (SELECT 1 FROM chunks c
               LEFT JOIN chunk_vectors v ON v.chunk_id = c.id AND v.model = ?1
               WHERE c.source_id = s.id AND v.chunk_id IS NULL)
       OR NOT EXISTS (SELECT 1 FROM source_vectors sv WHERE sv.source_id = s.id AND sv.model = ?1))
ORDER BY s.id)sql";

[[nodiscard]] core::Result<std::vector<std::string>> pending_sources(const core::Db& db,
                                                                     std::string_view model_id) {
  return db.with_writer([&](core::sql::Connection& conn) -> core::Result<std::vector<std::string>> {
    auto stmt = QUILO_TRY(conn.prepare(kPendingSources));
    QUILO_TRY_VOID(stmt.bind_text(1, model_id));
    std::vector<std::string> ids;
    while (QUILO_TRY(stmt.step())) ids.push_back(stmt.column_text(0));
    return ids;
  });
}

}  // namespace

std::shared_ptr<Embeddings> Embeddings::create(EmbeddingsOptions options) {
  return std::shared_ptr<Embeddings>(new Embeddings(std::move(options)));
}

Embeddings::Embeddings(EmbeddingsOptions options)
    : loader_(std::move(options.loader)),
      events_(std::move(options.events)),
      pace_probe_(std::move(options.pace_probe)),
      pace_pause_(options.pace_pause),
      embed_pending_(std::move(options.embed_pending)),
      clock_(std::move(options.clock)),
      last_used_(now()) {}

Embeddings::~Embeddings() = default;

void Embeddings::send(const EmbedEvent& event) const {
  if (events_) events_(event);
}

void Embeddings::touch() {
  auto guard = last_used_.lock();
  held(guard) = now();
}

Instant Embeddings::last_used() {
  auto guard = last_used_.lock();
  return held(guard);
}

std::shared_ptr<EmbeddingModel> Embeddings::model() {
  auto guard = model_.lock();
  auto& slot = held(guard);
  if (!slot && loader_->is_downloaded()) {
    auto loaded = loader_->load();
    if (loaded) {
      slot = std::move(*loaded);
    } else {
      QLOG_WARN("search model: {}", loaded.error().display());
    }
  }
  touch();
  return slot;
}

bool Embeddings::model_loaded() {
  auto guard = model_.lock();
  return held(guard) != nullptr;
}

bool Embeddings::catch_up_running() {
  auto guard = catch_up_.lock();
  return held(guard).running;
}

void Embeddings::unload_if_idle() {
  if (catch_up_running()) return;
  Instant last;
  {
    auto guard = last_used_.lock();
    last = held(guard);
  }
  const Instant at = now();
  const auto idle =
      at > last ? std::chrono::duration_cast<std::chrono::seconds>(at - last) : std::chrono::seconds(0);
  if (idle < kIdleUnload) return;
  if (in_use_.load() != 0) return;
  std::shared_ptr<EmbeddingModel> released;
  {
    auto guard = model_.lock();
    released = std::exchange(held(guard), nullptr);
    if (released) QLOG_INFO("search model unloaded after {} s idle", kIdleUnload.count());
  }
}

void Embeddings::record_activity() {
  auto guard = last_activity_.lock();
  held(guard) = now();
}

std::optional<Instant> Embeddings::last_activity() const {
  auto guard = const_cast<base::Mutex<std::optional<Instant>>&>(last_activity_).lock();
  return held(guard);
}

core::Result<void> Embeddings::embed_pending_chunks(const std::shared_ptr<EmbeddingModel>& model,
                                                    const core::Db& db, std::string_view source_id,
                                                    const ProgressFn& progress, const CancelFn& cancelled) {
  if (embed_pending_) return embed_pending_(*this, model, db, source_id, progress, cancelled);
  if (!model) return std::unexpected(core::CoreError::invalid("the search model isn't loaded"));
  return embed::embed_pending_chunks(*this, *model, db, source_id, progress, cancelled);
}

// ---- the library catch-up ----

void Embeddings::request_catch_up(const core::Db& db) {
  {
    auto guard = catch_up_.lock();
    auto& state = held(guard);
    if (state.running) {
      state.pending = db;
      return;
    }
    state.running = true;
  }
  std::thread([self = shared_from_this(), db] { self->catch_up_thread(db); }).detach();
}

void Embeddings::catch_up_thread(core::Db db) {
  base::set_current_thread_name("embed-catch-up");
  for (;;) {
    auto pass = catch_up_pass(db);
    if (!pass) QLOG_WARN("embedding the library: {}", pass.error().display());
    auto guard = catch_up_.lock();
    auto& state = held(guard);
    auto next = std::exchange(state.pending, std::nullopt);
    if (!next || shutting_down()) {
      state.running = false;
      return;
    }
    db = std::move(*next);
  }
}

core::Result<void> Embeddings::catch_up_pass(const core::Db& db) {
  const std::string model_id(loader_->id());
  auto ids = QUILO_TRY(pending_sources(db, model_id));
  if (ids.empty()) return {};

  std::shared_ptr<EmbeddingModel> model = this->model();
  if (!model) {
    auto guard = last_failed_download_.lock();
    auto& last_failed = held(guard);
    const Instant at = now();
    if (last_failed && (*last_failed > at || at - *last_failed < kDownloadCooldown)) {
      return std::unexpected(
          core::CoreError::invalid("the search model download failed recently; trying later"));
    }
    auto attempt = [&]() -> core::Result<void> {
      QUILO_TRY_VOID(loader_->download(
          [&](std::uint64_t received, std::optional<std::uint64_t> total) {
            send(EmbedDownloading{received, total});
          },
          [this] { return shutting_down(); }));
      model = this->model();
      if (!model) return std::unexpected(core::CoreError::invalid("the search model didn't load"));
      return {};
    }();
    if (!attempt) {
      last_failed = now();
      send(EmbedFailed{attempt.error().display()});
      return std::unexpected(attempt.error());
    }
    last_failed.reset();
  }

  const std::uint64_t total = ids.size();
  std::uint64_t done = 0;
  const auto cancelled = [this] { return shutting_down(); };
  for (const auto& id : ids) {
    if (shutting_down()) return {};
    send(EmbedEmbedding{done, total});
    auto r = embed_pending_chunks(
        model, db, id, [](float) {}, cancelled);
    if (r) {
      ++done;
    } else {
      QLOG_WARN("embedding a source: {}", r.error().display());
    }
  }
  send(EmbedReady{});
  return {};
}

// ---- the idle watcher ----

std::thread start_idle_watcher(std::weak_ptr<Embeddings> service, std::chrono::milliseconds period) {
  return std::thread([service = std::move(service), period] {
    base::set_current_thread_name("embed-idle");
    for (;;) {
      std::this_thread::sleep_for(period);
      auto strong = service.lock();
      if (!strong) return;
      strong->unload_if_idle();
    }
  });
}

// ---- the indexing step's handle ----

namespace {

class TokenizerCounter final : public TokenCounter {
 public:
  explicit TokenizerCounter(std::shared_ptr<const Tokenizer> tokenizer) : tokenizer_(std::move(tokenizer)) {}
  std::optional<std::vector<std::pair<std::size_t, std::size_t>>> token_spans(
      std::string_view text) const override {
    auto enc = tokenizer_->encode(text, false);
    if (!enc) return std::nullopt;
    return std::move(enc->offsets);
  }
  std::optional<std::size_t> token_count(std::string_view text) const override {
    auto spans = token_spans(text);
    if (!spans) return std::nullopt;
    return spans->size();
  }
  float tokens_per_word() const override { return 1.0f; }

 private:
  std::shared_ptr<const Tokenizer> tokenizer_;
};

class ServiceHandle final : public EmbeddingHandle {
 public:
  explicit ServiceHandle(std::shared_ptr<Embeddings> service) : service_(std::move(service)) {}

  core::Result<void> embed_source(const core::Db& db, std::string_view source_id, const ProgressFn& progress,
                                  const CancelFn& cancelled) override {
    auto model = service_->model();
    if (!model) {
      service_->request_catch_up(db);
      return {};
    }
    service_->in_use().fetch_add(1);
    auto result = service_->embed_pending_chunks(model, db, source_id, progress, cancelled);
    service_->touch();
    service_->in_use().fetch_sub(1);
    return result;
  }

  std::shared_ptr<TokenCounter> token_counter() override {
    auto tokenizer = service_->loader().load_tokenizer();
    if (!tokenizer) return nullptr;
    return std::make_shared<TokenizerCounter>(std::move(tokenizer));
  }

  core::Result<void> replace_chunks_keeping_vectors(const core::Db& db, std::string_view source_id,
                                                    std::string_view source_title,
                                                    const std::vector<core::NewChunk>& chunks) override {
    return embed::replace_chunks_keeping_vectors(*service_, db, source_id, source_title, chunks);
  }

 private:
  std::shared_ptr<Embeddings> service_;
};

}  // namespace

std::shared_ptr<EmbeddingHandle> make_embedding_handle(std::shared_ptr<Embeddings> service) {
  return std::make_shared<ServiceHandle>(std::move(service));
}

}  // namespace quilo::embed
