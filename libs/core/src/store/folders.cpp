// The folder tree: names, creation, rename, move and reorder, soft delete and subtrees.

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "common.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/time.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/core/settings.hpp"
#include "quilo/core/store/organize.hpp"

namespace quilo::core {

namespace {

CoreError folder_not_found(std::string_view id) { return CoreError::not_found(fmt::format("folder {}", id)); }

// The live subtree of ?1: the root (when live) and every live folder below it, reached
// through live folders only. UNION keeps a damaged, cyclic parent chain finite.
constexpr std::string_view kLiveTree =
    "WITH RECURSIVE tree(id) AS (SELECT id FROM folders WHERE id = ?1 AND deleted_at IS NULL "
    "UNION SELECT f.id FROM folders f JOIN tree t ON f.parent_id = t.id WHERE f.deleted_at IS NULL) ";

}  // namespace

Result<std::string> clean_name(std::string_view name, std::string_view kind) {
  std::string clean = store_detail::collapse_ws(name);
  if (clean.empty()) return std::unexpected(CoreError::invalid(fmt::format("a {} needs a name", kind)));
  if (store_detail::count_chars(clean) > kMaxNameChars)
    return std::unexpected(
        CoreError::invalid(fmt::format("a {} name can be at most {} characters", kind, kMaxNameChars)));
  return clean;
}

Result<std::optional<std::string>> live_folder_parent(Conn& conn, std::string_view id) {
  auto stmt =
      QUILO_TRY(conn.prepare_cached("SELECT parent_id FROM folders WHERE id = ?1 AND deleted_at IS NULL"));
  QUILO_TRY_VOID(stmt->bind(1, id));
  if (!QUILO_TRY(stmt->step())) return std::unexpected(folder_not_found(id));
  return stmt->get<std::optional<std::string>>(0);
}

Result<void> folder_name_taken(Conn& conn, std::string_view name, std::optional<std::string_view> parent_id,
                               std::optional<std::string_view> leave_out) {
  auto hit = QUILO_TRY(
      conn.query_value<std::int64_t>("SELECT 1 FROM folders WHERE parent_id IS ?1 AND deleted_at IS NULL "
                                     "AND name = ?2 COLLATE NOCASE AND id IS NOT ?3",
                                     parent_id, name, leave_out));
  if (hit)
    return std::unexpected(CoreError::conflict(fmt::format("a folder named {} is already there", name)));
  return {};
}

Result<Folder> insert_folder(Tx& tx, std::string_view name, std::optional<std::string_view> parent_id) {
  std::string clean = QUILO_TRY(clean_name(name, "folder"));
  std::string id = base::new_uuid_v7();
  return tx.atomic([&]() -> Result<Folder> {
    if (parent_id) QUILO_TRY_VOID(live_folder_parent(tx, *parent_id));
    QUILO_TRY_VOID(folder_name_taken(tx, clean, parent_id, std::nullopt));
    auto position = QUILO_TRY(tx->query_value<std::int64_t>(
        "SELECT COALESCE(MAX(position) + 1, 0) FROM folders WHERE parent_id IS ?1 AND deleted_at IS NULL",
        parent_id));
    QUILO_TRY_VOID(tx->execute(
        "INSERT INTO folders (id, name, parent_id, position, created_at) VALUES (?1, ?2, ?3, ?4, ?5)", id,
        clean, parent_id, position.value_or(0), base::now_rfc3339()));
    return load_folder_by_id(tx, id);
  });
}

Result<std::vector<Folder>> query_folders(Conn& conn) {
  auto stmt = QUILO_TRY(
      conn.prepare("SELECT f.id, f.name, f.parent_id, f.position, "
                   "(SELECT COUNT(*) FROM source_folders sf JOIN sources s ON s.id = sf.source_id "
                   "WHERE sf.folder_id = f.id AND s.deleted_at IS NULL) "
                   "FROM folders f WHERE f.deleted_at IS NULL "
                   "ORDER BY f.parent_id IS NOT NULL, f.parent_id, f.position, f.name COLLATE NOCASE"));
  std::vector<Folder> out;
  while (QUILO_TRY(stmt.step())) {
    Folder f;
    f.id = QUILO_TRY(stmt.get<std::string>(0));
    f.name = QUILO_TRY(stmt.get<std::string>(1));
    f.parent_id = QUILO_TRY(stmt.get<std::optional<std::string>>(2));
    f.position = QUILO_TRY(stmt.get<std::int64_t>(3));
    f.source_count = QUILO_TRY(stmt.get<std::int64_t>(4));
    out.push_back(std::move(f));
  }
  return out;
}

Result<Folder> load_folder_by_id(Conn& conn, std::string_view id) {
  auto all = QUILO_TRY(query_folders(conn));
  auto it = std::find_if(all.begin(), all.end(), [&](const Folder& f) { return f.id == id; });
  if (it == all.end()) return std::unexpected(folder_not_found(id));
  return std::move(*it);
}

Result<Folder> update_folder_name(Tx& tx, std::string_view id, std::string_view name) {
  std::string clean = QUILO_TRY(clean_name(name, "folder"));
  return tx.atomic([&]() -> Result<Folder> {
    auto parent = QUILO_TRY(live_folder_parent(tx, id));
    std::optional<std::string_view> parent_view;
    if (parent) parent_view = *parent;
    QUILO_TRY_VOID(folder_name_taken(tx, clean, parent_view, id));
    QUILO_TRY_VOID(tx->execute("UPDATE folders SET name = ?2 WHERE id = ?1", id, clean));
    return load_folder_by_id(tx, id);
  });
}

Result<Folder> reparent_folder(Tx& tx, std::string_view id, std::optional<std::string_view> new_parent_id,
                               std::int64_t position) {
  return tx.atomic([&]() -> Result<Folder> {
    QUILO_TRY_VOID(live_folder_parent(tx, id));
    auto name = QUILO_TRY(tx->query_value<std::string>("SELECT name FROM folders WHERE id = ?1", id));
    if (!name) return std::unexpected(folder_not_found(id));
    if (new_parent_id) {
      QUILO_TRY_VOID(live_folder_parent(tx, *new_parent_id));
      // Walk up from the destination; meeting the folder means a move into its own subtree.
      std::unordered_set<std::string> visited;
      std::optional<std::string> current{std::string(*new_parent_id)};
      while (current) {
        if (*current == id)
          return std::unexpected(CoreError::invalid("a folder can't go inside itself or its own subfolder"));
        if (!visited.insert(*current).second) break;  // a damaged, cyclic chain
        auto stmt = QUILO_TRY(tx->prepare("SELECT parent_id FROM folders WHERE id = ?1"));
        QUILO_TRY_VOID(stmt.bind(1, *current));
        if (!QUILO_TRY(stmt.step())) break;
        current = QUILO_TRY(stmt.get<std::optional<std::string>>(0));
      }
    }
    QUILO_TRY_VOID(folder_name_taken(tx, *name, new_parent_id, id));
    std::vector<std::string> siblings;
    {
      auto stmt = QUILO_TRY(
          tx->prepare("SELECT id FROM folders WHERE parent_id IS ?1 AND deleted_at IS NULL AND id <> ?2 "
                      "ORDER BY position, name COLLATE NOCASE"));
      QUILO_TRY_VOID(stmt.bind_all(new_parent_id, id));
      while (QUILO_TRY(stmt.step())) siblings.push_back(QUILO_TRY(stmt.get<std::string>(0)));
    }
    auto at = static_cast<std::size_t>(
        std::clamp<std::int64_t>(position, 0, static_cast<std::int64_t>(siblings.size())));
    siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(at), std::string(id));
    QUILO_TRY_VOID(tx->execute("UPDATE folders SET parent_id = ?2 WHERE id = ?1", id, new_parent_id));
    auto stmt = QUILO_TRY(tx->prepare("UPDATE folders SET position = ?2 WHERE id = ?1"));
    for (std::size_t i = 0; i < siblings.size(); ++i) {
      stmt.reset();
      QUILO_TRY_VOID(stmt.bind_all(siblings[i], static_cast<std::int64_t>(i)));
      QUILO_TRY_VOID(stmt.run());
    }
    return load_folder_by_id(tx, id);
  });
}

