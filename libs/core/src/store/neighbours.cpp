// Minimal forms of other subsystems' services that the record store calls.

#include "quilo/core/store/neighbours.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "common.hpp"
#include "quilo/base/error.hpp"

namespace quilo::core {

namespace sd = store_detail;

std::string collapse_whitespace(std::string_view text) { return sd::collapse_ws(text); }

std::string fill_placeholders(std::string_view text,
                              const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out(text);
  for (const auto& [name, value] : values) {
    std::string needle = "{" + name + "}";
    std::size_t pos = 0;
    while ((pos = out.find(needle, pos)) != std::string::npos) {
      out.replace(pos, needle.size(), value);
      pos += value.size();
    }
  }
  return out;
}

std::string template_piece(const std::map<std::string, std::string>& pieces, std::string_view key) {
  auto it = pieces.find(std::string(key));
  return it == pieces.end() ? std::string() : it->second;
}

Result<void> load_course_by_id(Conn& conn, std::string_view course_id) {
  auto hit = QUILO_TRY(conn.query_value<std::int64_t>(
      "SELECT 1 FROM courses WHERE id = ?1 AND deleted_at IS NULL", course_id));
  if (!hit) return std::unexpected(CoreError::not_found(fmt::format("course {}", course_id)));
  return {};
}

Result<void> load_course_by_id(const Db& db, std::string_view course_id) {
  return db.read([&](Conn& c) { return load_course_by_id(c, course_id); });
}

std::string normalize_title(std::string_view title) {
  std::string kept;
  for (char32_t cp : sd::decode_utf8(title))
    if (sd::is_alphabetic(cp) || sd::is_numeric(cp)) sd::append_utf8(kept, cp);
  return sd::to_lower(kept);
}

bool titles_match(std::string_view a, std::string_view b) {
  auto ca = sd::decode_utf8(a), cb = sd::decode_utf8(b);
  if (ca.size() < 20 || cb.size() < 20) return false;
  if (ca == cb) return true;
  std::size_t longer = std::max(ca.size(), cb.size());
  if (longer <= 39) return false;
  std::size_t allowed = longer / 40;
  std::size_t diff = ca.size() > cb.size() ? ca.size() - cb.size() : cb.size() - ca.size();
  if (diff > allowed) return false;
  // Levenshtein distance over characters, one row at a time.
  std::vector<std::size_t> row(cb.size() + 1);
  for (std::size_t j = 0; j <= cb.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= ca.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= cb.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (ca[i - 1] == cb[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[cb.size()] <= allowed;
}

Result<void> link_cited_sources(Tx& tx, std::string_view source_id) {
  auto stmt = QUILO_TRY(tx->prepare("SELECT doi, title FROM sources WHERE id = ?1 AND deleted_at IS NULL"));
  QUILO_TRY_VOID(stmt.bind(1, source_id));
  if (!QUILO_TRY(stmt.step())) return {};
  auto doi = QUILO_TRY(stmt.get<std::optional<std::string>>(0));
  auto title = QUILO_TRY(stmt.get<std::string>(1));
  stmt = sql::Statement();

  return tx.atomic([&]() -> Result<void> {
    if (doi && !doi->empty())
      QUILO_TRY_VOID(
          tx->execute("UPDATE source_references SET cited_source_id = ?1 WHERE cited_source_id IS NULL "
                      "AND source_id <> ?1 AND doi = lower(?2)",
                      source_id, *doi));
    std::string key = normalize_title(title);
    if (sd::count_chars(key) < 20) return {};
    std::vector<std::pair<std::int64_t, std::string>> entries;
    {
      auto q =
          QUILO_TRY(tx->prepare("SELECT rowid, title FROM source_references WHERE cited_source_id IS NULL "
                                "AND source_id <> ?1 AND title IS NOT NULL"));
      QUILO_TRY_VOID(q.bind(1, source_id));
      while (QUILO_TRY(q.step()))
        entries.emplace_back(QUILO_TRY(q.get<std::int64_t>(0)), QUILO_TRY(q.get<std::string>(1)));
    }
    auto update =
        QUILO_TRY(tx->prepare("UPDATE source_references SET cited_source_id = ?1 WHERE rowid = ?2"));
    for (const auto& [rowid, entry_title] : entries) {
      if (!titles_match(normalize_title(entry_title), key)) continue;
      update.reset();
      QUILO_TRY_VOID(update.bind_all(source_id, rowid));
      QUILO_TRY_VOID(update.run());
    }
    return {};
  });
}

Result<void> link_cited_sources(const Db& db, std::string_view source_id) {
  return write_alone(db, [&](Tx& tx) { return link_cited_sources(tx, source_id); });
}

}  // namespace quilo::core
