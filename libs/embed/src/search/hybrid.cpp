#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "../common/order.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/text.hpp"
#include "quilo/embed/embeddings.hpp"
#include "quilo/embed/search.hpp"

namespace quilo::embed {

namespace {

constexpr std::string_view kLeadingMarker = "\u2026 ";
constexpr std::string_view kTrailingMarker = " \u2026";
constexpr std::size_t kCjkBefore = 30;
constexpr std::size_t kCjkWindow = 100;
constexpr std::size_t kWordsBefore = 10;
constexpr std::size_t kWordWindow = 32;

// The byte offset of every character of the text, and the text's length at the end.
std::vector<std::size_t> char_offsets(std::string_view text) {
  std::vector<std::size_t> out;
  const auto points = text::code_points(text);
  for (auto it = points.begin(); it != points.end(); ++it) out.push_back(it.offset());
  out.push_back(text.size());
  return out;
}

std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Letters and digits only, lower-cased.
std::string normalise_word(std::string_view word) {
  bool ascii = true;
  std::string kept;
  const auto points = text::code_points(word);
  for (auto it = points.begin(); it != points.end(); ++it) {
    const char32_t c = *it;
    if (!text::is_alphabetic(c) && !text::is_numeric(c)) continue;
    ascii = ascii && c < 0x80;
    kept.append(word.substr(it.offset(), it.size()));
  }
  if (!ascii) return text::to_lower(kept);
  for (char& c : kept)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return kept;
}

}  // namespace

QueryPieces query_pieces(std::string_view query) {
  QueryPieces pieces;
  std::unordered_set<std::string> seen_terms;
  pieces.terms = keyword_terms(query, seen_terms);
  std::unordered_set<std::string> seen;
  auto take = [&](std::vector<std::string>& list, std::string_view piece) {
    std::string text(piece);
    if (seen.insert(text).second) list.push_back(std::move(text));
  };
  // Each CJK run as the byte offsets of its characters.
  std::vector<std::size_t> run;
  auto close_run = [&](std::size_t end) {
    if (run.empty()) return;
    run.push_back(end);
    const std::size_t chars = run.size() - 1;
    if (chars >= 3) {
      for (std::size_t i = 0; i + 3 <= chars; ++i)
        take(pieces.trigrams, query.substr(run[i], run[i + 3] - run[i]));
    } else {
      take(pieces.words, query.substr(run[0], end - run[0]));
    }
    run.clear();
  };
  const auto points = text::code_points(query);
  for (auto it = points.begin(); it != points.end(); ++it) {
    if (is_cjk(*it)) {
      run.push_back(it.offset());
    } else {
      close_run(it.offset());
    }
  }
  close_run(query.size());
  return pieces;
}

core::Result<std::vector<std::int64_t>> cjk_word_search(const core::Db& db,
                                                        std::span<const std::string> words,
                                                        const std::unordered_set<std::string>& scope,
                                                        std::size_t limit) {
  if (words.empty() || scope.empty()) return std::vector<std::int64_t>{};
  const std::string scope_json = ids_json(scope);
  Json list = Json::array();
  for (const auto& w : words) list.push_back(w);
  const std::string words_json = list.dump(-1, ' ', false, Json::error_handler_t::replace);
  struct Counted {
    std::int64_t id;
    std::size_t count;
  };
  auto rows = QUILO_TRY(db.with_reader([&](core::Conn& conn) -> core::Result<std::vector<Counted>> {
    auto stmt = QUILO_TRY(conn.prepare_cached(
        "SELECT c.id, c.heading, c.text FROM chunks c\n"
        "    WHERE c.source_id IN (SELECT value FROM json_each(?1))\n"
        "    AND EXISTS (SELECT 1 FROM json_each(?2) w\n"
        "    WHERE instr(c.text, w.value) > 0 OR instr(coalesce(c.heading, ''), w.value) > 0)\n"
        "    ORDER BY c.id\n"
        "    LIMIT ?3"));
    QUILO_TRY_VOID(stmt->bind_all(scope_json, words_json, kCjkWordRows));
    std::vector<Counted> out;
    while (QUILO_TRY(stmt->step())) {
      const auto id = QUILO_TRY(stmt->get<std::int64_t>(0));
      const auto heading = QUILO_TRY(stmt->get<std::optional<std::string>>(1)).value_or("");
      const auto text = QUILO_TRY(stmt->get<std::string>(2));
      std::size_t count = 0;
      for (const auto& w : words) count += 2 * count_occurrences(heading, w) + count_occurrences(text, w);
      out.push_back({id, count});
    }
    return out;
  }));
  std::sort(rows.begin(), rows.end(), [](const Counted& a, const Counted& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.id < b.id;
  });
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i) ids.push_back(rows[i].id);
  return ids;
}

