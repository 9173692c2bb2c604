// Folder grants.

#include "quilo/core/store/grants.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "quilo/base/error.hpp"
#include "quilo/base/uuid.hpp"

namespace quilo::core {

Result<std::vector<GrantedFolder>> list_granted_folders(const Db& db) {
  return db.with_writer([](sql::Connection& conn) -> Result<std::vector<GrantedFolder>> {
    auto stmt = QUILO_TRY(
        conn.prepare("SELECT id, name, path, created_at FROM granted_folders ORDER BY created_at, id"));
    std::vector<GrantedFolder> out;
    while (QUILO_TRY(stmt.step())) {
      GrantedFolder g;
      g.id = QUILO_TRY(stmt.get<std::string>(0));
      g.name = QUILO_TRY(stmt.get<std::string>(1));
      g.path = QUILO_TRY(stmt.get<std::string>(2));
      g.created_at = QUILO_TRY(stmt.get<std::string>(3));
      std::error_code ec;
      g.missing = !std::filesystem::is_directory(std::filesystem::path(g.path), ec) || ec;
      out.push_back(std::move(g));
    }
    return out;
  });
}

std::optional<GrantedFolder> find_granted_folder(const std::vector<GrantedFolder>& grants,
                                                 std::string_view id) {
  auto it = std::find_if(grants.begin(), grants.end(), [&](const GrantedFolder& g) { return g.id == id; });
  if (it == grants.end()) return std::nullopt;
  return *it;
}

Result<std::string> grant_folder(const Db& db, std::string_view path, std::string_view name,
                                 std::string_view created_at) {
  return db.with_writer([&](sql::Connection& conn) -> Result<std::string> {
    if (auto existing =
            QUILO_TRY(conn.query_value<std::string>("SELECT id FROM granted_folders WHERE path = ?1", path)))
      return *existing;
    std::string id = base::new_uuid_v7();
    QUILO_TRY_VOID(
        conn.execute("INSERT INTO granted_folders (id, name, path, created_at) VALUES (?1, ?2, ?3, ?4)", id,
                     name, path, created_at));
    return id;
  });
}

Result<void> remove_granted_folder(const Db& db, std::string_view id) {
  auto n = QUILO_TRY(db.with_writer(
      [&](sql::Connection& conn) { return conn.execute("DELETE FROM granted_folders WHERE id = ?1", id); }));
  if (n == 0) return std::unexpected(CoreError::not_found(fmt::format("grant {}", id)));
  return {};
}

bool path_is_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  std::filesystem::path whole = outer;
  if (!whole.has_filename() && whole.has_relative_path()) whole = whole.parent_path();  // "…/home/"
  auto in = inner.begin();
  for (const auto& name : whole) {
    if (in == inner.end() || *in != name) return false;
    ++in;
  }
  return true;
}

}  // namespace quilo::core
