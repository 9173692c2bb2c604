// The library list item, the trash purge, one source's purge and reading credits.

#include "quilo/core/store/library_list.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/core/settings.hpp"

namespace quilo::core {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) {
  std::string out;
  for (char32_t cp : store_detail::decode_utf8(path.native())) store_detail::append_utf8(out, cp);
  return out;
}

std::string index_status_item(std::string_view stored) {
  if (stored == "ready" || stored == "failed") return std::string(stored);
  return "pending";
}

[[nodiscard]] std::optional<bool> read_override_item(const std::optional<std::string>& stored) {
  if (stored == "read") return true;
  if (stored == "unread") return false;
  return std::nullopt;
}

// The file the item describes: the link when there is one, else the stored copy.
[[nodiscard]] std::optional<fs::path> item_file(const Source& source, const fs::path& library_dir) {
  if (source.link_path) return fs::path(*source.link_path);
  if (!source.file_path) return std::nullopt;
  fs::path stored(*source.file_path);
  if (stored.is_absolute()) return stored;
  // A stored row must not lead the listing to look outside the library folder.
  fs::path normal = stored.lexically_normal();
  if (!normal.empty() && *normal.begin() == "..") return std::nullopt;
  return library_dir / stored;
}

// Removes `relative` (a folder below the library folder) with everything in it; a path
// that would leave the folder is left alone.
void remove_below(const fs::path& library_dir, const fs::path& relative) {
  fs::path target = library_dir / relative;
  if (!base::is_within(library_dir, target)) return;
  std::error_code ec;
  fs::remove_all(target, ec);
}

}  // namespace

SourceItem source_item(const Source& source, const fs::path& library_dir) {
  SourceItem item;
  item.id = source.id;
  item.kind = source.kind;
  item.title = source.title;
  if (auto file = item_file(source, library_dir)) {
    if (file->has_filename()) item.file_name = path_text(file->filename());
    std::error_code ec;
    auto size = fs::file_size(*file, ec);  // follows links
    if (!ec) item.size_bytes = size;
  } else if (source.link_path || source.file_path) {
    if (source.file_path) item.file_name = path_text(fs::path(*source.file_path).filename());
  }
  item.url = source.url;
  item.site_name = source.site_name;
  item.duration_seconds = source.duration_seconds;
  item.added_at = source.added_at;
  item.active_seconds = source.total_active_seconds;
  item.text_status = source.text_status;
  item.index_status = index_status_item(source.index_status);
  item.error = source.error;
  item.year = source.year;
  item.read_override = read_override_item(source.read_override);
  item.folder_ids = source.folder_ids;
  item.tag_ids = source.tag_ids;
  for (const auto& author : authors_from_json(source.authors_json)) {
    std::string name = author.given + " " + author.family;
    auto trimmed = store_detail::trim_ws(name);
    if (!trimmed.empty()) item.authors.emplace_back(trimmed);
  }
  item.venue = source.venue;
  item.section = source.section;
  item.language = source.language;
  item.linked = source.link_path.has_value();
  item.file_missing = item.linked && !item.size_bytes;
  return item;
}

std::vector<SourceItem> source_items(const std::vector<Source>& sources, const fs::path& library_dir) {
  std::vector<SourceItem> items;
  items.reserve(sources.size());
  for (const auto& source : sources) items.push_back(source_item(source, library_dir));
  return items;
}

Result<std::vector<PurgedSource>> purge_trash(const Db& db, base::SystemTime now) {
  return db.write([&](Tx& tx) -> Result<std::vector<PurgedSource>> {
    std::vector<PurgedSource> kept;
    {
      auto stmt = QUILO_TRY(
          tx->prepare("SELECT id, deleted_at, file_path FROM sources\n"
                      "                 WHERE deleted_at IS NOT NULL AND kind NOT IN ('draft', 'code')"));
      while (QUILO_TRY(stmt.step())) {
        auto id = QUILO_TRY(stmt.get<std::string>(0));
        auto deleted_at = QUILO_TRY(stmt.get<std::optional<std::string>>(1));
        auto file_path = QUILO_TRY(stmt.get<std::optional<std::string>>(2));
        if (!deleted_at) continue;
        auto when = base::parse_rfc3339(*deleted_at);
        // Nothing waits in the trash: a source goes at the first purge after its removal,
        // but a time that cannot be read, or one still ahead, keeps it.
        if (!when || *when > now) continue;
        kept.push_back({std::move(id), std::move(file_path)});
      }
    }
    for (const auto& purged : kept) {
      QUILO_TRY_VOID(tx->execute("DELETE FROM reading_sessions WHERE source_id = ?1", purged.id));
      QUILO_TRY_VOID(tx->execute("DELETE FROM source_annotations WHERE source_id = ?1", purged.id));
      QUILO_TRY_VOID(tx->execute("DELETE FROM sources WHERE id = ?1", purged.id));
    }
    return kept;
  });
}

