#pragma once
// The home screen's library graph: the `similar` edges between sources whose content is alike,
// computed from their chunk vectors and kept in a cache for the process, so that opening the
// home screen again costs one aggregate query when nothing changed; and the graph node of a
// source with its reading status.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/embed/model.hpp"

namespace quilo::embed {

// Each source keeps its best neighbours at or above the lowest weight.
inline constexpr std::size_t kGraphNeighbours = 4;
inline constexpr float kLowestSimilarity = 0.25f;
// Vectors a similarity worker takes at least.
inline constexpr std::size_t kVectorsPerWorker = 64;

enum class EdgeKind : std::uint8_t { Cites, Similar, Writes };
std::string_view edge_kind_text(EdgeKind kind) noexcept;

struct GraphEdge {
  std::string source;  // for `similar`, the byte-wise smaller id
  std::string target;
  EdgeKind kind = EdgeKind::Similar;
  float weight = 0;
  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

struct GraphNode {
  std::string id;
  std::string title;
  std::string kind;
  std::vector<std::string> authors;
  std::optional<std::int64_t> year;
  std::string added_at;
  std::vector<std::string> folder_ids;
  std::optional<std::string> section;
  std::string status;  // "unread", "skimmed" or "read"
  std::optional<std::uint64_t> topic;
  std::uint64_t degree = 0;
  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

// The JSON objects the interface receives, keys in field order.
Json graph_edge_json(const GraphEdge& edge);
Json graph_node_json(const GraphNode& node);

// A read or unread mark wins; otherwise 600 active seconds or more are "read", 1 to 599
// "skimmed", none "unread".
std::string_view reading_status(const core::Source& source);

GraphNode graph_node(const core::Source& source, const std::unordered_map<std::string, std::uint64_t>& topics,
                     const std::unordered_map<std::string, std::uint64_t>& degrees);

// What decides whether a source's vector must be read again.
struct SourceSignature {
  std::int64_t chunk_count = 0;
  std::int64_t max_chunk_id = 0;
  bool has_source_vector = false;
  friend bool operator==(const SourceSignature&, const SourceSignature&) = default;
};

// What one build read and did (for looking inside).
struct GraphTrace {
  std::vector<std::string> read_one_by_one;  // sources whose vectors were read with their own query
  bool full_scan = false;                    // every chunk vector was read at once
  bool computed = false;                     // the similarities were computed (not the cached edges)
};

// The `similar` edges among the sources that have chunk vectors of the model, strongest first.
// Answers from the process's cache when neither the list nor any source changed; reads again
// only the vectors of sources whose chunks or source vector changed.
[[nodiscard]] core::Result<std::vector<GraphEdge>> build_library_graph(const core::Db& db,
                                                                       std::string_view model_id,
                                                                       std::span<const core::Source> sources,
                                                                       GraphTrace* trace = nullptr);

// Pairs (first position, second position, weight) of the vectors, each kept when it is among
// the four best neighbours of either end at a centred cosine of 0.25 or more; strongest first,
// ties by positions. `workers` overrides the processor count (the result is the same).
struct SimilarPair {
  std::size_t first = 0;
  std::size_t second = 0;
  float weight = 0;
  friend bool operator==(const SimilarPair&, const SimilarPair&) = default;
};
[[nodiscard]] core::Result<std::vector<SimilarPair>> similar_pairs(
    std::span<const Vector> vectors, std::optional<std::size_t> workers = std::nullopt);

// SipHash with `c` compression and `d` finalisation rounds over `bytes`, keys k0 and k1.
std::uint64_t siphash(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1, int c, int d);

}  // namespace quilo::embed