std::vector<std::pair<std::int64_t, double>> fuse_rrf(std::span<const std::vector<std::int64_t>> lists) {
  std::unordered_map<std::int64_t, double> scores;
  for (const auto& list : lists) {
    for (std::size_t i = 0; i < list.size(); ++i)
      scores[list[i]] += 1.0 / (static_cast<double>(i) + kFusionConstant + 1.0);
  }
  std::vector<std::pair<std::int64_t, double>> out(scores.begin(), scores.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto ka = detail::total_key(a.second), kb = detail::total_key(b.second);
    if (ka != kb) return ka > kb;
    return a.first < b.first;
  });
  return out;
}

std::string make_snippet(std::string_view text, std::span<const std::string> trigrams,
                         std::span<const std::string> words, std::span<const std::string> terms) {
  // A CJK match first.
  std::size_t first = std::string_view::npos;
  for (const auto* list : {&trigrams, &words}) {
    for (const auto& piece : *list) {
      if (piece.empty()) continue;
      first = std::min(first, text.find(piece));
    }
  }
  if (first != std::string_view::npos) {
    const auto offsets = char_offsets(text);
    const std::size_t chars = offsets.size() - 1;
    const std::size_t k =
        static_cast<std::size_t>(std::lower_bound(offsets.begin(), offsets.end(), first) - offsets.begin());
    const std::size_t start = k < kCjkBefore ? 0 : k - kCjkBefore;
    const std::size_t end = std::min(start + kCjkWindow, chars);
    std::string out;
    if (start > 0) out += kLeadingMarker;
    out += text::trim_white_space(text.substr(offsets[start], offsets[end] - offsets[start]));
    if (end < chars) out += kTrailingMarker;
    return out;
  }

  const auto all = text::split_white_space(text);
  // Each term's prefix: all but its last two characters, at least four.
  std::vector<std::string_view> prefixes;
  for (const auto& term : terms) {
    const std::size_t c = text::count_code_points(term);
    const std::size_t keep = std::max<std::size_t>(c >= 2 ? c - 2 : 0, 4);
    prefixes.push_back(text::first_code_points(term, keep));
  }
  std::size_t start = 0;
  for (std::size_t j = 0; j < all.size() && !terms.empty(); ++j) {
    const std::string word = normalise_word(all[j]);
    if (word.empty()) continue;
    bool match = false;
    for (std::size_t t = 0; t < terms.size() && !match; ++t)
      match = word.starts_with(prefixes[t]) || (word.size() >= 4 && terms[t].starts_with(word));
    if (match) {
      start = j < kWordsBefore ? 0 : j - kWordsBefore;
      break;
    }
  }
  const std::size_t end = std::min(start + kWordWindow, all.size());
  std::string out;
  if (start > 0) out += kLeadingMarker;
  for (std::size_t i = start; i < end; ++i) {
    if (i > start) out += ' ';
    out += all[i];
  }
  if (end < all.size()) out += kTrailingMarker;
  return out;
}

