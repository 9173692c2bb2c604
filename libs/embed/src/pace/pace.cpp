#include "quilo/embed/pace.hpp"

#include <fmt/format.h>

#include <thread>

#include "../common/order.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/text.hpp"
#include "quilo/embed/index.hpp"
#include "quilo/embed/vectors.hpp"

namespace quilo::embed {

namespace {

void report(const ProgressFn& progress, float fraction) {
  if (progress) progress(fraction);
}

std::chrono::seconds whole_seconds(Instant::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d);
}

// Recent enough, or in the future (a clock that went back).
bool within(Instant at, Instant now, std::chrono::seconds span) {
  return at > now || whole_seconds(now - at) < span;
}

}  // namespace

std::string chunk_header(std::string_view title, const core::Chunk& chunk) {
  std::vector<std::string_view> parts;
  if (auto t = text::trim_white_space(title); !t.empty()) parts.push_back(t);
  if (chunk.heading)
    if (auto h = text::trim_white_space(*chunk.heading); !h.empty()) parts.push_back(h);
  std::optional<std::string> place;
  if (chunk.page_start) {
    place = fmt::format("p. {}", *chunk.page_start);
  } else if (chunk.start_ms) {
    const std::int64_t t = std::max<std::int64_t>(*chunk.start_ms, 0);
    if (t < 3'600'000) {
      place = fmt::format("{}:{:02}", t / 60'000, (t / 1'000) % 60);
    } else {
      place = fmt::format("{}:{:02}:{:02}", t / 3'600'000, (t / 60'000) % 60, (t / 1'000) % 60);
    }
  }
  const std::string joined = fmt::format("{}", fmt::join(parts, " \u00b7 "));
  if (!parts.empty() && place) return fmt::format("[{} \u2014 {}]\n", joined, *place);
  if (!parts.empty()) return fmt::format("[{}]\n", joined);
  if (place) return fmt::format("[{}]\n", *place);
  return {};
}

std::string passage_text(std::string_view title, const core::Chunk& chunk) {
  return chunk_header(title, chunk) + chunk.text;
}

std::string source_text(std::string_view title, const std::optional<std::string>& abstract,
                        std::span<const core::Chunk> chunks) {
  std::string out(title);
  out += "\n\n";
  if (abstract && !text::is_blank(*abstract)) {
    out += *abstract;
    return out;
  }
  for (std::size_t i = 0; i < chunks.size() && i < kSourceTextChunks; ++i) {
    if (i > 0) out += "\n\n";
    out += chunks[i].text;
  }
  return out;
}

PassageDigest passage_digest(std::string_view title, const core::Chunk& chunk) {
  return base::sha256(std::string(kPassagePrefix) + passage_text(title, chunk));
}

std::map<PassageDigest, Vector> reusable_vectors(std::span<const core::Chunk> old_chunks,
                                                 std::string_view title,
                                                 const std::unordered_map<std::int64_t, Vector>& vectors) {
  std::map<PassageDigest, Vector> out;
  for (const auto& chunk : old_chunks) {
    auto it = vectors.find(chunk.id);
    if (it == vectors.end()) continue;
    out.insert_or_assign(passage_digest(title, chunk), it->second);
  }
  return out;
}

void pace_wait(Embeddings& service, const CancelFn& cancelled) {
  const Instant start = service.now();
  const auto last = service.last_activity();
  bool pause = last && within(*last, start, kActiveFor);
  if (!pause) {
    auto guard = service.probe_answer().lock();
    auto& answer = detail::held(guard);
    if (answer && within(answer->first, start, kProbeKept)) {
      pause = answer->second;
    } else {
      pause = service.pace_probe();
      answer = std::make_pair(service.now(), pause);
    }
  }
  if (!pause) return;
  const Instant deadline = start + service.pace_pause();
  for (Instant now = service.now(); now < deadline; now = service.now()) {
    if (cancelled && cancelled()) return;
    std::this_thread::sleep_for(std::min<Instant::duration>(deadline - now, kPauseStep));
  }
}

