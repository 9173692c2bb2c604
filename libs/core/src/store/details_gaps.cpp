// The queue of sources whose authors or year are missing.

#include "quilo/core/store/details_gaps.hpp"

#include <algorithm>

#include "common.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/json.hpp"
#include "quilo/core/settings.hpp"
#include "quilo/core/store/extracted.hpp"

namespace quilo::core {

namespace {

constexpr std::string_view kTriedKey = "details_tried";
constexpr std::size_t kTextLimit = 6000;

}  // namespace

Result<std::vector<std::string>> details_gap_candidates(Conn& conn) {
  auto tried = QUILO_TRY(get_details_tried(conn));
  std::vector<std::string> ids;
  {
    auto stmt = QUILO_TRY(conn.prepare(
        "SELECT id FROM sources WHERE deleted_at IS NULL AND kind IN ('pdf', 'docx', 'gdoc') "
        "AND index_status = 'ready' AND metadata_status IN ('failed', 'pending') "
        "AND (authors_json IS NULL OR authors_json IN ('', '[]') OR year IS NULL) ORDER BY added_at"));
    while (QUILO_TRY(stmt.step())) ids.push_back(QUILO_TRY(stmt.get<std::string>(0)));
  }
  std::erase_if(ids, [&](const std::string& id) { return tried.contains(id); });
  return ids;
}

Result<std::string> details_source_text(Conn& conn, std::string_view source_id) {
  auto segments = QUILO_TRY(load_segments(conn, source_id));
  std::string text;
  for (const auto& s : segments) {
    if (s.page && *s.page > 2) break;
    if (text.size() > kTextLimit - 1) break;
    text += s.text;
    text += '\n';
  }
  return std::string(store_detail::first_chars(text, kTextLimit));
}

Result<bool> apply_found_details(Tx& tx, std::string_view source_id, const FoundDetails& found) {
  auto current = QUILO_TRY(get_source_metadata(tx, source_id));
  if (current.metadata_status == "manual") return false;
  SourceFieldUpdate update;
  bool any = false;
  if (!found.authors.empty() && current.authors.empty()) {
    update.authors_json = authors_to_json(found.authors);
    any = true;
  }
  if (found.year && !current.year) {
    update.year = found.year;
    any = true;
  }
  if (found.venue && !store_detail::trim_ws(*found.venue).empty() &&
      (!current.venue || current.venue->empty())) {
    update.venue = found.venue;
    any = true;
  }
  if (!any) return false;
  QUILO_TRY_VOID(update_source_fields(tx, source_id, update));
  return true;
}

Result<void> mark_details_tried(Tx& tx, std::string_view source_id) {
  auto tried = QUILO_TRY(get_details_tried(tx));
  tried.insert(std::string(source_id));
  std::vector<std::string> sorted(tried.begin(), tried.end());
  std::string text = Json(sorted).dump(-1, ' ', false, Json::error_handler_t::replace);
  QUILO_TRY_VOID(
      tx->execute("INSERT INTO settings (key, value_json) VALUES (?1, ?2) "
                  "ON CONFLICT (key) DO UPDATE SET value_json = excluded.value_json",
                  kTriedKey, text));
  return {};
}

// ---- each alone ----

Result<std::vector<std::string>> details_gap_candidates(const Db& db) {
  return db.with_reader([](Conn& c) { return details_gap_candidates(c); });
}
Result<std::string> details_source_text(const Db& db, std::string_view source_id) {
  return db.read([&](Conn& c) { return details_source_text(c, source_id); });
}
Result<bool> apply_found_details(const Db& db, std::string_view source_id, const FoundDetails& found) {
  return write_alone(db, [&](Tx& tx) { return apply_found_details(tx, source_id, found); });
}
Result<void> mark_details_tried(const Db& db, std::string_view source_id) {
  return write_alone(db, [&](Tx& tx) { return mark_details_tried(tx, source_id); });
}

}  // namespace quilo::core