core::Result<std::vector<SearchHit>> hybrid_search(const core::Db& db, std::optional<VectorContext> vectors,
                                                   std::string_view query, const core::Scope& scope,
                                                   std::size_t limit) {
  const std::string_view trimmed = text::trim_white_space(query);
  if (trimmed.empty()) return std::vector<SearchHit>{};
  auto resolved = core::scope_source_ids(db, scope);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  const auto& sources = *resolved;
  const QueryPieces pieces = query_pieces(trimmed);
  limit = std::clamp<std::size_t>(limit, 1, kMaxSearchLimit);
  const std::size_t candidates = std::max(limit, kMinCandidates);

  std::array<std::vector<std::int64_t>, 4> lists;
  lists[0] = QUILO_TRY(keyword_search(db, kWordTable, pieces.terms, sources, candidates));
  lists[1] = QUILO_TRY(keyword_search(db, kTrigramTable, pieces.trigrams, sources, candidates));
  lists[2] = QUILO_TRY(cjk_word_search(db, pieces.words, sources, candidates));
  std::unordered_map<std::int64_t, float> similarity;
  if (vectors) {
    const Vector q = QUILO_TRY(vectors->model.embed_query(trimmed));
    const auto nearest = QUILO_TRY(vectors->index.search(db, q, sources, candidates));
    for (const auto& [id, score] : nearest) {
      lists[3].push_back(id);
      similarity.emplace(id, score);
    }
  }
  std::unordered_set<std::int64_t> keyword;
  for (std::size_t l = 0; l < 3; ++l) keyword.insert(lists[l].begin(), lists[l].end());

  auto fused = fuse_rrf(lists);
  constexpr float kMissing = std::numeric_limits<float>::lowest();
  auto similarity_of = [&](std::int64_t id) {
    auto it = similarity.find(id);
    return it == similarity.end() ? kMissing : it->second;
  };
  std::sort(fused.begin(), fused.end(), [&](const auto& a, const auto& b) {
    const auto ka = detail::total_key(a.second), kb = detail::total_key(b.second);
    if (ka != kb) return ka > kb;
    const auto sa = detail::total_key(similarity_of(a.first)), sb = detail::total_key(similarity_of(b.first));
    if (sa != sb) return sa > sb;
    return a.first < b.first;
  });
  if (fused.size() > limit) fused.resize(limit);

  std::vector<std::int64_t> ids;
  ids.reserve(fused.size());
  for (const auto& f : fused) ids.push_back(f.first);
  auto loaded = load_passages(db, ids);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  auto& passages = *loaded;
  std::vector<SearchHit> hits;
  hits.reserve(fused.size());
  for (const auto& [id, score] : fused) {
    auto it = passages.find(id);
    if (it == passages.end()) continue;  // the chunk left the database meanwhile
    SearchHit hit = std::move(it->second);
    hit.snippet = make_snippet(hit.text, pieces.trigrams, pieces.words, pieces.terms);
    hit.score = score;
    if (auto s = similarity.find(id); s != similarity.end()) hit.similarity = s->second;
    hit.keyword = keyword.contains(id);
    hits.push_back(std::move(hit));
  }
  return hits;
}

core::Result<std::vector<SearchHit>> search_chunks(Embeddings& embeddings, const core::Db& db,
                                                   std::string_view query, const core::Scope& scope,
                                                   std::size_t limit) {
  const auto model = embeddings.model();
  if (!model) return hybrid_search(db, std::nullopt, query, scope, limit);
  auto guard = embeddings.index_cache().lock();
  auto& slot = detail::held(guard);
  const bool usable = slot && same_folder(slot->folder, db.dir()) && slot->index.model_id() == model->id();
  if (!usable) {
    VectorIndex index{std::string(model->id())};
    QUILO_TRY_VOID(for_each_chunk_vector(db, model->id(), std::nullopt,
                                         [&](std::int64_t chunk_id, std::string_view source,
                                             std::span<const float> v) { index.add(chunk_id, source, v); }));
    slot.emplace(CachedIndex{db.dir(), std::move(index)});
  }
  return hybrid_search(db, VectorContext{*model, slot->index}, query, scope, limit);
}

}  // namespace quilo::embed
