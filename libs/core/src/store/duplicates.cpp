#include "quilo/core/store/duplicates.hpp"

#include <set>
#include <string>

#include "quilo/base/error.hpp"
#include "quilo/base/json.hpp"
#include "quilo/core/store/annotations.hpp"

namespace quilo::core {
namespace {

// The ids of a list's items; an item without a text id has none to compare.
std::set<std::string> item_ids(const JsonValue& list) {
  std::set<std::string> ids;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id != item.end() && id->is_string()) ids.insert(id->get<std::string>());
  }
  return ids;
}

// Appends the items of `from[key]` that `into[key]` does not already hold by id. An item
// without an id cannot be matched, so it is kept rather than dropped.
void append_missing(JsonValue& into, const JsonValue& from, const char* key) {
  auto source = from.find(key);
  if (source == from.end() || !source->is_array() || source->empty()) return;
  auto target = into.find(key);
  if (target == into.end() || target->is_null()) {
    into[key] = *source;
    return;
  }
  if (!target->is_array()) return;  // a shape of its own the viewer wrote: left as it is
  const std::set<std::string> held = item_ids(*target);
  for (const auto& item : *source) {
    if (item.is_object()) {
      auto id = item.find("id");
      if (id != item.end() && id->is_string() && held.contains(id->get<std::string>())) continue;
    }
    target->push_back(item);
  }
}

[[nodiscard]] Result<void> carry_annotations(Tx& tx, std::string_view kept_id, std::string_view duplicate_id,
                                             base::SystemTime now) {
  auto copied =
      QUILO_TRY(tx->execute("INSERT OR IGNORE INTO source_annotations (source_id, data_json, updated_at) "
                            "SELECT ?1, data_json, updated_at FROM source_annotations WHERE source_id = ?2",
                            kept_id, duplicate_id));
  if (copied > 0) return {};  // the kept source had none: the duplicate's is taken over as it was
  auto theirs = QUILO_TRY(load_annotations(tx, duplicate_id));
  if (!theirs || !theirs->is_object()) return {};
  auto ours = QUILO_TRY(load_annotations(tx, kept_id));
  if (!ours || !ours->is_object()) return {};
  JsonValue combined = *ours;
  append_missing(combined, *theirs, "highlights");
  append_missing(combined, *theirs, "strokes");
  if (combined == *ours) return {};
  return save_annotations(tx, kept_id, combined, now);
}

}  // namespace

Result<void> carry_over_duplicate(Tx& tx, std::string_view kept_id, std::string_view duplicate_id,
                                  base::SystemTime now) {
  if (kept_id == duplicate_id) return std::unexpected(CoreError::invalid("the two sources are the same"));
  return tx.atomic([&]() -> Result<void> {
    QUILO_TRY_VOID(
        tx->execute("INSERT OR IGNORE INTO source_folders (source_id, folder_id) "
                    "SELECT ?1, folder_id FROM source_folders WHERE source_id = ?2",
                    kept_id, duplicate_id));
    QUILO_TRY_VOID(
        tx->execute("INSERT OR IGNORE INTO source_tags (source_id, tag_id) "
                    "SELECT ?1, tag_id FROM source_tags WHERE source_id = ?2",
                    kept_id, duplicate_id));
    QUILO_TRY_VOID(
        tx->execute("UPDATE notes SET source_id = ?1 WHERE source_id = ?2", kept_id, duplicate_id));
    return carry_annotations(tx, kept_id, duplicate_id, now);
  });
}

Result<void> carry_over_duplicate(const Db& db, std::string_view kept_id, std::string_view duplicate_id,
                                  base::SystemTime now) {
  if (kept_id == duplicate_id) return std::unexpected(CoreError::invalid("the two sources are the same"));
  return write_alone(db, [&](Tx& tx) { return carry_over_duplicate(tx, kept_id, duplicate_id, now); });
}

}  // namespace quilo::core
