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

Result<std::vector<std::string>> details_gap_candidates(const Db& db) {
  auto tried = QUILO_TRY(get_details_tried(db));
  std::vector<std::string> ids;
  {
    auto r = QUILO_TRY(db.reader());
    auto stmt = QUILO_TRY(r->prepare(
        "SELECT id FROM sources WHERE deleted_at IS NULL AND kind IN ('pdf', 'docx', 'gdoc') "
        "AND index_status = 'ready' AND metadata_status IN ('failed', 'pending') "
        "AND (authors_json IS NULL OR authors_json IN ('', '[]') OR year IS NULL) ORDER BY added_at"));
    while (QUILO_TRY(stmt.step())) ids.push_back(QUILO_TRY(stmt.get<std::string>(0)));
  }
  std::erase_if(ids, [&](const std::string& id) { return tried.contains(id); });
  return ids;
}

Result<std::string> details_source_text(const Db& db, std::string_view source_id) {
  auto segments = QUILO_TRY(load_segments(db, source_id));
  std::string text;
  for (const auto& s : segments) {
    if (s.page && *s.page > 2) break;
    if (text.size() > kTextLimit - 1) break;
    text += s.text;
    text += '\n';
  }
  return std::string(store_detail::first_chars(text, kTextLimit));
}

Result<bool> apply_found_details(const Db& db, std::string_view source_id, const FoundDetails& found) {
  auto current = QUILO_TRY(get_source_metadata(db, source_id));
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
  QUILO_TRY_VOID(update_source_fields(db, source_id, update));
  return true;
}

Result<void> mark_details_tried(const Db& db, std::string_view source_id) {
  auto tried = QUILO_TRY(get_details_tried(db));
  tried.insert(std::string(source_id));
  std::vector<std::string> sorted(tried.begin(), tried.end());
  std::string text = Json(sorted).dump(-1, ' ', false, Json::error_handler_t::replace);
  auto w = QUILO_TRY(db.writer());
  QUILO_TRY_VOID(
      w->execute("INSERT INTO settings (key, value_json) VALUES (?1, ?2) "
                 "ON CONFLICT (key) DO UPDATE SET value_json = excluded.value_json",
                 kTriedKey, text));
  return {};
}

}  // namespace quilo::core
