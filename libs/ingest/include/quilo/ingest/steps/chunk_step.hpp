#pragma once
// The indexing step: a source's stored segments become its chunks (sized in the search model's
// tokens), its language and its reference list are set again, and the embedding service is
// asked to embed the new chunks. An embedding failure leaves the source keyword-searchable.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "quilo/ingest/step.hpp"
#include "quilo/ingest/steps/chunking.hpp"
#include "quilo/ingest/steps/language.hpp"
#include "quilo/ingest/steps/tokens.hpp"

namespace quilo::embed {
class Embeddings;
}

namespace quilo::ingest {

// The embedding service as the indexing step sees it.
class SourceEmbedder {
 public:
  virtual ~SourceEmbedder() = default;
  // Embeds the source's chunks that have no vector yet. Without a loaded model it leaves the
  // work to the service's own background pass and succeeds at once.
  [[nodiscard]] virtual core::Result<void> embed_source(const core::Db& db, std::string_view source_id,
                                                        const std::function<void(float)>& progress,
                                                        const std::function<bool()>& stop) = 0;
  // A counter over the model's own tokenizer; none when that cannot be loaded.
  virtual std::shared_ptr<const TokenCounter> token_counter() = 0;
  // Stores the source's chunks, keeping the vectors of unchanged passages where it can.
  [[nodiscard]] virtual core::Result<void> store_chunks(const core::Db& db, std::string_view source_id,
                                                        std::string_view source_title,
                                                        const std::vector<Chunk>& chunks) = 0;
};

std::shared_ptr<SourceEmbedder> make_source_embedder(std::shared_ptr<embed::Embeddings> service);

class ChunkStep final : public IngestStep {
 public:
  // `tokenizer_dir` may hold a `tokenizer.json` for when the embedder offers no counter;
  // `detector` defaults to the process's language detector.
  ChunkStep(std::optional<std::filesystem::path> tokenizer_dir, std::shared_ptr<SourceEmbedder> embedder,
            const LanguageDetector* detector = nullptr);

  std::uint8_t stage() const override { return kStageIndexing; }
  [[nodiscard]] core::Result<void> run(const StepContext& ctx) const override;
  bool reads_text() const override { return false; }

 private:
  std::shared_ptr<const TokenCounter> counter() const;

  std::optional<std::filesystem::path> tokenizer_dir_;
  std::shared_ptr<SourceEmbedder> embedder_;
  const LanguageDetector* detector_;
  mutable std::once_flag fallback_once_;
  mutable std::shared_ptr<const TokenCounter> fallback_;
};

// The chunks of a source's segments, before they are stored: page sections, then segments of
// kind section, caption and table one by one, then transcript windows; reference lists left
// out; header tokens added; fragments of 9 letters or fewer dropped, and once one chunk is
// substantial (50 bytes and 25 letters), every chunk that is not.
std::vector<Chunk> cut_source_chunks(const std::vector<core::Segment>& segments,
                                     std::string_view source_title, const TokenCounter& counter);

}  // namespace quilo::ingest