std::optional<std::string> stored_file_folder(std::string_view file_path, std::string_view source_id) {
  fs::path parent = fs::path(file_path).parent_path();
  if (parent.empty() || parent.has_root_path()) return std::nullopt;
  std::string last;
  for (const auto& part : parent) {
    const auto& name = part.native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    last = name;
  }
  if (last != source_id) return std::nullopt;
  if (!text::is_valid_utf8(parent.native())) return std::nullopt;
  return parent.native();
}

void remove_source_previews(const fs::path& library_dir, std::string_view source_id) {
  if (source_id.empty() || source_id.find('/') != std::string_view::npos || source_id == "." ||
      source_id == "..")
    return;
  fs::path folder = library_dir / "sources" / fs::path(std::string(source_id));
  std::error_code ec;
  fs::remove(folder / "cover.jpg", ec);
  fs::remove_all(folder / "previews", ec);
  if (fs::is_directory(folder, ec) && fs::is_empty(folder, ec)) fs::remove(folder, ec);
}

void remove_purged_files(const fs::path& library_dir, const PurgedSource& purged) {
  if (purged.file_path) {
    if (auto folder = stored_file_folder(*purged.file_path, purged.id)) remove_below(library_dir, *folder);
  }
  remove_source_previews(library_dir, purged.id);
}

Result<void> purge_source(const Db& db, std::string_view id) {
  auto purged = db.write([&](Tx& tx) -> Result<PurgedSource> {
    auto row = QUILO_TRY(tx->prepare(
        "SELECT file_path FROM sources\n"
        "                 WHERE id = ?1 AND deleted_at IS NOT NULL AND kind NOT IN ('draft', 'code')"));
    QUILO_TRY_VOID(row.bind(1, id));
    if (!QUILO_TRY(row.step()))
      return std::unexpected(CoreError::not_found(fmt::format("removed source {}", id)));
    PurgedSource out{std::string(id), QUILO_TRY(row.get<std::optional<std::string>>(0))};
    QUILO_TRY_VOID(tx->execute("DELETE FROM reading_sessions WHERE source_id = ?1", id));
    QUILO_TRY_VOID(tx->execute("DELETE FROM source_annotations WHERE source_id = ?1", id));
    QUILO_TRY_VOID(tx->execute("DELETE FROM sources WHERE id = ?1", id));
    return out;
  });
  if (!purged) return std::unexpected(std::move(purged).error());
  remove_purged_files(db.dir(), *purged);
  return {};
}

Result<void> record_reading_credit(const Db& db, std::string_view session_id, std::string_view source_id,
                                   std::int64_t seconds) {
  if (seconds < 1 || seconds > 60)
    return std::unexpected(CoreError::invalid(fmt::format("reading credit of {} s", seconds)));
  return db.write([&](Tx& tx) -> Result<void> {
    auto device = QUILO_TRY(get_device_id(tx));
    auto now = base::now_rfc3339();
    auto changed = tx->execute(
        "INSERT INTO reading_sessions (id, source_id, started_at, ended_at, active_seconds, device_id)\n"
        "             VALUES (?1, ?2, ?3, ?3, ?4, ?5)\n"
        "             ON CONFLICT (id) DO UPDATE SET\n"
        "               active_seconds = active_seconds + excluded.active_seconds,\n"
        "               ended_at = excluded.ended_at\n"
        "             WHERE reading_sessions.source_id = excluded.source_id",
        session_id, source_id, now, seconds, device);
    if (!changed)
      return std::unexpected(store_detail::map_missing_source(std::move(changed).error(), source_id));
    if (*changed == 0)
      return std::unexpected(
          CoreError::invalid(fmt::format("session {} belongs to another source", session_id)));
    return {};
  });
}

}  // namespace quilo::core
