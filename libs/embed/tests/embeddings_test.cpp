#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>

#include "embed_support.hpp"
#include "quilo/base/error.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/embed/embeddings.hpp"

namespace quilo::embed {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

class FakeModel final : public EmbeddingModel {
 public:
  std::string_view id() const override { return kModelId; }
  core::Result<std::vector<Vector>> embed_passages(std::span<const std::string> texts) const override {
    return std::vector<Vector>(texts.size(), Vector{1.0f});
  }
  core::Result<Vector> embed_query(std::string_view) const override { return Vector{1.0f}; }
};

class FakeLoader final : public ModelLoader {
 public:
  std::atomic<bool> downloaded{false};
  std::atomic<int> loads{0}, downloads{0};
  std::string load_error, download_error;
  std::shared_ptr<const Tokenizer> tokenizer;

  std::string_view id() const override { return kModelId; }
  bool is_downloaded() const override { return downloaded; }
  core::Result<void> download(const DownloadProgress& progress, const Cancelled&) override {
    ++downloads;
    if (!download_error.empty()) return std::unexpected(core::CoreError::invalid(download_error));
    progress(100, 200);
    progress(200, 200);
    downloaded = true;
    return {};
  }
  core::Result<std::shared_ptr<EmbeddingModel>> load() override {
    ++loads;
    if (!load_error.empty()) return std::unexpected(core::CoreError::invalid(load_error));
    return std::make_shared<FakeModel>();
  }
  std::shared_ptr<const Tokenizer> load_tokenizer() override { return tokenizer; }
};

// Records the service's events, from whichever thread sends them.
class Events {
 public:
  void operator()(const EmbedEvent& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  }
  std::vector<EmbedEvent> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t ready() {
    std::lock_guard lock(mutex_);
    return std::count_if(events_.begin(), events_.end(),
                         [](auto& e) { return std::holds_alternative<EmbedReady>(e); });
  }

