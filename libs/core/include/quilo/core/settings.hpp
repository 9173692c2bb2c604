#pragma once
// The settings store: one compact JSON document per snake_case key in the table
// `settings`. Readers fall back to their default on a missing value or one of the wrong
// shape; only engine failures are errors.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/sqlite.hpp"

namespace quilo::core {

// The functions below run on the connection they are given: a reader, the writer, or a
// Tx (which converts to the writer connection). The two Db forms run alone: get_setting
// as Db::read, put_setting as Db::write.

// The stored JSON text of a key, or none.
[[nodiscard]] Result<std::optional<std::string>> get_setting(sql::Connection& conn, std::string_view key);
[[nodiscard]] Result<std::optional<std::string>> get_setting(const Db& db, std::string_view key);
// Stores a JSON text, replacing any earlier value.
[[nodiscard]] Result<void> put_setting(sql::Connection& conn, std::string_view key,
                                       std::string_view json_text);
[[nodiscard]] Result<void> put_setting(const Db& db, std::string_view key, std::string_view json_text);
// Stores `value` as compact JSON.
[[nodiscard]] Result<void> put_setting_json(sql::Connection& conn, std::string_view key, const Json& value);
// Stores the JSON text, or removes the row when given none.
[[nodiscard]] Result<void> set_setting(sql::Connection& conn, std::string_view key,
                                       std::optional<std::string_view> json_text);
[[nodiscard]] Result<void> delete_setting(sql::Connection& conn, std::string_view key);
// Stores the value only when the key has none yet; true when it was stored.
[[nodiscard]] Result<bool> insert_setting_if_missing(sql::Connection& conn, std::string_view key,
                                                     std::string_view json_text);

// The stored value parsed as JSON; none when missing or not valid JSON.
[[nodiscard]] Result<std::optional<Json>> get_setting_json(sql::Connection& conn, std::string_view key);

// The stored value read as T; none when missing or of another shape. T: bool,
// std::int64_t, std::string, std::vector<std::string>.
template <class T>
[[nodiscard]] Result<std::optional<T>> get_setting_as(sql::Connection& conn, std::string_view key);

// An outside service's address stored as a JSON string: trimmed, without trailing "/"; none
// when missing or not an http or https address.
[[nodiscard]] Result<std::optional<std::string>> get_service_address(const Db& db, std::string_view key);

// ---- keys read by more than one part of the application ----

// "details_tried": source ids whose missing details were looked for once (a JSON array of
// strings that only grows). The Db form reads on a connection from the reader pool.
[[nodiscard]] Result<std::set<std::string>> get_details_tried(sql::Connection& conn);
[[nodiscard]] Result<std::set<std::string>> get_details_tried(const Db& db);
// "reading_goal": papers a week, or none. Any stored signed 64-bit integer is read as the
// goal; the writer accepts 1 to 50 and deletes the row when given none.
[[nodiscard]] Result<std::optional<std::int64_t>> get_reading_goal(sql::Connection& conn);
[[nodiscard]] Result<void> set_reading_goal(sql::Connection& conn, std::optional<std::int64_t> goal);
// "bibliographies_folder": the id of the top-level "Bibliographies" folder.
[[nodiscard]] Result<std::optional<std::string>> get_bibliographies_folder(sql::Connection& conn);
[[nodiscard]] Result<void> set_bibliographies_folder(sql::Connection& conn, std::string_view folder_id);
// "citation_style": the CSL style id; "apa" when missing or blank.
[[nodiscard]] Result<std::string> get_citation_style(sql::Connection& conn);
// "writing_folder": the absolute path of the drafts folder.
[[nodiscard]] Result<std::optional<std::string>> get_writing_folder(sql::Connection& conn);
// "notes_vault": the notes vault folder chosen by the user.
[[nodiscard]] Result<std::optional<std::string>> get_notes_vault(sql::Connection& conn);
// "paper_storage": "copy" (the default) or "link".
enum class PaperStorage : std::uint8_t { Copy, Link };
[[nodiscard]] Result<PaperStorage> get_paper_storage(sql::Connection& conn);
// Switches that default to on: "memory_enabled", "courses_space", "import_citation_files",
// "watch_auto_add".
[[nodiscard]] Result<bool> get_memory_enabled(sql::Connection& conn);
[[nodiscard]] Result<bool> get_courses_space(sql::Connection& conn);
[[nodiscard]] Result<bool> get_import_citation_files(sql::Connection& conn);
[[nodiscard]] Result<bool> get_watch_auto_add(sql::Connection& conn);
// "developer_tools": none while the user has not been asked.
[[nodiscard]] Result<std::optional<bool>> get_developer_tools(sql::Connection& conn);
// "bibliographies_migrated": true only when the stored value is JSON true.
[[nodiscard]] Result<bool> get_bibliographies_migrated(sql::Connection& conn);
// "research_keywords": empty when missing.
[[nodiscard]] Result<std::vector<std::string>> get_research_keywords(sql::Connection& conn);
// "degree_last_update": a YYYY-MM-DD calendar day, or none (also for any other text).
[[nodiscard]] Result<std::optional<std::string>> get_degree_last_update(sql::Connection& conn);
// "references.parsed_version": 0 when missing.
[[nodiscard]] Result<std::int64_t> get_references_parsed_version(sql::Connection& conn);
// "device_id": this installation's id (a UUID as a JSON string), made on first use.
[[nodiscard]] Result<std::string> get_device_id(sql::Connection& conn);

}  // namespace quilo::core
