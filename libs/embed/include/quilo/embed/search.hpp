#pragma once
// Searching the library's chunks: keyword search over the full-text tables (words through the
// stemming table, Chinese, Japanese and Korean through the trigram table and, for runs of one or
// two characters, by substring), the vector index, and the hybrid search that fuses the four
// rankings by reciprocal rank.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/organize.hpp"
#include "quilo/embed/index.hpp"
#include "quilo/embed/model.hpp"
#include "quilo/embed/passages.hpp"

namespace quilo::embed {

class Embeddings;

// The 126 general English words left out of keyword queries and theme keywords.
extern const std::array<std::string_view, 126> kStopWords;
bool is_stop_word(std::string_view lower_word);

// Whether the code point is a Chinese, Japanese or Korean character (Hangul Jamo, kana, the CJK
// ideograph blocks, Hangul syllables, halfwidth katakana, the supplementary ideographic plane):
// the characters the trigram table holds.
bool is_cjk(char32_t c) noexcept;

// The word terms of a query, in the order of their first occurrence: maximal runs of letters and
// digits that are not CJK, lower-cased, without stop words and without the words in `seen`.
// Each term returned is added to `seen`.
std::vector<std::string> keyword_terms(std::string_view query, std::unordered_set<std::string>& seen);

// The full-text tables keyword search runs on.
inline constexpr std::string_view kWordTable = "chunks_fts";
inline constexpr std::string_view kTrigramTable = "chunks_trigram";

// Each term as a quoted phrase (its quotes doubled), joined by " OR ".
std::string match_expression(std::span<const std::string> terms);
// A compact JSON array of the ids as strings.
std::string ids_json(const std::unordered_set<std::string>& ids);

// The chunks of the scope that match any term in `table` (kWordTable or kTrigramTable; another
// name is refused), best bm25 first with the heading weighing twice the text, ties by chunk id,
// at most `limit`. No terms or an empty scope give an empty list without touching the database.
[[nodiscard]] core::Result<std::vector<std::int64_t>> keyword_search(
    const core::Db& db, std::string_view table, std::span<const std::string> terms,
    const std::unordered_set<std::string>& scope, std::size_t limit);

// ---- hybrid search ----

inline constexpr std::size_t kMaxSearchLimit = 100;
inline constexpr std::size_t kMinCandidates = 50;
inline constexpr double kFusionConstant = 60;
inline constexpr std::int64_t kCjkWordRows = 5000;

// What a query is searched with.
struct QueryPieces {
  std::vector<std::string> terms;     // word terms
  std::vector<std::string> trigrams;  // three characters of a CJK run of three or more
  std::vector<std::string> words;     // CJK runs of one or two characters
};
// The pieces of a trimmed query; each CJK text appears once in the two CJK lists together.
QueryPieces query_pieces(std::string_view trimmed_query);

// The chunks that contain a CJK word in their text or heading (the heading counting twice),
// most occurrences first, ties by chunk id, at most `limit`; only the 5,000 matching chunks
// with the smallest ids are looked at.
[[nodiscard]] core::Result<std::vector<std::int64_t>> cjk_word_search(
    const core::Db& db, std::span<const std::string> words, const std::unordered_set<std::string>& scope,
    std::size_t limit);

// Reciprocal-rank fusion of the four rankings (words, trigrams, CJK words, vectors): the item at
// 0-based position i of a list adds 1 / (i + 61). Score descending, ties by chunk id.
std::vector<std::pair<std::int64_t, double>> fuse_rrf(std::span<const std::vector<std::int64_t>> lists);

// An excerpt of a chunk's text around the first match: 100 characters from 30 before the first
// CJK match, or else 32 words from 10 before the first word that matches a term; "… " in front
// and " …" behind where text was cut.
std::string make_snippet(std::string_view text, std::span<const std::string> trigrams,
                         std::span<const std::string> words, std::span<const std::string> terms);

// The vector half of a search: the loaded model and the cached index of the database.
struct VectorContext {
  const EmbeddingModel& model;
  VectorIndex& index;
};

// The hits of the query in the scope, best first, at most `limit` clamped into 1 … 100. Without a
// vector context only the keyword rankings run. An empty query gives an empty list.
[[nodiscard]] core::Result<std::vector<SearchHit>> hybrid_search(const core::Db& db,
                                                                 std::optional<VectorContext> vectors,
                                                                 std::string_view query,
                                                                 const core::Scope& scope, std::size_t limit);

// The one entry for searches: with the service's model, the cached index of the database folder
// and model is built when missing and used (searches with a model run one at a time); without a
// model, keywords alone.
[[nodiscard]] core::Result<std::vector<SearchHit>> search_chunks(Embeddings& embeddings, const core::Db& db,
                                                                 std::string_view query,
                                                                 const core::Scope& scope, std::size_t limit);

}  // namespace quilo::embed
