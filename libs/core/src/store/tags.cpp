// Tags, their colours, and the membership writers that tag and file sources.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/core/store/organize.hpp"

namespace quilo::core {

namespace {

CoreError tag_not_found(std::string_view id) { return CoreError::not_found(fmt::format("tag {}", id)); }

}  // namespace

Result<std::optional<std::string>> normalize_tag_color(std::optional<std::string_view> color) {
  if (!color) return std::optional<std::string>{};
  std::string_view trimmed = store_detail::trim_ws(*color);
  if (trimmed.empty()) return std::optional<std::string>{};
  bool ok = trimmed.size() == 7 && trimmed[0] == '#' &&
            std::all_of(trimmed.begin() + 1, trimmed.end(),
                        [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (!ok) return std::unexpected(CoreError::invalid(fmt::format("color {}: use #rrggbb", trimmed)));
  std::string out(trimmed);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::optional<std::string>{std::move(out)};
}

Result<void> tag_name_taken(Conn& conn, std::string_view name, std::optional<std::string_view> leave_out) {
  auto hit = QUILO_TRY(conn.query_value<std::int64_t>(
      "SELECT 1 FROM tags WHERE name = ?1 COLLATE NOCASE AND id IS NOT ?2", name, leave_out));
  if (hit) return std::unexpected(CoreError::conflict(fmt::format("a tag named {} already exists", name)));
  return {};
}

Result<Tag> insert_tag(Tx& tx, std::string_view name, std::optional<std::string_view> color) {
  std::string clean = QUILO_TRY(clean_name(name, "tag"));
  auto normalized = QUILO_TRY(normalize_tag_color(color));
  std::string id = base::new_uuid_v7();
  return tx.atomic([&]() -> Result<Tag> {
    QUILO_TRY_VOID(tag_name_taken(tx, clean, std::nullopt));
    QUILO_TRY_VOID(
        tx->execute("INSERT INTO tags (id, name, color) VALUES (?1, ?2, ?3)", id, clean, normalized));
    return load_tag_by_id(tx, id);
  });
}

Result<std::vector<Tag>> query_tags(Conn& conn) {
  auto stmt =
      QUILO_TRY(conn.prepare("SELECT t.id, t.name, t.color, "
                             "(SELECT COUNT(*) FROM source_tags st JOIN sources s ON s.id = st.source_id "
                             "WHERE st.tag_id = t.id AND s.deleted_at IS NULL) "
                             "FROM tags t ORDER BY t.name COLLATE NOCASE"));
  std::vector<Tag> out;
  while (QUILO_TRY(stmt.step())) {
    Tag t;
    t.id = QUILO_TRY(stmt.get<std::string>(0));
    t.name = QUILO_TRY(stmt.get<std::string>(1));
    t.color = QUILO_TRY(stmt.get<std::optional<std::string>>(2));
    t.source_count = QUILO_TRY(stmt.get<std::int64_t>(3));
    out.push_back(std::move(t));
  }
  return out;
}

Result<Tag> load_tag_by_id(Conn& conn, std::string_view id) {
  auto all = QUILO_TRY(query_tags(conn));
  auto it = std::find_if(all.begin(), all.end(), [&](const Tag& t) { return t.id == id; });
  if (it == all.end()) return std::unexpected(tag_not_found(id));
  return std::move(*it);
}

Result<Tag> rename_tag(Tx& tx, std::string_view id, std::string_view name) {
  std::string clean = QUILO_TRY(clean_name(name, "tag"));
  return tx.atomic([&]() -> Result<Tag> {
    QUILO_TRY_VOID(tag_name_taken(tx, clean, id));
    auto n = QUILO_TRY(tx->execute("UPDATE tags SET name = ?2 WHERE id = ?1", id, clean));
    if (n == 0) return std::unexpected(tag_not_found(id));
    return load_tag_by_id(tx, id);
  });
}

Result<Tag> set_tag_color(Tx& tx, std::string_view id, std::optional<std::string_view> color) {
  auto normalized = QUILO_TRY(normalize_tag_color(color));
  return tx.atomic([&]() -> Result<Tag> {
    auto n = QUILO_TRY(tx->execute("UPDATE tags SET color = ?2 WHERE id = ?1", id, normalized));
    if (n == 0) return std::unexpected(tag_not_found(id));
    return load_tag_by_id(tx, id);
  });
}

Result<void> delete_tag_row(Tx& tx, std::string_view id) {
  auto n = QUILO_TRY(tx->execute("DELETE FROM tags WHERE id = ?1", id));
  if (n == 0) return std::unexpected(tag_not_found(id));
  return {};
}

Result<void> insert_membership(Tx& tx, Membership table, std::string_view source_id,
                               std::string_view other_id) {
  // Table and column come from this fixed pair, never from input.
  std::string_view sql = table == Membership::SourceTags
                             ? "INSERT OR IGNORE INTO source_tags (source_id, tag_id) VALUES (?1, ?2)"
                             : "INSERT OR IGNORE INTO source_folders (source_id, folder_id) VALUES (?1, ?2)";
  auto r = tx->execute(sql, source_id, other_id);
  if (!r) return std::unexpected(store_detail::map_missing_source(std::move(r).error(), source_id));
  return {};
}

Result<void> add_tag_to_sources(Tx& tx, std::string_view tag_id, const std::vector<std::string>& source_ids) {
  return tx.atomic([&]() -> Result<void> {
    if (!QUILO_TRY(tx->query_value<std::int64_t>("SELECT 1 FROM tags WHERE id = ?1", tag_id)))
      return std::unexpected(tag_not_found(tag_id));
    for (const auto& source_id : source_ids)
      QUILO_TRY_VOID(insert_membership(tx, Membership::SourceTags, source_id, tag_id));
    return {};
  });
}

Result<void> remove_tag_from_sources(Tx& tx, std::string_view tag_id,
                                     const std::vector<std::string>& source_ids) {
  return tx.atomic([&]() -> Result<void> {
    auto stmt = QUILO_TRY(tx->prepare("DELETE FROM source_tags WHERE source_id = ?1 AND tag_id = ?2"));
    for (const auto& source_id : source_ids) {
      stmt.reset();
      QUILO_TRY_VOID(stmt.bind_all(source_id, tag_id));
      QUILO_TRY_VOID(stmt.run());
    }
    return {};
  });
}

Result<void> file_sources_in_folder(Tx& tx, std::string_view folder_id,
                                    const std::vector<std::string>& source_ids, bool keep_others) {
  return tx.atomic([&]() -> Result<void> {
    QUILO_TRY_VOID(live_folder_parent(tx, folder_id));
    for (const auto& source_id : source_ids) {
      if (!keep_others)
        QUILO_TRY_VOID(tx->execute("DELETE FROM source_folders WHERE source_id = ?1 AND folder_id <> ?2",
                                   source_id, folder_id));
      QUILO_TRY_VOID(insert_membership(tx, Membership::SourceFolders, source_id, folder_id));
    }
    return {};
  });
}

Result<void> unfile_sources_from_folder(Tx& tx, std::string_view folder_id,
                                        const std::vector<std::string>& source_ids) {
  return tx.atomic([&]() -> Result<void> {
    auto stmt = QUILO_TRY(tx->prepare("DELETE FROM source_folders WHERE source_id = ?1 AND folder_id = ?2"));
    for (const auto& source_id : source_ids) {
      stmt.reset();
      QUILO_TRY_VOID(stmt.bind_all(source_id, folder_id));
      QUILO_TRY_VOID(stmt.run());
    }
    return {};
  });
}

// ---- each alone ----

Result<Tag> insert_tag(const Db& db, std::string_view name, std::optional<std::string_view> color) {
  // Name and colour are checked before the lock.
  QUILO_TRY_VOID(clean_name(name, "tag"));
  QUILO_TRY_VOID(normalize_tag_color(color));
  return write_alone(db, [&](Tx& tx) { return insert_tag(tx, name, color); });
}
Result<std::vector<Tag>> query_tags(const Db& db) {
  return db.read([](Conn& c) { return query_tags(c); });
}
Result<Tag> load_tag_by_id(const Db& db, std::string_view id) {
  return db.read([&](Conn& c) { return load_tag_by_id(c, id); });
}
Result<Tag> rename_tag(const Db& db, std::string_view id, std::string_view name) {
  QUILO_TRY_VOID(clean_name(name, "tag"));  // before the lock
  return write_alone(db, [&](Tx& tx) { return rename_tag(tx, id, name); });
}
Result<Tag> set_tag_color(const Db& db, std::string_view id, std::optional<std::string_view> color) {
  QUILO_TRY_VOID(normalize_tag_color(color));  // before the lock
  return write_alone(db, [&](Tx& tx) { return set_tag_color(tx, id, color); });
}
Result<void> delete_tag_row(const Db& db, std::string_view id) {
  return write_alone(db, [&](Tx& tx) { return delete_tag_row(tx, id); });
}
Result<void> add_tag_to_sources(const Db& db, std::string_view tag_id,
                                const std::vector<std::string>& source_ids) {
  return write_alone(db, [&](Tx& tx) { return add_tag_to_sources(tx, tag_id, source_ids); });
}
Result<void> remove_tag_from_sources(const Db& db, std::string_view tag_id,
                                     const std::vector<std::string>& source_ids) {
  return write_alone(db, [&](Tx& tx) { return remove_tag_from_sources(tx, tag_id, source_ids); });
}
Result<void> file_sources_in_folder(const Db& db, std::string_view folder_id,
                                    const std::vector<std::string>& source_ids, bool keep_others) {
  return write_alone(db,
                     [&](Tx& tx) { return file_sources_in_folder(tx, folder_id, source_ids, keep_others); });
}
Result<void> unfile_sources_from_folder(const Db& db, std::string_view folder_id,
                                        const std::vector<std::string>& source_ids) {
  return write_alone(db, [&](Tx& tx) { return unfile_sources_from_folder(tx, folder_id, source_ids); });
}

}  // namespace quilo::core
