#pragma once
// The vector index: every chunk vector of one model held in memory as 384 signed bytes and a
// scale (a quarter of the floats' size). A search scans the compressed vectors of the sources in
// scope for the 200 best candidates, then ranks those exactly with their stored vectors; what
// the database no longer holds is never returned and leaves the index when it is met.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quilo/base/mutex.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/embed/vectors.hpp"

namespace quilo::embed {

// Candidates the approximate scan keeps for the exact ranking.
inline constexpr std::size_t kIndexCandidates = 200;

struct Quantised {
  std::array<std::int8_t, kDimension> values{};
  float scale = 0;  // the component of largest magnitude over 127; 0 for an all-zero vector
};
// Each component over the scale, rounded half away from zero into -127 … 127; NaN gives 0.
// `vector` must have kDimension components.
Quantised quantise(std::span<const float> vector);

struct IndexEntry {
  std::int64_t chunk_id = 0;
  std::uint32_t source_number = 0;
  float scale = 0;
};

// A chunk id with its score, best first in every list.
using ScoredChunk = std::pair<std::int64_t, float>;

class VectorIndex {
 public:
  explicit VectorIndex(std::string model_id) : model_id_(std::move(model_id)) {}

  const std::string& model_id() const noexcept { return model_id_; }
  std::size_t size() const noexcept { return entries_.size(); }
  const std::vector<IndexEntry>& entries() const noexcept { return entries_; }
  // The compressed values of entry i.
  std::span<const std::int8_t> values(std::size_t i) const {
    return std::span<const std::int8_t>(quantised_).subspan(i * kDimension, kDimension);
  }
  // A source's number, given when the source was first added and never taken back.
  [[nodiscard]] std::optional<std::uint32_t> source_number(std::string_view source_id) const;
  const std::vector<std::string>& indexed_sources() const noexcept { return indexed_sources_; }

  // `vector` must have kDimension components. Duplicate chunk ids are not looked for.
  void add(std::int64_t chunk_id, std::string_view source_id, std::span<const float> vector);
  // Drops every entry of the source; the source keeps its number.
  void remove_source(std::string_view source_id);
  // The at most min(k, 200) chunks of the scope nearest to `query` by their stored vectors, best
  // first (score descending, ties by chunk id). Candidates whose stored vector of this model is
  // gone are dropped from the index. A query of another length, an empty scope or index, or k = 0
  // give an empty list. Fails only when the stored vectors cannot be read; nothing is pruned then.
  [[nodiscard]] core::Result<std::vector<ScoredChunk>> search(const core::Db& db,
                                                              std::span<const float> query,
                                                              const std::unordered_set<std::string>& scope,
                                                              std::size_t k);

 private:
  void remove_chunks(const std::unordered_set<std::int64_t>& gone);

  std::string model_id_;
  std::vector<std::string> indexed_sources_;
  std::unordered_map<std::string, std::uint32_t> source_numbers_;
  std::vector<std::int8_t> quantised_;
  std::vector<IndexEntry> entries_;
};

// The index of one database folder, kept by the embedding service.
struct CachedIndex {
  std::filesystem::path folder;
  VectorIndex index;
};
using IndexCache = base::Mutex<std::optional<CachedIndex>>;

struct ChunkVectorRow {
  std::string source_id;
  std::int64_t chunk_id = 0;
  Vector embedding;  // kDimension components
};

// The chunk vectors of the model, of one source or of all, on the writer connection. Rows whose
// BLOB is not exactly 1,536 bytes are skipped; a value that is not a BLOB fails the call.
[[nodiscard]] core::Result<std::vector<ChunkVectorRow>> load_chunk_vectors(
    const core::Db& db, std::string_view model_id, std::optional<std::string_view> source_id);

// The same rows one at a time, without holding them all: `row` gets the chunk id, the source
// id and the vector.
[[nodiscard]] core::Result<void> for_each_chunk_vector(
    const core::Db& db, std::string_view model_id, std::optional<std::string_view> source_id,
    const std::function<void(std::int64_t, std::string_view, std::span<const float>)>& row);

// Replaces the source's entries in the cached index with its stored vectors, when the cache
// holds the index of this database folder and model; otherwise changes nothing. A failed read
// leaves the old entries.
[[nodiscard]] core::Result<void> refresh_index_source(IndexCache& cache, const core::Db& db,
                                                      std::string_view model_id, std::string_view source_id);

// Whether two folder paths name the same folder, compared component by component (doubled and
// trailing separators make no difference).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quilo::embed
