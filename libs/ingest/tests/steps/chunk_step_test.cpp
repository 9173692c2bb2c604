#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "library_fixture.hpp"
#include "ocr_fixture.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/references.hpp"
#include "quilo/ingest/meta/references.hpp"
#include "quilo/ingest/steps/chunk_step.hpp"

namespace quilo::ingest {
namespace {

using testing::LibraryTest;

core::Segment segment(core::SegmentKind kind, std::string text,
                      std::optional<std::int64_t> page = std::nullopt,
                      std::optional<std::string> heading = std::nullopt) {
  core::Segment s;
  s.kind = kind;
  s.page = page;
  s.text = std::move(text);
  s.heading = std::move(heading);
  return s;
}

const std::string kBody =
    "The river carries sediment downstream, and the delta grows each year as the water slows near the sea.";

// Stands in for the embedding service: stores chunks as the store does, counts by character
// when asked to, and answers embedding runs as scripted.
class FakeEmbedder final : public SourceEmbedder {
 public:
  core::Result<void> embed_source(const core::Db&, std::string_view,
                                  const std::function<void(float)>& progress,
                                  const std::function<bool()>& stop) override {
    for (float p : fractions) progress(p);
    stopped = stop();
    if (failure) return std::unexpected(*failure);
    return {};
  }
  std::shared_ptr<const TokenCounter> token_counter() override { return counter; }
  core::Result<void> store_chunks(const core::Db& db, std::string_view id, std::string_view title,
                                  const std::vector<Chunk>& chunks) override {
    stored_title = std::string(title);
    ++stores;
    return core::replace_chunks(db, id, chunks);
  }

