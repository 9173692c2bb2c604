#pragma once
// The library list as the interface sees it, and the ends of a source's life: the trash
// emptied for good, one removed source purged with its files, and reading time credited.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/base/time.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::core {

// One row of the library list. Built fresh from a source row each time: the file fields
// describe the file system at the moment of the read.
struct SourceItem {
  std::string id;
  std::string kind;
  std::string title;
  std::string file_name;  // "" without a file
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> url;
  std::optional<std::string> site_name;
  std::optional<std::int64_t> duration_seconds;
  std::string added_at;
  std::int64_t active_seconds = 0;
  std::string text_status;
  std::string index_status;  // "pending", "ready" or "failed"
  std::optional<std::string> error;
  std::optional<std::int64_t> year;
  std::optional<bool> read_override;
  std::vector<std::string> folder_ids;
  std::vector<std::string> tag_ids;
  std::vector<std::string> authors;
  std::optional<std::string> venue;
  std::optional<std::string> section;
  std::optional<std::string> language;
  bool linked = false;
  bool file_missing = false;
  friend bool operator==(const SourceItem&, const SourceItem&) = default;
};
QUILO_JSON_RECORD(SourceItem, id, kind, title, file_name, size_bytes, url, site_name, duration_seconds,
                  added_at, active_seconds, text_status, index_status, error, year, read_override, folder_ids,
                  tag_ids, authors, venue, section, language, linked, file_missing)

// `library_dir` is the folder of the library database; relative file paths lie below it.
// The file is only looked at (one metadata query); a file that cannot be examined gives
// no size, and for a linked source `file_missing`.
SourceItem source_item(const Source& source, const std::filesystem::path& library_dir);
std::vector<SourceItem> source_items(const std::vector<Source>& sources,
                                     const std::filesystem::path& library_dir);

// A trashed source whose rows were deleted for good.
struct PurgedSource {
  std::string id;
  std::optional<std::string> file_path;
};

// Deletes for good, in one transaction, every trashed source that is neither a draft nor a
// code folder and whose deletion time is not later than `now` (a time that does not read
// as a timestamp keeps its row). Any failure rolls the whole purge back. Files are left to
// remove_purged_files, to run once the writer lock is let go.
[[nodiscard]] Result<std::vector<PurgedSource>> purge_trash(const Db& db, base::SystemTime now);

// The folder of a stored copy, as relative text, when the file path's parent is made of
// plain names only and its last name is the source id; none otherwise (a linked file, a
// path with "..", a root, or a folder not named after the source).
[[nodiscard]] std::optional<std::string> stored_file_folder(std::string_view file_path,
                                                            std::string_view source_id);
// Deletes the derived files of a source below `library_dir`: "sources/{id}/cover.jpg", the
// "previews" folder, then the source's folder when it is left empty. Never fails.
void remove_source_previews(const std::filesystem::path& library_dir, std::string_view source_id);
// The stored copy's folder (when stored_file_folder names one below the library folder)
// and the derived files. Never fails: what cannot be removed stays.
void remove_purged_files(const std::filesystem::path& library_dir, const PurgedSource& purged);

// Deletes one trashed source (not a draft or code folder) for good with its files.
// NotFound "removed source {id}" when there is no such trashed row.
[[nodiscard]] Result<void> purge_source(const Db& db, std::string_view id);

// Adds `seconds` (1 to 60) of reading to the session, creating it for the source on its
// first credit. Invalid "reading credit of {seconds} s" out of range; NotFound "source {id}"
// for a source that does not exist; Invalid "session {id} belongs to another source" when
// the session was started for another source.
[[nodiscard]] Result<void> record_reading_credit(const Db& db, std::string_view session_id,
                                                 std::string_view source_id, std::int64_t seconds);

}  // namespace quilo::core
