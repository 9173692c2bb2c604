// The indexing step over the real embedding service, with a small model of our own: the
// chunks it stores are the ones embedded, each as its context header and its text.

#include <gtest/gtest.h>

#include <mutex>

#include "library_fixture.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/embed/embeddings.hpp"
#include "quilo/embed/tokenizer.hpp"
#include "quilo/ingest/steps/chunk_step.hpp"

namespace quilo::ingest {
namespace {

// Answers every passage with the same unit vector and keeps what it was asked.
class RecordingModel final : public embed::EmbeddingModel {
 public:
  std::string_view id() const override { return embed::kModelId; }
  core::Result<std::vector<embed::Vector>> embed_passages(std::span<const std::string> texts) const override {
    std::lock_guard lock(mutex_);
    std::vector<embed::Vector> out;
    for (const auto& t : texts) {
      passages.push_back(t);
      embed::Vector v(384, 0.0f);
      v[passages.size() % 384] = 1.0f;
      out.push_back(std::move(v));
    }
    return out;
  }
  core::Result<embed::Vector> embed_query(std::string_view) const override {
    return embed::Vector(384, 0.0f);
  }

  mutable std::vector<std::string> passages;

 private:
  mutable std::mutex mutex_;
};

class FixedLoader final : public embed::ModelLoader {
 public:
  std::shared_ptr<RecordingModel> model = std::make_shared<RecordingModel>();
  std::shared_ptr<const embed::Tokenizer> tokenizer;
  std::string_view id() const override { return embed::kModelId; }
  bool is_downloaded() const override { return model != nullptr; }
  core::Result<void> download(const embed::DownloadProgress&, const embed::Cancelled&) override { return {}; }
  core::Result<std::shared_ptr<embed::EmbeddingModel>> load() override {
    if (!model) return std::unexpected(core::CoreError::not_found("model"));
    return std::shared_ptr<embed::EmbeddingModel>(model);
  }
  std::shared_ptr<const embed::Tokenizer> load_tokenizer() override { return tokenizer; }
};

// Every letter of the alphabet is a piece of its own; anything else is unknown.
std::string letter_tokenizer() {
  std::string vocab = R"(["<s>", 0], ["<pad>", 0], ["</s>", 0], ["<unk>", 0], ["\u2581", -1])";
  for (char c = 'a'; c <= 'z'; ++c) vocab += std::string(R"(, [")") + c + R"(", -2])";
  return R"({"version": "1.0", "truncation": null, "padding": null,
    "added_tokens": [{"id": 0, "content": "<s>", "special": true}, {"id": 1, "content": "<pad>", "special": true},
                     {"id": 2, "content": "</s>", "special": true}, {"id": 3, "content": "<unk>", "special": true}],
    "normalizer": null,
    "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true},
    "post_processor": null, "decoder": null,
    "model": {"type": "Unigram", "unk_id": 3, "byte_fallback": false, "vocab": [)" +
         vocab + "]}}";
}

class ServiceChunkTest : public testing::LibraryTest {};

TEST_F(ServiceChunkTest, StoresCountsWithTheModelsTokenizerAndEmbedsEachChunkWithItsHeader) {
  auto loader = std::make_shared<FixedLoader>();
  auto tokenizer = embed::parse_search_tokenizer(letter_tokenizer(), "letters.json");
  ASSERT_TRUE(tokenizer) << tokenizer.error().display();
  loader->tokenizer = *tokenizer;
  auto service = embed::Embeddings::create({.loader = loader, .pace_pause = std::chrono::nanoseconds(0)});

  const std::string id = add_link("https://example.org/rivers", "web", "Rivers");
  core::Segment s;
  s.kind = core::SegmentKind::Section;
  s.heading = "Sand";
  s.text = "the river carries sand to the sea and the delta grows";
  ASSERT_TRUE(core::replace_segments(db(), id, {s}));

  ChunkStep step(std::nullopt, make_source_embedder(service));
  ASSERT_TRUE(step.run(context(id)));
  auto chunks = core::load_chunks(db(), id);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  // Counted with the model's own tokenizer, one piece a token: each word is its mark and its
  // letters (11 words, 43 letters). The header "[Rivers · Sand]\n" is "▁", the unknown "[R"
  // (whose span overlaps the mark's, so only "R" is left of it), "ivers", "▁", "·" unknown,
  // "▁", "S" unknown, "and", and "]\n" unknown: two pieces, one a character.
  EXPECT_EQ((*chunks)[0].token_count, 54 + 16);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM chunk_vectors WHERE model = ?1",
                                std::string(embed::kModelId)),
            1);
  ASSERT_FALSE(loader->model->passages.empty());
  EXPECT_EQ(loader->model->passages.front(), "[Rivers \u00b7 Sand]\n" + s.text);
  EXPECT_EQ(progress.front(), 0.1f);
  EXPECT_EQ(progress.back(), 1.0f);
}

}  // namespace
}  // namespace quilo::ingest