core::Result<void> embed_pending_chunks(Embeddings& service, const EmbeddingModel& model, const core::Db& db,
                                        std::string_view source_id, const ProgressFn& progress,
                                        const CancelFn& cancelled) {
  const auto stop = [&] { return service.shutting_down() || (cancelled && cancelled()); };
  const std::string model_id(model.id());
  const auto source = QUILO_TRY(source_title_abstract(db, source_id));
  const auto chunks = QUILO_TRY(core::load_chunks(db, source_id));
  std::vector<std::int64_t> ids;
  ids.reserve(chunks.size());
  for (const auto& c : chunks) ids.push_back(c.id);
  auto with_vectors = chunks_with_vectors(db, ids, model_id);
  if (!with_vectors) return std::unexpected(std::move(with_vectors).error());
  const auto& done = *with_vectors;
  std::vector<const core::Chunk*> pending;
  for (const auto& c : chunks)
    if (!done.contains(c.id)) pending.push_back(&c);

  const std::size_t n = pending.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0) pace_wait(service, stop);
    if (stop()) return {};
    const std::string text = passage_text(source.title, *pending[k]);
    auto vectors = QUILO_TRY(model.embed_passages(std::span<const std::string>(&text, 1)));
    std::vector<ChunkVector> rows;
    if (!vectors.empty()) rows.emplace_back(pending[k]->id, std::move(vectors.front()));
    QUILO_TRY_VOID(save_chunk_vectors(db, model_id, rows));
    report(progress, static_cast<float>(k + 1) / static_cast<float>(n));
  }

  QUILO_TRY_VOID(refresh_index_source(service.index_cache(), db, model_id, source_id));
  const auto stored = QUILO_TRY(source_embedding(db, source_id, model_id));
  if (!stored || n > 0) {
    const std::string text = source_text(source.title, source.abstract, chunks);
    auto vectors = QUILO_TRY(model.embed_passages(std::span<const std::string>(&text, 1)));
    if (!vectors.empty()) QUILO_TRY_VOID(save_source_vector(db, source_id, model_id, vectors.front()));
  }
  report(progress, 1.0f);
  return {};
}

namespace {

// Whether the stored chunk vectors of the source may be carried over: its stored source vector
// still matches its text embedded now.
[[nodiscard]] core::Result<bool> vectors_still_match(Embeddings& service, const core::Db& db,
                                                     std::string_view source_id, std::string_view title,
                                                     std::span<const core::Chunk> old_chunks,
                                                     const Vector& stored) {
  const auto model = service.model();
  if (!model) return false;
  const auto source = QUILO_TRY(source_title_abstract(db, source_id));
  const std::string text = source_text(title, source.abstract, old_chunks);
  const auto fresh = QUILO_TRY(model->embed_passages(std::span<const std::string>(&text, 1)));
  if (fresh.empty() || fresh.front().size() != stored.size() || stored.empty()) return false;
  float dot = -0.0f;
  for (std::size_t i = 0; i < stored.size(); ++i) dot += fresh.front()[i] * stored[i];
  return dot >= kReuseSimilarity;
}

}  // namespace

core::Result<void> replace_chunks_keeping_vectors(Embeddings& service, const core::Db& db,
                                                  std::string_view source_id, std::string_view source_title,
                                                  const std::vector<core::NewChunk>& chunks) {
  const std::string model_id(service.loader().id());
  const auto old_chunks = QUILO_TRY(core::load_chunks(db, source_id));
  std::vector<std::int64_t> old_ids;
  old_ids.reserve(old_chunks.size());
  for (const auto& c : old_chunks) old_ids.push_back(c.id);
  auto old_read = chunk_vectors_by_id(db, old_ids, model_id);
  if (!old_read) return std::unexpected(std::move(old_read).error());
  const auto& old_vectors = *old_read;
  const auto stored = QUILO_TRY(source_embedding(db, source_id, model_id));

  std::optional<std::map<PassageDigest, Vector>> reuse;
  if (stored && !old_vectors.empty() &&
      QUILO_TRY(vectors_still_match(service, db, source_id, source_title, old_chunks, *stored)))
    reuse = reusable_vectors(old_chunks, source_title, old_vectors);

  QUILO_TRY_VOID(core::replace_chunks(db, source_id, chunks));
  if (!reuse) return {};

  const auto new_chunks = QUILO_TRY(core::load_chunks(db, source_id));
  std::vector<ChunkVector> rows;
  for (const auto& chunk : new_chunks) {
    auto it = reuse->find(passage_digest(source_title, chunk));
    if (it != reuse->end()) rows.emplace_back(chunk.id, it->second);
  }
  return save_chunk_vectors(db, model_id, rows);
}

}  // namespace quilo::embed
