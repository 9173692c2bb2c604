#include "quilo/embed/support.hpp"

#include "../common/order.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/text.hpp"
#include "quilo/embed/index.hpp"

namespace quilo::embed {

std::string clean_cited_sentence(std::string_view sentence) {
  // Markers: from "[[" through the first "]]" after it; an unclosed one stays with the rest.
  std::string unmarked;
  for (std::size_t at = 0;;) {
    const auto open = sentence.find("[[", at);
    if (open == std::string_view::npos) {
      unmarked.append(sentence.substr(at));
      break;
    }
    unmarked.append(sentence.substr(at, open - at));
    const auto close = sentence.find("]]", open + 2);
    if (close == std::string_view::npos) {
      unmarked.append(sentence.substr(open));
      break;
    }
    at = close + 2;
  }
  std::string uncited;
  std::size_t at = 0;
  for (const auto& cite : tex_cite_keys(unmarked)) {
    uncited.append(unmarked, at, cite.start - at);
    at = cite.end;
  }
  uncited.append(unmarked, at);
  return text::collapse_white_space(uncited);
}

std::optional<Vector> embed_sentence(const EmbeddingModel& model, std::string_view cleaned) {
  if (cleaned.empty()) return std::nullopt;
  const std::string text(cleaned);
  auto vectors = model.embed_passages(std::span<const std::string>(&text, 1));
  if (!vectors || vectors->empty()) return std::nullopt;
  return std::move(vectors->back());
}

core::Result<std::optional<BestPassage>> best_supporting_passage(const core::Db& db,
                                                                 const EmbeddingModel& model,
                                                                 std::span<const float> sentence,
                                                                 std::string_view source_id) {
  const auto rows = QUILO_TRY(load_chunk_vectors(db, model.id(), source_id));
  if (rows.empty()) return std::optional<BestPassage>{};
  std::optional<std::int64_t> best_id;
  float best = 0;
  for (const auto& row : rows) {
    float score = 0;
    for (std::size_t i = 0; i < sentence.size() && i < row.embedding.size(); ++i)
      score += sentence[i] * row.embedding[i];
    if (!best_id || detail::total_key(score) >= detail::total_key(best)) {
      best_id = row.chunk_id;
      best = score;
    }
  }
  auto passages = load_passages(db, std::span<const std::int64_t>(&*best_id, 1));
  if (!passages) return std::unexpected(std::move(passages).error());
  std::optional<BestPassage> out = BestPassage{std::nullopt, best};
  if (auto it = passages->find(*best_id); it != passages->end())
    out->passage = citation_from_passage(it->second, true);
  return out;
}

core::Result<std::vector<SourceSupport>> check_sentence_support(const core::Db& db,
                                                                const EmbeddingModel& model,
                                                                std::string_view sentence,
                                                                std::span<const std::string> source_ids) {
  const std::string cleaned = clean_cited_sentence(sentence);
  const auto vector = embed_sentence(model, cleaned);
  std::vector<SourceSupport> out;
  out.reserve(source_ids.size());
  for (const auto& id : source_ids) {
    SourceSupport entry{id, std::nullopt, std::nullopt, std::nullopt};
    if (vector) {
      auto best = QUILO_TRY(best_supporting_passage(db, model, *vector, id));
      if (auto* found = best ? &*best : nullptr) {
        entry.passage = std::move(found->passage);
        entry.score = found->score;
        entry.supported = found->score >= kSupportThreshold;
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quilo::embed
