#include <gtest/gtest.h>

#include "library_support.hpp"
#include "quilo/embed/pace.hpp"

namespace quilo::embed {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

core::Chunk chunk(std::string text, std::optional<std::string> heading = std::nullopt,
                  std::optional<std::int64_t> page = std::nullopt,
                  std::optional<std::int64_t> ms = std::nullopt) {
  core::Chunk c;
  c.text = std::move(text);
  c.heading = std::move(heading);
  c.page_start = page;
  c.start_ms = ms;
  return c;
}

TEST(PassageText, StartsWithTheChunksContextHeader) {
  struct Case {
    std::string title;
    core::Chunk chunk;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"  A title ", chunk("x", " Intro ", 4), "[A title \u00b7 Intro \u2014 p. 4]\n"},
      {"T", chunk("x", std::nullopt, 4, 61'500), "[T \u2014 p. 4]\n"},
      {"", chunk("x", std::nullopt, std::nullopt, 61'500), "[1:01]\n"},
      {"T", chunk("x", "   ", std::nullopt, 3'723'000), "[T \u2014 1:02:03]\n"},
      {"T", chunk("x", std::nullopt, std::nullopt, -5'000), "[T \u2014 0:00]\n"},
      {"T", chunk("x", std::nullopt, std::nullopt, 3'599'999), "[T \u2014 59:59]\n"},
      {"T", chunk("x", "H"), "[T \u00b7 H]\n"},
      {" ", chunk("x"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_header(c.title, c.chunk), c.header) << c.title;
    EXPECT_EQ(passage_text(c.title, c.chunk), c.header + "x");
  }
  EXPECT_EQ(passage_digest("T", chunk("x", "H")), base::sha256("passage: [T \u00b7 H]\nx"));
}

TEST(SourceText, IsTheTitleAndTheAbstractOrTheFirstChunks) {
  const std::vector<core::Chunk> five{chunk("one"), chunk("two"), chunk("three"), chunk("four"),
                                      chunk("five")};
  EXPECT_EQ(source_text("T", std::string("   "), five), "T\n\none\n\ntwo\n\nthree");
  EXPECT_EQ(source_text("T", std::string(" An abstract "), five), "T\n\n An abstract ");
  EXPECT_EQ(source_text("T", std::nullopt, {}), "T\n\n");
}

TEST(ReusableVectors, MapPassageDigestsToTheLastVectorOfTheirText) {
  std::vector<core::Chunk> old{chunk("same"), chunk("same"), chunk("other"), chunk("no vector")};
  for (std::size_t i = 0; i < old.size(); ++i) old[i].id = static_cast<std::int64_t>(i + 1);
  const std::unordered_map<std::int64_t, Vector> vectors{{1, {1.0f}}, {2, {2.0f}}, {3, {3.0f}}};
  const auto map = reusable_vectors(old, "T", vectors);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(passage_digest("T", chunk("same"))), Vector{2.0f});
  EXPECT_EQ(map.at(passage_digest("T", chunk("other"))), Vector{3.0f});
}

// A service over the hash model whose clock can be moved ahead of the steady clock.
class Paced : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    make();
  }
  void make(std::chrono::milliseconds pause = 5s) {
    EmbeddingsOptions o;
    o.loader = loader;
    o.pace_pause = pause;
    o.pace_probe = [this] {
      ++probes;
      return probe_answer.load();
    };
    o.clock = [this] { return Clock::now() + std::chrono::milliseconds(ahead_ms.load()); };
    service = Embeddings::create(std::move(o));
  }
  [[nodiscard]] core::Result<void> embed(std::string_view source, const CancelFn& cancelled = nullptr) {
    progress.clear();
    return embed_pending_chunks(
        *service, *loader->model, db(), source, [this](float f) { progress.push_back(f); }, cancelled);
  }
  // How long a pace_wait took, in real time.
  std::chrono::milliseconds timed_wait(const CancelFn& cancelled = nullptr) {
    const auto start = Clock::now();
    pace_wait(*service, cancelled);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
  [[nodiscard]] std::optional<Vector> chunk_vector(std::int64_t id) {
    auto read = chunk_vectors_by_id(db(), std::vector<std::int64_t>{id}, kModelId);
    if (!read || !read->contains(id)) return std::nullopt;
    return read->at(id);
  }
  [[nodiscard]] std::optional<Vector> source_vector(std::string_view id) {
    return source_embedding(db(), id, kModelId).value();
  }

  std::shared_ptr<HashLoader> loader = std::make_shared<HashLoader>();
  std::shared_ptr<Embeddings> service;
  std::vector<float> progress;
  std::atomic<int> probes{0};
  std::atomic<bool> probe_answer{false};
  std::atomic<long> ahead_ms{0};
};

TEST_F(Paced, PendingChunksAreEmbeddedOneByOneThenTheSource) {
  make(0ms);
  add_source("s", "Birds");
  std::vector<core::NewChunk> chunks(3);
  chunks[0] = {.heading = "Intro", .text = "one", .page_start = 1};
  chunks[1] = {.text = "two"};
  chunks[2] = {.text = "three"};
  const auto ids = set_chunks("s", chunks);
  ASSERT_TRUE(embed("s").has_value());
  EXPECT_EQ(progress, (std::vector<float>{1.0f / 3, 2.0f / 3, 1.0f, 1.0f}));
  EXPECT_EQ(loader->model->passages, (Strings{"[Birds \u00b7 Intro \u2014 p. 1]\none", "[Birds]\ntwo",
                                              "[Birds]\nthree", "Birds\n\none\n\ntwo\n\nthree"}));
  EXPECT_EQ(chunk_vector(ids[0]), text_vector("passage: [Birds \u00b7 Intro \u2014 p. 1]\none"));
  EXPECT_EQ(source_vector("s"), text_vector("passage: Birds\n\none\n\ntwo\n\nthree"));

  // Everything embedded: nothing more is, and the run reports that it is done.
  loader->model->passages.clear();
  ASSERT_TRUE(embed("s").has_value());
  EXPECT_TRUE(loader->model->passages.empty());
  EXPECT_EQ(progress, std::vector<float>{1.0f});
}

TEST_F(Paced, ASourceWithoutChunksGetsItsVectorFromTitleAndAbstract) {
  add_source("s", "Lonely", "pdf", "An abstract.");
  add_source("t", "Empty");
  ASSERT_TRUE(embed("s").has_value());
  EXPECT_EQ(progress, std::vector<float>{1.0f});
  EXPECT_EQ(source_vector("s"), text_vector("passage: Lonely\n\nAn abstract."));
  ASSERT_TRUE(embed("t").has_value());
  EXPECT_EQ(source_vector("t"), text_vector("passage: Empty\n\n"));
  auto gone = embed("gone");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display(), "database error: Query returned no rows");
}

TEST_F(Paced, TheCachedIndexFollowsTheSource) {
  make(0ms);
  add_source("s");
  const auto ids = set_texts("s", {"one", "two"});
  {
    auto guard = service->index_cache().lock();
    **guard = CachedIndex{dir(), VectorIndex(std::string(kModelId))};
  }
  ASSERT_TRUE(embed("s").has_value());
  auto guard = service->index_cache().lock();
  const auto& index = (**guard)->index;
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.entries()[0].chunk_id, ids[0]);
  EXPECT_EQ(index.entries()[1].chunk_id, ids[1]);
}

TEST_F(Paced, ACancelledRunStopsBeforeItsNextChunkAndSucceeds) {
  make(0ms);
  add_source("s");
  const auto ids = set_texts("s", {"one", "two", "three"});
  ASSERT_TRUE(embed("s", [] { return true; }).has_value());
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vectors"), 0);
  EXPECT_FALSE(source_vector("s").has_value());

  int asked = 0;
  ASSERT_TRUE(embed("s", [&] { return ++asked > 1; }).has_value());
  EXPECT_EQ(progress, std::vector<float>{1.0f / 3});
  EXPECT_TRUE(chunk_vector(ids[0]).has_value());
  EXPECT_FALSE(source_vector("s").has_value());
  // Shutting the service down stops the next run the same way.
  service->shut_down();
  ASSERT_TRUE(embed("s").has_value());
  EXPECT_TRUE(progress.empty());
}

TEST_F(Paced, AFailureKeepsWhatWasWrittenAndTheNextRunResumes) {
  make(0ms);
  add_source("s");
  const auto ids = set_texts("s", {"one", "two", "three"});
  loader->model->fail_with = "the search model didn't run";
  loader->model->fail_after = 1;
  auto r = embed("s");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid input: the search model didn't run");
  EXPECT_TRUE(chunk_vector(ids[0]).has_value());
  EXPECT_FALSE(chunk_vector(ids[1]).has_value());
  loader->model->fail_with.clear();
  loader->model->passages.clear();
  ASSERT_TRUE(embed("s").has_value());
  EXPECT_EQ(loader->model->passages, (Strings{"[s]\ntwo", "[s]\nthree", "s\n\none\n\ntwo\n\nthree"}));
}

TEST_F(Paced, AChunkThatGetsNoVectorStaysPending) {
  make(0ms);
  add_source("s");
  set_texts("s", {"one", "two"});
  loader->model->answer_nothing = true;
  ASSERT_TRUE(embed("s").has_value());
  EXPECT_EQ(progress, (std::vector<float>{0.5f, 1.0f, 1.0f}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vectors"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_vectors"), 0);
}

TEST_F(Paced, PausesWhileTheUserWasActiveInTheLastThreeSeconds) {
  make(300ms);
  service->record_activity();
  ahead_ms = 2'900;
  EXPECT_GE(timed_wait(), 300ms);
  make(5s);
  service->record_activity();
  ahead_ms += 3'000;
  EXPECT_LT(timed_wait(), 2500ms);
  // Activity stamped in the future (the clock went back) counts as recent.
  ahead_ms = 10'000;
  service->record_activity();
  ahead_ms = 0;
  int asked = 0;
  const auto waited = timed_wait([&] { return ++asked > 1; });  // a cancel ends the pause early
  EXPECT_LT(waited, 2500ms);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(probes, 1);  // asked only while the user was idle
}

TEST_F(Paced, TheProbeIsAskedAtMostOnceAMinute) {
  make(300ms);
  probe_answer = true;
  EXPECT_GE(timed_wait(), 300ms);
  EXPECT_GE(timed_wait(), 300ms);
  probe_answer = false;
  ahead_ms = 58'000;
  EXPECT_GE(timed_wait(), 300ms);  // the kept answer is yes
  EXPECT_EQ(probes, 1);
  ahead_ms = 60'000;
  EXPECT_LT(timed_wait(), 300ms);
  EXPECT_EQ(probes, 2);
}

TEST_F(Paced, TheFirstChunkNeverWaits) {
  make(400ms);
  add_source("s");
  set_texts("s", {"one", "two"});
  service->record_activity();
  const auto start = Clock::now();
  ASSERT_TRUE(embed("s").has_value());
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 800ms + 2s);  // one pause, not two (with room for a slow machine)
}

class KeepVectors : public Paced {
 protected:
  void SetUp() override {
    Paced::SetUp();
    make(0ms);
    add_source("s", "Birds");
    set_texts("s", {"alpha", "beta", "gamma"});
    ASSERT_TRUE(embed("s").has_value());
  }
  [[nodiscard]] core::Result<void> recut(const Strings& texts, std::string_view title = "Birds") {
    std::vector<core::NewChunk> chunks;
    for (const auto& t : texts) chunks.push_back({.text = t});
    return replace_chunks_keeping_vectors(*service, db(), "s", title, chunks);
  }
  // For each chunk of the source in order, whether it has a vector.
  std::vector<bool> kept() {
    std::vector<bool> out;
    for (auto id : chunk_ids("s")) out.push_back(chunk_vector(id).has_value());
    return out;
  }
};

TEST_F(KeepVectors, UnchangedPassagesKeepTheirVectors) {
  ASSERT_TRUE(recut({"beta", "gamma and more", "alpha", "alpha"}).has_value());
  EXPECT_EQ(kept(), (std::vector<bool>{true, false, true, true}));
  const auto ids = chunk_ids("s");
  EXPECT_EQ(chunk_vector(ids[3]), text_vector("passage: [Birds]\nalpha"));
  // Only the changed chunk is embedded again.
  loader->model->passages.clear();
  ASSERT_TRUE(embed("s").has_value());
  EXPECT_EQ(loader->model->passages.front(), "[Birds]\ngamma and more");
}

TEST_F(KeepVectors, NothingIsCarriedOverWhenTheSourceTextChanged) {
  ASSERT_TRUE(recut({"alpha", "beta"}, "Birds of prey").has_value());
  EXPECT_EQ(kept(), (std::vector<bool>{false, false}));
  // The abstract is part of the source text too.
  ASSERT_TRUE(embed("s").has_value());
  exec("UPDATE sources SET abstract = 'Now with an abstract.' WHERE id = 's'");
  ASSERT_TRUE(recut({"alpha"}).has_value());
  EXPECT_EQ(kept(), (std::vector<bool>{false}));
}

TEST_F(KeepVectors, WithoutAModelOrASourceVectorTheNewChunksArePending) {
  exec("DELETE FROM source_vectors");
  const int loads = loader->loads;
  ASSERT_TRUE(recut({"alpha"}).has_value());
  EXPECT_EQ(kept(), (std::vector<bool>{false}));
  EXPECT_EQ(loader->loads, loads);  // no reason to load the model

  ASSERT_TRUE(embed("s").has_value());
  make(0ms);
  loader->model = nullptr;
  ASSERT_TRUE(recut({"alpha", "beta"}).has_value());
  EXPECT_EQ(kept(), (std::vector<bool>{false, false}));
}

TEST_F(KeepVectors, AFailedCheckLeavesTheOldChunks) {
  const auto before = chunk_ids("s");
  loader->model->fail_with = "the search model didn't run";
  auto r = recut({"alpha"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid input: the search model didn't run");
  EXPECT_EQ(chunk_ids("s"), before);
  EXPECT_EQ(kept(), (std::vector<bool>{true, true, true}));
  exec("DELETE FROM sources WHERE id = 's'");
  loader->model->fail_with.clear();
  EXPECT_EQ(recut({"alpha"}).error().display(), "not found: source s");
}

}  // namespace
}  // namespace quilo::embed
