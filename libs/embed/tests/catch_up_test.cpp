// The search library end to end on a real model run (the stand-in model and the trained
// tokenizer): sources embedded as they are indexed, the catch-up after a restart, search by
// meaning, and a model download that fails its digest.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "library_support.hpp"
#include "quilo/embed/embeddings.hpp"
#include "quilo/embed/search.hpp"

namespace quilo::embed {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

class CatchUp : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    models = dir().parent_path() / "models";
    for (const auto& [id, texts] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"a",
              {"Debian packages are built from source packages.", "The archive holds main and contrib."}},
             {"b", {"Sparrows and finches nest in the hedges.", "Owls hunt at night."}},
             {"c", {"\u6771\u4eac\u5927\u5b66\u306e\u7814\u7a76"}}}) {
      add_source(id, "Source " + id);
      set_texts(id, texts);
    }
  }
  std::shared_ptr<Embeddings> service(std::shared_ptr<ModelDownloader> downloader = nullptr) {
    EmbeddingsOptions o;
    o.loader = std::make_shared<OnnxModelLoader>(options_for(models, files, std::move(downloader)));
    o.pace_pause = 0ms;
    o.events = [this](const EmbedEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    };
    return Embeddings::create(std::move(o));
  }
  static void wait_idle(Embeddings& s) {
    for (int i = 0; i < 4000 && s.catch_up_running(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(s.catch_up_running());
  }
  // Sources with every chunk vector and their own vector, each of 384 unit-length components.
  std::vector<std::string> embedded_sources() {
    std::vector<std::string> out;
    for (std::string id : {"a", "b", "c"}) {
      const auto ids = chunk_ids(id);
      const auto vectors = chunk_vectors_by_id(db(), ids, kModelId).value();
      const auto own = source_embedding(db(), id, kModelId).value();
      if (vectors.size() != ids.size() || !own) continue;
      for (const auto& [chunk, v] : vectors) {
        EXPECT_EQ(v.size(), kDimension);
        EXPECT_NEAR(dot(v, v), 1.0f, 1e-4f) << chunk;
      }
      out.push_back(id);
    }
    return out;
  }

  TestFiles files;
  std::filesystem::path models;
  std::mutex mutex;
  std::vector<EmbedEvent> events;
};

TEST_F(CatchUp, TheLibraryIsEmbeddedAfterARestartAndFoundByMeaning) {
  files.install(models);
  {
    auto first = service();
    auto handle = make_embedding_handle(first);
    std::vector<float> progress;
    ASSERT_TRUE(handle
                    ->embed_source(
                        db(), "a", [&](float f) { progress.push_back(f); }, nullptr)
                    .has_value());
    EXPECT_EQ(progress, (std::vector<float>{0.5f, 1.0f, 1.0f}));
    EXPECT_EQ(first->in_use().load(), 0u);
  }
  EXPECT_EQ(embedded_sources(), std::vector<std::string>{"a"});

  auto second = service();
  second->request_catch_up(db());
  wait_idle(*second);
  EXPECT_EQ(events, (std::vector<EmbedEvent>{EmbedEmbedding{0, 2}, EmbedEmbedding{1, 2}, EmbedReady{}}));
  EXPECT_EQ(embedded_sources(), (std::vector<std::string>{"a", "b", "c"}));

  // A passage's own words, as a query, find it first by its vector; with the keyword ranking it
  // is found by both.
  auto hits = search_chunks(*second, db(), "Owls hunt at night.", core::scope::Library{}, 5);
  ASSERT_TRUE(hits.has_value()) << hits.error().display();
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ(hits->front().text, "Owls hunt at night.");
  EXPECT_TRUE(hits->front().keyword);
  ASSERT_TRUE(hits->front().similarity.has_value());
  EXPECT_GT(*hits->front().similarity, 0.5f);

  // A new cut of an embedded source keeps the vectors of its unchanged chunks.
  auto handle = make_embedding_handle(second);
  std::vector<core::NewChunk> recut{{.text = "Owls hunt at night."}, {.text = "Wrens sing."}};
  ASSERT_TRUE(handle->replace_chunks_keeping_vectors(db(), "b", "Source b", recut).has_value());
  const auto ids = chunk_ids("b");
  EXPECT_EQ(chunks_with_vectors(db(), ids, kModelId).value(), std::unordered_set<std::int64_t>{ids[0]});
}

TEST_F(CatchUp, AModelThatFailsItsDigestLeavesTheLibraryToKeywords) {
  auto hub = std::make_shared<FakeHub>();
  auto s = service(hub);
  auto& loader = static_cast<OnnxModelLoader&>(s->loader());
  std::string damaged = files.model_bytes;
  damaged[damaged.size() / 2] ^= 0x20;
  hub->files[loader.address(files.table[0])] = files.tokenizer_bytes;
  hub->files[loader.address(files.table[1])] = damaged;
  LogCapture log;
  s->request_catch_up(db());
  wait_idle(*s);
  const std::string error = fmt::format("invalid input: the search model download is damaged (SHA-256 {})",
                                        base::to_hex(base::sha256(damaged)));
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<EmbedDownloading>(events.front()));
  EXPECT_EQ(events.back(), EmbedEvent{EmbedFailed{error}});
  EXPECT_EQ(log.count("embedding the library: " + error), 1u);
  EXPECT_TRUE(embedded_sources().empty());
  EXPECT_FALSE(std::filesystem::exists(loader.model_folder() / "model.onnx"));

  auto hits = search_chunks(*s, db(), "owls", core::scope::Library{}, 5);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_FALSE(hits->front().similarity.has_value());
}

}  // namespace
}  // namespace quilo::embed
