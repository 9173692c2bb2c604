#pragma once
// Putting a source into vector storage and keeping it there: its pending chunks are embedded one
// at a time, pausing between chunks while the user is active, then the source's own vector; a
// new cut of its chunks keeps the vectors of the passages whose text did not change.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/embed/embeddings.hpp"
#include "quilo/embed/model.hpp"

namespace quilo::embed {

// The user counts as active this long after their last activity.
inline constexpr std::chrono::seconds kActiveFor{3};
// How long the pace probe's answer is kept.
inline constexpr std::chrono::seconds kProbeKept{60};
// The longest sleep between two looks at the cancellation check while pausing.
inline constexpr std::chrono::milliseconds kPauseStep{20};
// A re-cut source keeps its chunk vectors only when its text embeds this close to its stored
// source vector.
inline constexpr float kReuseSimilarity = 0.9999f;
// Chunks whose text makes up a source's text when it has no abstract.
inline constexpr std::size_t kSourceTextChunks = 3;

// The chunk's context header: "[title · heading — p. 4]" and a line break, with the parts and
// the place (a page, or a time) it has; empty when it has neither.
std::string chunk_header(std::string_view title, const core::Chunk& chunk);
// The header followed directly by the chunk's text: what the model embeds for a chunk.
std::string passage_text(std::string_view title, const core::Chunk& chunk);
// The title, a blank line, then the abstract when it is not blank, else the first three chunks'
// texts joined by blank lines.
std::string source_text(std::string_view title, const std::optional<std::string>& abstract,
                        std::span<const core::Chunk> chunks);

using PassageDigest = std::array<std::uint8_t, 32>;
// SHA-256 of "passage: " and the passage text: equal digests mean equal model input.
PassageDigest passage_digest(std::string_view title, const core::Chunk& chunk);
// The stored vectors of the old chunks by their passage digests (a later chunk of the same text
// wins).
std::map<PassageDigest, Vector> reusable_vectors(std::span<const core::Chunk> old_chunks,
                                                 std::string_view title,
                                                 const std::unordered_map<std::int64_t, Vector>& vectors);

// At most one pause before a chunk: the service's pause when the user was active in the last
// three seconds or the pace probe (asked at most once a minute) says so; ends early on cancel.
void pace_wait(Embeddings& service, const CancelFn& cancelled);

// Embeds the source's chunks without a vector of the model, one per model call with a pause
// between them, reporting k / n after each; then refreshes the source in the cached index and
// embeds the source's own vector when it has none or chunks were embedded; reports 1.0 at the
// end. A cancelled run succeeds at once, keeping what it wrote.
[[nodiscard]] core::Result<void> embed_pending_chunks(Embeddings& service, const EmbeddingModel& model,
                                                      const core::Db& db, std::string_view source_id,
                                                      const ProgressFn& progress, const CancelFn& cancelled);

// Stores a new cut of the source's chunks and gives the new chunks whose passage is unchanged the
// stored vector of that passage. Vectors are carried over only when the stored source vector
// still matches the source's text embedded again (the same title, abstract and model); errors
// before the chunks are replaced leave the old chunks and vectors as they were.
[[nodiscard]] core::Result<void> replace_chunks_keeping_vectors(Embeddings& service, const core::Db& db,
                                                                std::string_view source_id,
                                                                std::string_view source_title,
                                                                const std::vector<core::NewChunk>& chunks);

}  // namespace quilo::embed