  std::vector<float> fractions;
  std::optional<core::CoreError> failure;
  std::shared_ptr<const TokenCounter> counter;
  std::string stored_title;
  int stores = 0;
  bool stopped = false;
};

// Always English, fully sure.
class EnglishDetector final : public LanguageDetector {
 public:
  std::optional<DetectedLanguage> detect(std::string_view) const override {
    return DetectedLanguage{"eng", 1.0f};
  }
};

class ChunkStepTest : public LibraryTest {
 protected:
  std::string add(std::vector<core::Segment> segments, std::string title = "Rivers") {
    const std::string id = add_link("https://example.org/" + std::to_string(++n_), "web", title);
    EXPECT_TRUE(core::replace_segments(db(), id, segments));
    return id;
  }
  std::vector<core::Chunk> chunks(std::string_view id) {
    auto c = core::load_chunks(db(), id);
    EXPECT_TRUE(c) << c.error().display();
    return c ? *c : std::vector<core::Chunk>{};
  }
  int n_ = 0;
};

TEST_F(ChunkStepTest, ASourceWithoutSegmentsLosesItsChunksAndLanguage) {
  const std::string id = add({segment(core::SegmentKind::Section, kBody)});
  ChunkStep step(std::nullopt, nullptr);
  ASSERT_TRUE(step.run(context(id)));
  ASSERT_EQ(chunks(id).size(), 1u);
  EXPECT_EQ(value<std::string>("SELECT language FROM sources WHERE id = ?1", id), "en");

  ASSERT_TRUE(core::replace_segments(db(), id, {}));
  progress.clear();
  ASSERT_TRUE(step.run(context(id)));
  EXPECT_TRUE(chunks(id).empty());
  EXPECT_EQ(value<std::int64_t>("SELECT language IS NULL FROM sources WHERE id = ?1", id), 1);
  EXPECT_EQ(progress, (std::vector<float>{0.1f, 1.0f}));
  EXPECT_EQ(step.stage(), kStageIndexing);
  EXPECT_FALSE(step.reads_text());
}

TEST_F(ChunkStepTest, ReferenceListsAreParsedButNeverChunked) {
  const std::string references =
      "1. Smith, J. Learning about cats and their habits. Cat Press, 2019.\n"
      "2. Lee, K. Dogs and their owners in the city. Dog Journal, 2020.\n"
      "3. Wang, L. Birds in the city at night and day. Bird Letters, 2021.";
  const std::string id = add({
      segment(core::SegmentKind::Page, "Introduction\n\n" + kBody, 1),
      segment(core::SegmentKind::Page, "References\n\n" + references, 2),
      segment(core::SegmentKind::Section,
              "1. Brown, A. Fish of the northern lakes in winter. Lake Press, 2018.\n"
              "2. Green, B. The shape of river deltas over time. Delta Review, 2017.\n"
              "3. Black, C. Sand, silt and clay in moving water. Water Letters, 2016.",
              std::nullopt, "7 References"),
      segment(core::SegmentKind::Table, "Table 1: " + kBody, 2),
  });
  ChunkStep step(std::nullopt, nullptr, nullptr);
  ASSERT_TRUE(step.run(context(id)));
  const auto stored = chunks(id);
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& c : stored) {
    EXPECT_EQ(c.text.find("Smith"), std::string::npos) << c.text;
    EXPECT_EQ(c.text.find("Brown"), std::string::npos) << c.text;
  }
  EXPECT_EQ(stored[0].heading, "Introduction");
  EXPECT_EQ(stored[0].page_start, 1);
  EXPECT_EQ(stored[1].text, "Table 1: " + kBody);
  auto entries = core::load_source_references(db(), id);
  ASSERT_TRUE(entries);
  // Both lists, the page's and the section segment's.
  EXPECT_EQ(entries->size(), 6u);
}

TEST_F(ChunkStepTest, ShortFragmentsGoOnceOneChunkIsSubstantial) {
  struct Case {
    std::string name;
    std::vector<std::string> captions;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      // 'Figure 3' has 6 letters; the others are short but not that short.
      {"only fragments",
       {"Figure 3", "Figure 4: rivers at dusk", "Map of the delta region"},
       {"Figure 4: rivers at dusk", "Map of the delta region"}},
      {"one long passage", {"Figure 4: rivers at dusk", kBody, "Map of the delta region"}, {kBody}},
      {"no letters", {"12345 67890 !!!", "3.14159"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<core::Segment> segments;
    for (const auto& t : c.captions) segments.push_back(segment(core::SegmentKind::Caption, t));
    const std::string id = add(segments);
    ChunkStep step(std::nullopt, nullptr);
    ASSERT_TRUE(step.run(context(id))) << c.name;
    std::vector<std::string> kept;
    for (const auto& ch : chunks(id)) kept.push_back(ch.text);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST_F(ChunkStepTest, TokenCountsHoldTheContextHeader) {
  const std::string id = add({segment(core::SegmentKind::Section, kBody, 3, "Methods")}, "Rivers");
  ChunkStep step(std::nullopt, nullptr);
  ASSERT_TRUE(step.run(context(id)));
  const auto stored = chunks(id);
  ASSERT_EQ(stored.size(), 1u);
  // The passage's pieces and those of "[Rivers · Methods — p. 3]\n".
  EXPECT_EQ(stored[0].token_count, static_cast<std::int64_t>(EstimateCounter().count(kBody) + 9));
  EXPECT_EQ(stored[0].page_start, 3);
}

TEST_F(ChunkStepTest, TranscriptsBecomeTimedChunks) {
  std::vector<core::Segment> cues;
  for (int i = 0; i < 60; ++i) {
    auto c = segment(core::SegmentKind::Transcript, "and then the river carried the sand further down");
    c.start_ms = i * 5'000;
    c.end_ms = i * 5'000 + 4'000;
    cues.push_back(c);
  }
  const std::string id = add(cues, "Lecture");
  ChunkStep step(std::nullopt, nullptr);
  ASSERT_TRUE(step.run(context(id)));
  const auto stored = chunks(id);
  ASSERT_GE(stored.size(), 2u);
  for (const auto& c : stored) {
    EXPECT_TRUE(c.start_ms && c.end_ms);
    EXPECT_FALSE(c.page_start || c.page_end);
  }
  EXPECT_EQ(stored.front().start_ms, 0);
  EXPECT_EQ(stored.back().end_ms, 59 * 5'000 + 4'000);
}

TEST_F(ChunkStepTest, TheEmbedderStoresCountsAndEmbedsAndItsFailureIsOnlyAWarning) {
  const std::string id = add({segment(core::SegmentKind::Section, kBody)});
  auto embedder = std::make_shared<FakeEmbedder>();
  embedder->fractions = {-1.0f, 0.5f, 2.0f};
  embedder->failure = core::CoreError::database(1, "disk I/O error");
  struct CharacterCounter final : TokenCounter {
    std::vector<Piece> pieces(std::string_view text) const override {
      std::vector<Piece> out;
      for (std::size_t i = 0; i < text.size(); ++i) out.emplace_back(i, i + 1);
      return out;
    }
    float tokens_per_piece() const override { return 1.0f; }
  };
  embedder->counter = std::make_shared<CharacterCounter>();
  ChunkStep step(std::nullopt, embedder);
  ocr_support::LogCapture log;
  rt::CancellationToken cancel;
  cancel.cancel();
  ASSERT_TRUE(step.run(context(id, cancel)));
  EXPECT_EQ(embedder->stores, 1);
  EXPECT_EQ(embedder->stored_title, "Rivers");
  EXPECT_TRUE(embedder->stopped);
  EXPECT_EQ(progress, (std::vector<float>{0.1f, 0.1f, 0.55f, 1.0f, 1.0f}));
  EXPECT_EQ(
      log.count("WARN quilo_ingest::chunk: embedding a source (it stays keyword-searchable): database error: "
                "disk I/O error"),
      1u);
  const auto stored = chunks(id);
  ASSERT_EQ(stored.size(), 1u);
  // Counted by the embedder's counter: one piece a byte, "[Rivers]\n" included.
  EXPECT_EQ(stored[0].token_count, static_cast<std::int64_t>(kBody.size() + 9));
}

TEST_F(ChunkStepTest, AGoneSourceIsNotFound) {
  const std::string id = add({segment(core::SegmentKind::Section, kBody)});
  auto ctx = context(id);
  exec("DELETE FROM sources WHERE id = '" + id + "'");
  ChunkStep step(std::nullopt, nullptr);
  auto result = step.run(ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "not found: source " + id);
}

TEST_F(ChunkStepTest, AMissingTokenizerIsReportedOncePerStep) {
  const std::string first = add({segment(core::SegmentKind::Section, kBody)});
  const std::string second = add({segment(core::SegmentKind::Section, kBody)});
  ocr_support::LogCapture log;
  ChunkStep step(dir() / "no-such-folder", nullptr);
  ASSERT_TRUE(step.run(context(first)));
  ASSERT_TRUE(step.run(context(second)));
  EXPECT_EQ(log.count("chunk sizes are estimated"), 1u);
}

TEST_F(ChunkStepTest, ConcurrentRunsShareOneStepAndLoadItsCounterOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i)
    ids.push_back(
        add({segment(core::SegmentKind::Page, "Introduction\n\n" + kBody, 1),
             segment(core::SegmentKind::Page, "Der Fluss tr\u00e4gt Sand bis zum Meer und weiter.", 2)}));
  ocr_support::LogCapture log;
  const ChunkStep step(dir() / "no-such-folder", nullptr);
  std::vector<StepContext> contexts;
  for (const auto& id : ids) contexts.push_back(context(id));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const auto& ctx : contexts)
    threads.emplace_back([&step, &ctx, &failures] { failures += step.run(ctx) ? 0 : 1; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(log.count("chunk sizes are estimated"), 1u);
  for (const auto& id : ids) {
    EXPECT_EQ(chunks(id).size(), 1u) << id;
    EXPECT_EQ(value<std::string>("SELECT language FROM sources WHERE id = ?1", id), "en") << id;
  }
}

TEST_F(ChunkStepTest, TheLibraryPassTellsTheLanguagesOfStoredChunks) {
  const std::string id = add({});
  ASSERT_TRUE(
      core::replace_chunks(db(), id, {Chunk{.text = "Der Fluss tr\u00e4gt Sand und Schlamm bis zum Meer."}}));
  meta::detect_library_languages(db());
  EXPECT_EQ(value<std::string>("SELECT language FROM sources WHERE id = ?1", id), "de");
}

TEST_F(ChunkStepTest, TheLanguageComesFromTheChunksThroughTheGivenDetector) {
  EnglishDetector english;
  const std::string id =
      add({segment(core::SegmentKind::Section, "Der Fluss tr\u00e4gt Sand und Schlamm bis zum Meer.")});
  ChunkStep step(std::nullopt, nullptr, &english);
  ASSERT_TRUE(step.run(context(id)));
  EXPECT_EQ(value<std::string>("SELECT language FROM sources WHERE id = ?1", id), "en");
  ChunkStep real(std::nullopt, nullptr);
  ASSERT_TRUE(real.run(context(id)));
  EXPECT_EQ(value<std::string>("SELECT language FROM sources WHERE id = ?1", id), "de");
}

}  // namespace
}  // namespace quilo::ingest
