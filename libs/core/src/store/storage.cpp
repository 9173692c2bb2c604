// Where a source's file is, its storage mode and hashes, and the trash.

#include <fmt/format.h>

#include "common.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/time.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::core {

using store_detail::source_not_found;

namespace {

std::string path_text(const std::filesystem::path& path) {
  std::string out;
  for (char32_t cp : store_detail::decode_utf8(path.native())) store_detail::append_utf8(out, cp);
  return out;
}

}  // namespace

Result<std::optional<std::filesystem::path>> source_file_path(Conn& conn, std::string_view id) {
  std::optional<std::string> file_path;
  std::optional<std::string> link_path;
  {
    auto stmt = QUILO_TRY(conn.prepare("SELECT file_path, link_path FROM sources WHERE id = ?1"));
    QUILO_TRY_VOID(stmt.bind(1, id));
    if (!QUILO_TRY(stmt.step())) return std::unexpected(source_not_found(id));
    file_path = QUILO_TRY(stmt.get<std::optional<std::string>>(0));
    link_path = QUILO_TRY(stmt.get<std::optional<std::string>>(1));
  }
  using Path = std::optional<std::filesystem::path>;
  // A linked file is wherever the user keeps it; the path is this computer's own.
  if (link_path) return Path{std::filesystem::path(*link_path)};
  if (!file_path) return Path{};
  std::filesystem::path stored(*file_path);
  // A code folder's row keeps its folder's absolute path here.
  if (stored.is_absolute()) return Path{stored};
  // Rows arrive from other devices too: a relative path must not climb out of the data
  // folder. The test is on the text alone, so copies the user keeps elsewhere behind a
  // symbolic link inside the folder stay reachable.
  std::filesystem::path normal = stored.lexically_normal();
  if (!normal.empty() && *normal.begin() == "..")
    return std::unexpected(
        CoreError::invalid(fmt::format("the file path of source {} leaves the library folder", id)));
  // The data folder is the one that holds the database file.
  return Path{conn.path().parent_path() / stored};
}

Result<void> set_storage_mode(Tx& tx, std::string_view id, const std::optional<FileLink>& link) {
  std::string mode = link ? "link" : "copy";
  std::optional<std::string> link_path;
  std::optional<std::int64_t> link_size;
  if (link) {
    link_path = path_text(link->path);
    link_size = static_cast<std::int64_t>(link->size);
  }
  auto n = QUILO_TRY(
      tx->execute("UPDATE sources SET storage_mode = ?2, link_path = ?3, link_size = ?4 WHERE id = ?1", id,
                  mode, link_path, link_size));
  if (n == 0) return std::unexpected(source_not_found(id));
  return {};
}

Result<void> set_source_file_hash(Tx& tx, std::string_view id, std::string_view hash) {
  auto r = tx->execute("UPDATE sources SET file_hash = ?2 WHERE id = ?1", id, hash);
  if (!r)
    return std::unexpected(
        store_detail::map_unique(std::move(r).error(), fmt::format("source with hash {}", hash)));
  if (*r == 0) return std::unexpected(source_not_found(id));
  return {};
}

Result<void> set_source_pdf_hash(Tx& tx, std::string_view id, std::string_view hash) {
  QUILO_TRY_VOID(tx->execute(
      "UPDATE sources SET pdf_hash = ?2 WHERE id = ?1 AND (pdf_hash IS NULL OR pdf_hash = '')", id, hash));
  return {};
}

Result<std::vector<CopiedSourceFile>> list_copied_sources(Conn& conn) {
  auto stmt = QUILO_TRY(conn.prepare(
      "SELECT id, file_path, file_hash FROM sources WHERE link_path IS NULL AND storage_mode = 'copy' "
      "AND deleted_at IS NULL AND file_path LIKE 'sources/%' AND file_hash IS NOT NULL "
      "AND file_hash <> '' ORDER BY id"));
  std::vector<CopiedSourceFile> out;
  while (QUILO_TRY(stmt.step())) {
    CopiedSourceFile f;
    f.id = QUILO_TRY(stmt.get<std::string>(0));
    f.file_path = QUILO_TRY(stmt.get<std::string>(1));
    f.file_hash = QUILO_TRY(stmt.get<std::string>(2));
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<LinkedSourceFile>> list_linked_sources(Conn& conn) {
  auto stmt = QUILO_TRY(conn.prepare(
      "SELECT id, kind, file_path, link_path, link_size, file_hash FROM sources "
      "WHERE link_path IS NOT NULL AND file_path IS NOT NULL AND deleted_at IS NULL ORDER BY id"));
  std::vector<LinkedSourceFile> out;
  while (QUILO_TRY(stmt.step())) {
    LinkedSourceFile f;
    f.id = QUILO_TRY(stmt.get<std::string>(0));
    f.kind = QUILO_TRY(stmt.get<std::string>(1));
    f.file_path = QUILO_TRY(stmt.get<std::string>(2));
    f.link_path = std::filesystem::path(QUILO_TRY(stmt.get<std::string>(3)));
    if (auto size = QUILO_TRY(stmt.get<std::optional<std::int64_t>>(4)))
      f.link_size = static_cast<std::uint64_t>(*size < 0 ? 0 : *size);
    f.file_hash = QUILO_TRY(stmt.get<std::optional<std::string>>(5));
    out.push_back(std::move(f));
  }
  return out;
}

Result<void> soft_delete_source(Tx& tx, std::string_view id) {
  std::string at = base::now_rfc3339();
  auto n = QUILO_TRY(
      tx->execute("UPDATE sources SET deleted_at = ?2 WHERE id = ?1 AND deleted_at IS NULL", id, at));
  if (n == 0) return std::unexpected(source_not_found(id));
  return {};
}

Result<bool> restore_source(Tx& tx, std::string_view id) {
  auto n = QUILO_TRY(
      tx->execute("UPDATE sources SET deleted_at = NULL WHERE id = ?1 AND deleted_at IS NOT NULL", id));
  return n > 0;
}

// ---- each alone ----

Result<std::optional<std::filesystem::path>> source_file_path(const Db& db, std::string_view id) {
  return db.read([&](Conn& c) { return source_file_path(c, id); });
}
Result<void> set_storage_mode(const Db& db, std::string_view id, const std::optional<FileLink>& link) {
  return write_alone(db, [&](Tx& tx) { return set_storage_mode(tx, id, link); });
}
Result<void> set_source_file_hash(const Db& db, std::string_view id, std::string_view hash) {
  return write_alone(db, [&](Tx& tx) { return set_source_file_hash(tx, id, hash); });
}
Result<void> set_source_pdf_hash(const Db& db, std::string_view id, std::string_view hash) {
  return write_alone(db, [&](Tx& tx) { return set_source_pdf_hash(tx, id, hash); });
}
Result<std::vector<CopiedSourceFile>> list_copied_sources(const Db& db) {
  return db.with_reader([](Conn& c) { return list_copied_sources(c); });
}
Result<std::vector<LinkedSourceFile>> list_linked_sources(const Db& db) {
  return db.with_reader([](Conn& c) { return list_linked_sources(c); });
}
Result<void> soft_delete_source(const Db& db, std::string_view id) {
  return write_alone(db, [&](Tx& tx) { return soft_delete_source(tx, id); });
}
Result<bool> restore_source(const Db& db, std::string_view id) {
  return write_alone(db, [&](Tx& tx) { return restore_source(tx, id); });
}

}  // namespace quilo::core
