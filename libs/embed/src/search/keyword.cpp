#include <fmt/format.h>

#include <algorithm>

#include "quilo/base/error.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/text.hpp"
#include "quilo/embed/search.hpp"
#include "rank.hpp"

namespace quilo::embed {

const std::array<std::string_view, 126> kStopWords = {
    "a",      "about",  "above", "after",  "again",    "against",    "all",  "am",
    "an",     "and",    "any",   "are",    "as",       "at",         "be",   "because",
    "been",   "before", "being", "below",  "between",  "both",       "but",  "by",
    "can",    "could",  "did",   "do",     "does",     "doing",      "down", "during",
    "each",   "few",    "for",   "from",   "further",  "had",        "has",  "have",
    "having", "he",     "her",   "here",   "hers",     "herself",    "him",  "himself",
    "his",    "how",    "i",     "if",     "in",       "into",       "is",   "it",
    "its",    "itself", "just",  "me",     "more",     "most",       "my",   "myself",
    "no",     "nor",    "not",   "now",    "of",       "off",        "on",   "once",
    "only",   "or",     "other", "our",    "ours",     "ourselves",  "out",  "over",
    "own",    "same",   "she",   "should", "so",       "some",       "such", "than",
    "that",   "the",    "their", "theirs", "them",     "themselves", "then", "there",
    "these",  "they",   "this",  "those",  "through",  "to",         "too",  "under",
    "until",  "up",     "very",  "was",    "we",       "were",       "what", "when",
    "where",  "which",  "while", "who",    "whom",     "why",        "will", "with",
    "would",  "you",    "your",  "yours",  "yourself", "yourselves"};

bool is_stop_word(std::string_view lower_word) {
  return std::find(kStopWords.begin(), kStopWords.end(), lower_word) != kStopWords.end();
}

bool is_cjk(char32_t c) noexcept {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3130 && c <= 0x318F) ||
         (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xFF66 && c <= 0xFF9F) || (c >= 0x20000 && c <= 0x2FFFF);
}

std::vector<std::string> keyword_terms(std::string_view query, std::unordered_set<std::string>& seen) {
  std::vector<std::string> terms;
  std::size_t start = 0;
  bool in_word = false;
  auto finish = [&](std::size_t end) {
    std::string term = text::to_lower(query.substr(start, end - start));
    if (is_stop_word(term) || seen.contains(term)) return;
    seen.insert(term);
    terms.push_back(std::move(term));
  };
  const auto points = text::code_points(query);
  for (auto it = points.begin(); it != points.end(); ++it) {
    const char32_t c = *it;
    const bool word = (text::is_alphabetic(c) || text::is_numeric(c)) && !is_cjk(c);
    if (word && !in_word) start = it.offset();
    if (!word && in_word) finish(it.offset());
    in_word = word;
  }
  if (in_word) finish(query.size());
  return terms;
}

std::string match_expression(std::span<const std::string> terms) {
  std::string out;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += " OR ";
    out += '"';
    for (char c : terms[i]) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string ids_json(const std::unordered_set<std::string>& ids) {
  Json array = Json::array();
  for (const auto& id : ids) array.push_back(id);
  return array.dump(-1, ' ', false, Json::error_handler_t::replace);
}

core::Result<std::vector<std::int64_t>> keyword_search(const core::Db& db, std::string_view table,
                                                       std::span<const std::string> terms,
                                                       const std::unordered_set<std::string>& scope,
                                                       std::size_t limit) {
  // The table's name goes into the statements, so only the two full-text tables are accepted.
  if (table != kWordTable && table != kTrigramTable)
    return std::unexpected(core::CoreError::invalid(fmt::format("no full-text table {}", table)));
  if (terms.empty() || scope.empty() || limit == 0) return std::vector<std::int64_t>{};
  const std::string scope_json = ids_json(scope);
  const std::string expression = match_expression(terms);
  const auto limit_value = static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX / 4));
  const std::int64_t first_look = std::max<std::int64_t>(4 * limit_value, 200);
  return db.with_reader([&](core::Conn& conn) -> core::Result<std::vector<std::int64_t>> {
    // One snapshot for the row lengths and the queries (the pool's reader ends it).
    QUILO_TRY_VOID(conn.exec("BEGIN"));
    auto lengths = detail::doc_sizes(conn, db.dir(), table);
    const auto sizes = lengths ? *lengths : nullptr;
    // bm25 with the heading weighing twice the text; the same values from the row lengths held in
    // memory when the engine lets the function be added.
    const std::string rank = detail::ensure_rank_function(conn)
                                 ? fmt::format("{}({}, 2.0, 1.0, ?4)", detail::kRankFunction, table)
                                 : fmt::format("bm25({}, 2.0, 1.0)", table);
    // Ranking every match costs the most: the best matches of the whole table are ranked first,
    // on their own, and those of the scope taken from them. That is the answer whenever enough of
    // them lie in the scope (as for the whole library), since the table's order is the scope's.
    const std::string best_of_table = fmt::format(
        "SELECT t.id, c.source_id IN (SELECT value FROM json_each(?2)) FROM\n"
        "    (SELECT rowid AS id, {1} AS score FROM {0}\n"
        "    WHERE {0} MATCH ?1 ORDER BY score, rowid LIMIT ?3) t\n"
        "    JOIN chunks c ON c.id = t.id ORDER BY t.score, t.id",
        table, rank);
    // Otherwise only the scope's matches are ranked.
    const std::string best_of_scope = fmt::format(
        "SELECT c.id FROM {0} f JOIN chunks c ON c.id = f.rowid\n"
        "    WHERE {0} MATCH ?1\n"
        "    AND c.source_id IN (SELECT value FROM json_each(?2))\n"
        "    ORDER BY {1}, c.id\n"
        "    LIMIT ?3",
        table, rank);
    const bool with_sizes = rank.find("?4") != std::string::npos;
    std::vector<std::int64_t> ids;
    {
      auto stmt = QUILO_TRY(conn.prepare_cached(best_of_table));
      QUILO_TRY_VOID(stmt->bind_all(expression, scope_json, first_look));
      if (with_sizes) QUILO_TRY_VOID(detail::bind_doc_sizes(*stmt, 4, sizes.get()));
      std::int64_t seen = 0;
      while (QUILO_TRY(stmt->step())) {
        ++seen;
        if (QUILO_TRY(stmt->get<bool>(1)) && ids.size() < limit)
          ids.push_back(QUILO_TRY(stmt->get<std::int64_t>(0)));
      }
      if (ids.size() == limit || seen < first_look) return ids;
    }
    ids.clear();
    auto stmt = QUILO_TRY(conn.prepare_cached(best_of_scope));
    QUILO_TRY_VOID(stmt->bind_all(expression, scope_json, limit_value));
    if (with_sizes) QUILO_TRY_VOID(detail::bind_doc_sizes(*stmt, 4, sizes.get()));
    while (QUILO_TRY(stmt->step())) ids.push_back(QUILO_TRY(stmt->get<std::int64_t>(0)));
    return ids;
  });
}

}  // namespace quilo::embed
