#pragma once
// The stored vectors: one per chunk in `chunk_vectors` and one per source in `source_vectors`,
// each a BLOB of little-endian 32-bit floats with nothing around them, counting only for the
// model named in its row. Reads filter by the model, so a vector of another model is missing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/embed/model.hpp"

namespace quilo::embed {

// Components of the search model's vectors, and the bytes of one stored.
inline constexpr std::size_t kDimension = 384;
inline constexpr std::size_t kVectorBytes = kDimension * 4;

// The stored form of a vector, unchanged (not normalised, any length).
std::vector<std::uint8_t> encode_vector(std::span<const float> vector);
// length / 4 components, whatever that number is; none when the length is not a multiple of 4.
[[nodiscard]] std::optional<Vector> decode_vector(std::span<const std::uint8_t> bytes);
// A compact JSON array of the ids, such as [12,15,40].
std::string chunk_ids_json(std::span<const std::int64_t> ids);

struct TitleAbstract {
  std::string title;
  std::optional<std::string> abstract;  // none where the column is NULL
};

using ChunkVector = std::pair<std::int64_t, Vector>;

// On the writer connection: a source without a row fails with the database error "Query
// returned no rows".
[[nodiscard]] core::Result<TitleAbstract> source_title_abstract(const core::Db& db,
                                                                std::string_view source_id);
[[nodiscard]] core::Result<std::optional<Vector>> source_embedding(const core::Db& db,
                                                                   std::string_view source_id,
                                                                   std::string_view model_id);
// Replaces the source's vector; writes nothing, and succeeds, when the source row is gone.
[[nodiscard]] core::Result<void> save_source_vector(const core::Db& db, std::string_view source_id,
                                                    std::string_view model_id, std::span<const float> vector);
// In list order, in one transaction: all rows or none. A row whose chunk is gone is skipped.
[[nodiscard]] core::Result<void> save_chunk_vectors(const core::Db& db, std::string_view model_id,
                                                    std::span<const ChunkVector> rows);

// On a pooled reader: the ids of the list with a readable vector of the model.
[[nodiscard]] core::Result<std::unordered_map<std::int64_t, Vector>> chunk_vectors_by_id(
    const core::Db& db, std::span<const std::int64_t> ids, std::string_view model_id);
// The ids of the list that have a row of the model, whatever its BLOB.
[[nodiscard]] core::Result<std::unordered_set<std::int64_t>> chunks_with_vectors(
    const core::Db& db, std::span<const std::int64_t> ids, std::string_view model_id);

}  // namespace quilo::embed
