#pragma once
// Sentence support: does a passage of a cited source say what a drafted sentence says? The
// sentence, without its citation markers, is embedded as a passage and compared with every stored
// chunk vector of each source it cites; the best chunk of each is reported with its score.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/embed/model.hpp"
#include "quilo/embed/passages.hpp"

namespace quilo::embed {

// A score at or above it means the source supports the sentence.
inline constexpr float kSupportThreshold = 0.815f;

struct SourceSupport {
  std::string source_id;
  std::optional<Citation> passage;  // the best chunk, when it could still be read
  std::optional<float> score;       // absent when the source was not compared
  std::optional<bool> supported;
  friend bool operator==(const SourceSupport&, const SourceSupport&) = default;
};

// The sentence without "[[…]]" markers (an unclosed one stays) and LaTeX citation commands, its
// white space collapsed.
std::string clean_cited_sentence(std::string_view sentence);
// The cleaned text embedded as a passage; none for an empty text or when the model fails.
[[nodiscard]] std::optional<Vector> embed_sentence(const EmbeddingModel& model, std::string_view cleaned);

struct BestPassage {
  std::optional<Citation> passage;  // none when the chunk left the database meanwhile
  float score = 0;
};
// The source's chunk with the greatest dot product with the sentence (of equal scores the one
// read last); none when the source has no chunk vector of the model, so nothing to compare.
[[nodiscard]] core::Result<std::optional<BestPassage>> best_supporting_passage(
    const core::Db& db, const EmbeddingModel& model, std::span<const float> sentence,
    std::string_view source_id);

// One entry per source id, in order.
[[nodiscard]] core::Result<std::vector<SourceSupport>> check_sentence_support(
    const core::Db& db, const EmbeddingModel& model, std::string_view sentence,
    std::span<const std::string> source_ids);

// check_sentence_support with one library and model, for a report that checks many sentences;
// it keeps the model alive while it exists.
class SupportChecker {
 public:
  SupportChecker(core::Db db, std::shared_ptr<const EmbeddingModel> model)
      : db_(std::move(db)), model_(std::move(model)) {}
  [[nodiscard]] core::Result<std::vector<SourceSupport>> operator()(
      std::string_view sentence, std::span<const std::string> source_ids) const {
    return check_sentence_support(db_, *model_, sentence, source_ids);
  }

 private:
  core::Db db_;
  std::shared_ptr<const EmbeddingModel> model_;
};

}  // namespace quilo::embed