Result<std::uint64_t> soft_delete_folder(Tx& tx, std::string_view id) {
  QUILO_TRY_VOID(live_folder_parent(tx, id));
  auto n = QUILO_TRY(
      tx->execute("WITH RECURSIVE tree(id) AS (SELECT ?1 UNION SELECT f.id FROM folders f JOIN tree t "
                  "ON f.parent_id = t.id WHERE f.deleted_at IS NULL) "
                  "UPDATE folders SET deleted_at = ?2 WHERE id IN (SELECT id FROM tree)",
                  id, base::now_rfc3339()));
  return static_cast<std::uint64_t>(n);
}

Result<std::vector<std::string>> folder_subtree_ids(Conn& conn, std::string_view id) {
  auto stmt = QUILO_TRY(conn.prepare(fmt::format("{}SELECT id FROM tree", kLiveTree)));
  QUILO_TRY_VOID(stmt.bind(1, id));
  std::vector<std::string> out;
  while (QUILO_TRY(stmt.step())) out.push_back(QUILO_TRY(stmt.get<std::string>(0)));
  return out;
}

Result<std::vector<std::string>> folder_source_ids(Conn& conn, std::string_view id) {
  auto stmt = QUILO_TRY(conn.prepare(fmt::format(
      "{}SELECT DISTINCT sf.source_id FROM source_folders sf JOIN sources s ON s.id = sf.source_id "
      "WHERE sf.folder_id IN (SELECT id FROM tree) AND s.deleted_at IS NULL",
      kLiveTree)));
  QUILO_TRY_VOID(stmt.bind(1, id));
  std::vector<std::string> out;
  while (QUILO_TRY(stmt.step())) out.push_back(QUILO_TRY(stmt.get<std::string>(0)));
  return out;
}

