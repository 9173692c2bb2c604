#pragma once
// Folders (a tree with soft delete), tags, the memberships that file and tag sources, and
// the resolution of a chat or tool scope to source ids.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

inline constexpr std::size_t kMaxNameChars = 120;

struct Folder {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::int64_t position = 0;
  std::int64_t source_count = 0;  // live sources filed directly here
  friend bool operator==(const Folder&, const Folder&) = default;
};

struct Tag {
  std::string id;
  std::string name;
  std::optional<std::string> color;  // "#rrggbb", lower case
  std::int64_t source_count = 0;     // live sources carrying it
  friend bool operator==(const Tag&, const Tag&) = default;
};

// White-space runs become one space and the ends are trimmed; `kind` ("folder" or
// "tag") names the thing in the error texts.
[[nodiscard]] Result<std::string> clean_name(std::string_view name, std::string_view kind);

// Every operation on the database comes in two forms: one that takes the connection
// (reads) or the transaction (writes) it runs on, so that several compose into one
// transaction, and one that takes the Db and runs alone (Db::read, Db::write). Writers
// that change several rows, or check before they write, are all or nothing; names and
// colours are checked before the lock is taken.

// ---- folders ----

// The folder's parent, or NotFound "folder {}" when no live folder has the id.
[[nodiscard]] Result<std::optional<std::string>> live_folder_parent(Conn& conn, std::string_view id);
// Conflict when a live sibling under `parent_id` already has the name (ASCII case folded).
[[nodiscard]] Result<void> folder_name_taken(Conn& conn, std::string_view name,
                                             std::optional<std::string_view> parent_id,
                                             std::optional<std::string_view> leave_out);
[[nodiscard]] Result<Folder> insert_folder(Tx& tx, std::string_view name,
                                           std::optional<std::string_view> parent_id);
[[nodiscard]] Result<Folder> insert_folder(const Db& db, std::string_view name,
                                           std::optional<std::string_view> parent_id);
[[nodiscard]] Result<std::vector<Folder>> query_folders(Conn& conn);
[[nodiscard]] Result<std::vector<Folder>> query_folders(const Db& db);
[[nodiscard]] Result<Folder> load_folder_by_id(Conn& conn, std::string_view id);
[[nodiscard]] Result<Folder> load_folder_by_id(const Db& db, std::string_view id);
[[nodiscard]] Result<Folder> update_folder_name(Tx& tx, std::string_view id, std::string_view name);
[[nodiscard]] Result<Folder> update_folder_name(const Db& db, std::string_view id, std::string_view name);
[[nodiscard]] Result<Folder> reparent_folder(Tx& tx, std::string_view id,
                                             std::optional<std::string_view> new_parent_id,
                                             std::int64_t position);
[[nodiscard]] Result<Folder> reparent_folder(const Db& db, std::string_view id,
                                             std::optional<std::string_view> new_parent_id,
                                             std::int64_t position);
// Trashes the folder and its live subtree; answers how many folders were marked.
[[nodiscard]] Result<std::uint64_t> soft_delete_folder(Tx& tx, std::string_view id);
[[nodiscard]] Result<std::uint64_t> soft_delete_folder(const Db& db, std::string_view id);
[[nodiscard]] Result<std::vector<std::string>> folder_subtree_ids(Conn& conn, std::string_view id);
[[nodiscard]] Result<std::vector<std::string>> folder_subtree_ids(const Db& db, std::string_view id);
[[nodiscard]] Result<std::vector<std::string>> folder_source_ids(Conn& conn, std::string_view id);
[[nodiscard]] Result<std::vector<std::string>> folder_source_ids(const Db& db, std::string_view id);
// The "bibliographies_folder" setting while that folder is live, else none.
[[nodiscard]] Result<std::optional<std::string>> live_bibliographies_folder(Conn& conn);
[[nodiscard]] Result<std::optional<std::string>> get_bibliographies_folder(const Db& db);

// ---- tags and filing ----

[[nodiscard]] Result<std::optional<std::string>> normalize_tag_color(std::optional<std::string_view> color);
[[nodiscard]] Result<void> tag_name_taken(Conn& conn, std::string_view name,
                                          std::optional<std::string_view> leave_out);