 private:
  std::mutex mutex_;
  std::vector<EmbedEvent> events_;
};

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    loader_ = std::make_shared<FakeLoader>();
    start_ = Clock::now();
  }
  std::shared_ptr<Embeddings> make(EmbedPendingFn pending = nullptr) {
    EmbeddingsOptions o;
    o.loader = loader_;
    o.events = [this](const EmbedEvent& e) { events_(e); };
    o.embed_pending = pending ? std::move(pending) : [this](auto&&...) -> core::Result<void> {
      ++embedded_;
      return {};
    };
    o.clock = [this] { return start_ + std::chrono::seconds(seconds_.load()); };
    return Embeddings::create(std::move(o));
  }
  core::Db library() {
    auto db = core::Db::open(scratch_dir() / "library");
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().display());
    return *db;
  }
  static void add_source(const core::Db& db, const std::string& id, int chunks) {
    auto r = db.with_writer([&](core::sql::Connection& c) -> core::Result<void> {
      auto stmt = QUILO_TRY(
          c.prepare("INSERT INTO sources (id, kind, title, file_path, storage_mode, origin, added_at) "
                    "VALUES (?1, 'pdf', ?1, '', 'copy', 'file', '2026-01-01T00:00:00Z')"));
      QUILO_TRY_VOID(stmt.bind_text(1, id));
      return stmt.run();
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
    std::vector<core::NewChunk> list(static_cast<std::size_t>(chunks));
    for (auto& c : list) c.text = "text of " + id;
    ASSERT_TRUE(core::replace_chunks(db, id, list).has_value());
  }
  static void wait_idle(Embeddings& s) {
    for (int i = 0; i < 2000 && s.catch_up_running(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(s.catch_up_running());
  }

  std::shared_ptr<FakeLoader> loader_;
  Events events_;
  std::atomic<int> embedded_{0};
  Instant start_;
  std::atomic<long> seconds_{0};
};

TEST_F(Service, WithoutModelFilesThereIsNoModelButTheUseIsStamped) {
  auto s = make();
  LogCapture log;
  seconds_ = 42;
  EXPECT_EQ(s->model(), nullptr);
  EXPECT_EQ(s->last_used(), start_ + 42s);
  EXPECT_EQ(loader_->loads, 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Service, AFailedLoadWarnsEachTimeAndIsTriedAgain) {
  loader_->downloaded = true;
  loader_->load_error = "the search model didn't load: bad graph";
  auto s = make();
  LogCapture log;
  EXPECT_EQ(s->model(), nullptr);
  EXPECT_EQ(s->model(), nullptr);
  EXPECT_EQ(loader_->loads, 2);
  EXPECT_EQ(
      log.count(
          "WARN quilo_embed::embeddings: search model: invalid input: the search model didn't load: bad graph"),
      2u);
  loader_->load_error.clear();
  auto m = s->model();
  EXPECT_NE(m, nullptr);
  // Loaded once, then shared.
  EXPECT_EQ(s->model(), m);
  EXPECT_EQ(loader_->loads, 3);
}

TEST_F(Service, AnIdleModelIsUnloadedAfterNinetySeconds) {
  loader_->downloaded = true;
  auto s = make();
  LogCapture log;
  ASSERT_NE(s->model(), nullptr);
  seconds_ = 89;
  s->unload_if_idle();
  EXPECT_TRUE(s->model_loaded());
  seconds_ = 90;
  s->unload_if_idle();
  EXPECT_FALSE(s->model_loaded());
  EXPECT_EQ(log.count("INFO quilo_embed::embeddings: search model unloaded after 90 s idle"), 1u);
  EXPECT_NE(s->model(), nullptr);
  EXPECT_EQ(loader_->loads, 2);
  // A last use in the future counts as no idle time.
  seconds_ = 10;
  s->unload_if_idle();
  EXPECT_TRUE(s->model_loaded());
}

TEST_F(Service, AModelInUseStaysLoaded) {
  loader_->downloaded = true;
  std::latch started(1), release(1);
  auto s = make([&](auto&&...) -> core::Result<void> {
    started.count_down();
    release.wait();
    return {};
  });
  auto handle = make_embedding_handle(s);
  const core::Db db = library();
  std::thread run([&] { EXPECT_TRUE(handle->embed_source(db, "s1", nullptr, nullptr).has_value()); });
  started.wait();
  EXPECT_EQ(s->in_use().load(), 1u);
  seconds_ = 1000;
  s->unload_if_idle();
  EXPECT_TRUE(s->model_loaded());
  release.count_down();
  run.join();
  EXPECT_EQ(s->in_use().load(), 0u);
  // The run's end counts as a use.
  EXPECT_EQ(s->last_used(), start_ + 1000s);
}

TEST_F(Service, TheCatchUpKeepsTheModelLoaded) {
  loader_->downloaded = true;
  std::latch started(1), release(1);
  auto s = make([&](auto&&...) -> core::Result<void> {
    started.count_down();
    release.wait();
    return {};
  });
  const core::Db db = library();
  add_source(db, "a", 1);
  s->request_catch_up(db);
  started.wait();
  EXPECT_EQ(s->in_use().load(), 0u);
  seconds_ = 1000;
  s->unload_if_idle();
  EXPECT_TRUE(s->model_loaded());
  release.count_down();
  wait_idle(*s);
  s->unload_if_idle();
  EXPECT_FALSE(s->model_loaded());
}

TEST_F(Service, TheIdleWatcherEndsWithTheService) {
  loader_->downloaded = true;
  auto s = make();
  ASSERT_NE(s->model(), nullptr);
  seconds_ = 120;
  std::thread watcher = start_idle_watcher(s, 5ms);
  for (int i = 0; i < 2000 && s->model_loaded(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(s->model_loaded());
  s.reset();
  watcher.join();
}

TEST_F(Service, AnEmptyLibraryNeedsNoDownloadAndSendsNothing) {
  auto s = make();
  s->request_catch_up(library());
  wait_idle(*s);
  EXPECT_EQ(loader_->downloads, 0);
  EXPECT_TRUE(events_.all().empty());
}

TEST_F(Service, TheCatchUpDownloadsThenEmbedsEverySourceThatLacksVectors) {
  const core::Db db = library();
  for (const auto* id : {"c", "a", "b", "d"}) add_source(db, id, 2);
  add_source(db, "e", 0);  // no chunks: nothing to embed
  // "d" already has every vector of this model; "b" has its chunk vectors but no source vector.
  auto r = db.with_writer([&](core::sql::Connection& c) -> core::Result<void> {
    QUILO_TRY_VOID(c.exec(
        "INSERT INTO chunk_vectors (chunk_id, model, embedding) SELECT id, 'multilingual-e5-small', x'00000000' "
        "FROM chunks WHERE source_id IN ('b', 'd')"));
    QUILO_TRY_VOID(c.exec(
        "INSERT INTO source_vectors (source_id, model, embedding) VALUES ('d', 'multilingual-e5-small', x'00000000'), "
        "('a', 'bge-small-en-v1.5', x'00000000')"));
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().display();
  std::vector<std::string> order;
  std::mutex mutex;
  auto s = make([&](Embeddings&, const auto& model, const core::Db&, std::string_view id, const auto&,
                    const auto& cancelled) -> core::Result<void> {
    EXPECT_NE(model, nullptr);
    EXPECT_FALSE(cancelled());
    std::lock_guard lock(mutex);
    order.emplace_back(id);
    if (id == "b") return std::unexpected(core::CoreError::invalid("chunk too odd"));
    return {};
  });
  LogCapture log;
  s->request_catch_up(db);
  wait_idle(*s);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  // Only successes count as done.
  EXPECT_EQ(events_.all(), (std::vector<EmbedEvent>{EmbedDownloading{100, 200}, EmbedDownloading{200, 200},
                                                    EmbedEmbedding{0, 3}, EmbedEmbedding{1, 3},
                                                    EmbedEmbedding{1, 3}, EmbedReady{}}));
  EXPECT_EQ(log.count("WARN quilo_embed::embeddings: embedding a source: invalid input: chunk too odd"), 1u);
}

TEST_F(Service, AFailedDownloadIsNotTriedAgainForTenMinutes) {
  loader_->download_error = "downloading the search model isn't possible here";
  const core::Db db = library();
  add_source(db, "a", 1);
  auto s = make();
  LogCapture log;
  s->request_catch_up(db);
  wait_idle(*s);
  const std::string text = "invalid input: downloading the search model isn't possible here";
  EXPECT_EQ(events_.all(), (std::vector<EmbedEvent>{EmbedFailed{text}}));
  EXPECT_EQ(log.count("WARN quilo_embed::embeddings: embedding the library: " + text), 1u);

  seconds_ = 599;
  s->request_catch_up(db);
  wait_idle(*s);
  EXPECT_EQ(loader_->downloads, 1);
  EXPECT_EQ(events_.all().size(), 1u);
  EXPECT_EQ(
      log.count(
          "embedding the library: invalid input: the search model download failed recently; trying later"),
      1u);

  seconds_ = 600;
  loader_->download_error.clear();
  s->request_catch_up(db);
  wait_idle(*s);
  EXPECT_EQ(loader_->downloads, 2);
  EXPECT_EQ(events_.ready(), 1u);
}

TEST_F(Service, RequestsDuringAPassMakeExactlyOneMorePass) {
  loader_->downloaded = true;
  const core::Db db = library();
  add_source(db, "a", 1);
  std::latch started(1), release(1);
  std::atomic<int> calls{0};
  auto s = make([&](auto&&...) -> core::Result<void> {
    if (calls++ == 0) {
      started.count_down();
      release.wait();
    }
    return {};
  });
  s->request_catch_up(db);
  started.wait();
  for (int i = 0; i < 3; ++i) s->request_catch_up(db);
  release.count_down();
  wait_idle(*s);
  EXPECT_EQ(events_.ready(), 2u);
  EXPECT_EQ(calls, 2);
}

TEST_F(Service, ShuttingDownEndsThePassAndDropsThePendingRequest) {
  loader_->downloaded = true;
  const core::Db db = library();
  add_source(db, "a", 1);
  add_source(db, "b", 1);
  std::latch started(1), release(1);
  std::atomic<int> calls{0};
  std::shared_ptr<Embeddings> s;
  s = make([&](Embeddings&, const auto&, const core::Db&, std::string_view, const auto&,
               const auto& cancelled) -> core::Result<void> {
    if (calls++ == 0) {
      started.count_down();
      release.wait();
      EXPECT_TRUE(cancelled());
    }
    return {};
  });
  s->request_catch_up(db);
  started.wait();
  s->request_catch_up(db);
  s->shut_down();
  release.count_down();
  wait_idle(*s);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(events_.ready(), 0u);
}

TEST_F(Service, EmbeddingASourceWithoutAModelLeavesItToTheCatchUp) {
  const core::Db db = library();
  add_source(db, "a", 1);
  auto s = make();
  auto handle = make_embedding_handle(s);
  EXPECT_TRUE(handle->embed_source(db, "a", nullptr, nullptr).has_value());
  wait_idle(*s);
  // The catch-up downloaded the model and embedded the source.
  EXPECT_EQ(loader_->downloads, 1);
  EXPECT_EQ(embedded_, 1);
  EXPECT_EQ(events_.ready(), 1u);
}

TEST_F(Service, EmbeddingASourceReturnsThePacedEmbeddingsResult) {
  loader_->downloaded = true;
  auto s = make(
      [](auto&&...) -> core::Result<void> { return std::unexpected(core::CoreError::invalid("no room")); });
  auto handle = make_embedding_handle(s);
  auto r = handle->embed_source(library(), "a", nullptr, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid input: no room");
  EXPECT_EQ(s->in_use().load(), 0u);
}

TEST_F(Service, TheTokenCounterUsesTheModelsTokenizer) {
  auto s = make();
  auto handle = make_embedding_handle(s);
  EXPECT_EQ(handle->token_counter(), nullptr);
  auto tok = read_search_tokenizer(spm_dir() / "tokenizer.json");
  ASSERT_TRUE(tok.has_value());
  loader_->tokenizer = *tok;
  auto counter = handle->token_counter();
  ASSERT_NE(counter, nullptr);
  const std::string text = "Debian packages";
  auto spans = counter->token_spans(text);
  ASSERT_TRUE(spans.has_value());
  ASSERT_FALSE(spans->empty());
  EXPECT_EQ(spans->front().first, 0u);
  EXPECT_EQ(spans->back().second, text.size());
  EXPECT_EQ(counter->token_count(text), spans->size());
  EXPECT_EQ(counter->token_count("\xFF"), std::nullopt);
  EXPECT_EQ(counter->tokens_per_word(), 1.0f);
  // No special tokens in a count.
  EXPECT_EQ(counter->token_count(""), 0u);
}

TEST_F(Service, ActivityIsStamped) {
  auto s = make();
  EXPECT_EQ(s->last_activity(), std::nullopt);
  seconds_ = 7;
  s->record_activity();
  EXPECT_EQ(s->last_activity(), start_ + 7s);
}

}  // namespace
}  // namespace quilo::embed