Result<std::optional<std::string>> live_bibliographies_folder(Conn& conn) {
  auto folder_id = QUILO_TRY(get_bibliographies_folder(conn));
  if (!folder_id) return std::optional<std::string>{};
  return conn.query_value<std::string>("SELECT id FROM folders WHERE id = ?1 AND deleted_at IS NULL",
                                       *folder_id);
}

// ---- each alone ----

Result<Folder> insert_folder(const Db& db, std::string_view name, std::optional<std::string_view> parent_id) {
  QUILO_TRY_VOID(clean_name(name, "folder"));  // before the lock
  return write_alone(db, [&](Tx& tx) { return insert_folder(tx, name, parent_id); });
}
Result<std::vector<Folder>> query_folders(const Db& db) {
  return db.read([](Conn& c) { return query_folders(c); });
}
Result<Folder> load_folder_by_id(const Db& db, std::string_view id) {
  return db.read([&](Conn& c) { return load_folder_by_id(c, id); });
}
Result<Folder> update_folder_name(const Db& db, std::string_view id, std::string_view name) {
  QUILO_TRY_VOID(clean_name(name, "folder"));  // before the lock
  return write_alone(db, [&](Tx& tx) { return update_folder_name(tx, id, name); });
}
Result<Folder> reparent_folder(const Db& db, std::string_view id,
                               std::optional<std::string_view> new_parent_id, std::int64_t position) {
  return write_alone(db, [&](Tx& tx) { return reparent_folder(tx, id, new_parent_id, position); });
}
Result<std::uint64_t> soft_delete_folder(const Db& db, std::string_view id) {
  return write_alone(db, [&](Tx& tx) { return soft_delete_folder(tx, id); });
}
Result<std::vector<std::string>> folder_subtree_ids(const Db& db, std::string_view id) {
  return db.read([&](Conn& c) { return folder_subtree_ids(c, id); });
}
Result<std::vector<std::string>> folder_source_ids(const Db& db, std::string_view id) {
  return db.read([&](Conn& c) { return folder_source_ids(c, id); });
}
Result<std::optional<std::string>> get_bibliographies_folder(const Db& db) {
  return db.read([](Conn& c) { return live_bibliographies_folder(c); });
}

}  // namespace quilo::core