[[nodiscard]] Result<Tag> insert_tag(Tx& tx, std::string_view name, std::optional<std::string_view> color);
[[nodiscard]] Result<Tag> insert_tag(const Db& db, std::string_view name,
                                     std::optional<std::string_view> color);
[[nodiscard]] Result<std::vector<Tag>> query_tags(Conn& conn);
[[nodiscard]] Result<std::vector<Tag>> query_tags(const Db& db);
[[nodiscard]] Result<Tag> load_tag_by_id(Conn& conn, std::string_view id);
[[nodiscard]] Result<Tag> load_tag_by_id(const Db& db, std::string_view id);
// A new name for the tag: the name is cleaned and checked against the other tags before the
// tag's existence, so a taken name is reported even for an id that names no tag.
[[nodiscard]] Result<Tag> rename_tag(Tx& tx, std::string_view id, std::string_view name);
[[nodiscard]] Result<Tag> rename_tag(const Db& db, std::string_view id, std::string_view name);
// Sets or (none, empty or blank) clears the colour.
[[nodiscard]] Result<Tag> set_tag_color(Tx& tx, std::string_view id, std::optional<std::string_view> color);
[[nodiscard]] Result<Tag> set_tag_color(const Db& db, std::string_view id,
                                        std::optional<std::string_view> color);
[[nodiscard]] Result<void> delete_tag_row(Tx& tx, std::string_view id);
[[nodiscard]] Result<void> delete_tag_row(const Db& db, std::string_view id);

enum class Membership : std::uint8_t { SourceTags, SourceFolders };
// Adds the pair unless it is there; NotFound "source {}" when the source is missing.
[[nodiscard]] Result<void> insert_membership(Tx& tx, Membership table, std::string_view source_id,
                                             std::string_view other_id);
[[nodiscard]] Result<void> add_tag_to_sources(Tx& tx, std::string_view tag_id,
                                              const std::vector<std::string>& source_ids);
[[nodiscard]] Result<void> add_tag_to_sources(const Db& db, std::string_view tag_id,
                                              const std::vector<std::string>& source_ids);
[[nodiscard]] Result<void> remove_tag_from_sources(Tx& tx, std::string_view tag_id,
                                                   const std::vector<std::string>& source_ids);
[[nodiscard]] Result<void> remove_tag_from_sources(const Db& db, std::string_view tag_id,
                                                   const std::vector<std::string>& source_ids);
// With `keep_others` off each source ends in this folder only.
[[nodiscard]] Result<void> file_sources_in_folder(Tx& tx, std::string_view folder_id,
                                                  const std::vector<std::string>& source_ids,
                                                  bool keep_others);
[[nodiscard]] Result<void> file_sources_in_folder(const Db& db, std::string_view folder_id,
                                                  const std::vector<std::string>& source_ids,
                                                  bool keep_others);
[[nodiscard]] Result<void> unfile_sources_from_folder(Tx& tx, std::string_view folder_id,
                                                      const std::vector<std::string>& source_ids);
[[nodiscard]] Result<void> unfile_sources_from_folder(const Db& db, std::string_view folder_id,
                                                      const std::vector<std::string>& source_ids);

// ---- scopes ----

namespace scope {
struct Library {};
struct MyWriting {};
struct MyCode {};
struct Sources {
  std::vector<std::string> ids;
};
struct Source {
  std::string id;
};
struct Folder {
  std::string id;
};
struct Tag {
  std::string id;
};
struct Anything {};
}  // namespace scope

using Scope = std::variant<scope::Library, scope::MyWriting, scope::MyCode, scope::Sources, scope::Source,
                           scope::Folder, scope::Tag, scope::Anything>;

// The JSON form {"kind":"library"}, {"kind":"sources","ids":[...]}, {"kind":"folder","id":"..."}...
std::string scope_to_json(const Scope& scope);
// Invalid "scope {}" (the parser's complaint) when the text is no scope.
[[nodiscard]] Result<Scope> scope_from_json(std::string_view text);

// The live source ids the scope covers; ids that match nothing are dropped silently.
// The Db form reads the whole-library and listed-source scopes on the reader pool even
// while the writer lock is poisoned.
[[nodiscard]] Result<std::unordered_set<std::string>> scope_source_ids(Conn& conn, const Scope& scope);
[[nodiscard]] Result<std::unordered_set<std::string>> scope_source_ids(const Db& db, const Scope& scope);

}  // namespace quilo::core
