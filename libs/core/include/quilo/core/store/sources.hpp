#pragma once
// The rows of `sources`: the record the store returns, the writers that add a file source
// and fill in its columns, where its file lives, and the trash.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

struct Author {
  std::string given;
  std::string family;
  friend bool operator==(const Author&, const Author&) = default;
};

// One library source as the store returns it (trashed rows included).
struct Source {
  std::string id;
  std::string kind;
  std::string title;
  std::optional<std::string> file_path;
  std::optional<std::string> url;
  std::optional<std::string> site_name;
  std::optional<std::int64_t> duration_seconds;
  std::string added_at;
  std::int64_t total_active_seconds = 0;  // the reading total
  std::string text_status;
  std::string index_status;
  std::optional<std::string> error;
  std::optional<std::int64_t> year;
  std::optional<std::string> read_override;
  std::string authors_json;
  std::optional<std::string> venue;
  std::optional<std::string> section;
  std::optional<std::string> language;
  std::optional<std::string> link_path;
  std::vector<std::string> folder_ids;  // live folders only
  std::vector<std::string> tag_ids;
};

// Borrowed from the caller for the insert.
struct NewFileSource {
  std::string_view id;
  std::string_view kind;
  std::string_view title;
  std::string_view file_path;
  std::string_view file_hash;
  std::string_view origin;
};

// A file left where the user keeps it.
struct FileLink {
  std::filesystem::path path;  // absolute
  std::uint64_t size = 0;
};

// Absent fields leave their column as it is; nothing can be cleared to NULL here.
struct SourceFieldUpdate {
  std::optional<std::string> title;
  std::optional<std::string> authors_json;  // already in the stored format
  std::optional<std::int64_t> year;
  std::optional<std::string> venue;
  std::optional<std::string> doi;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> abstract;
  std::optional<std::int64_t> page_count;
  std::optional<std::string> site_name;
  std::optional<std::int64_t> duration_seconds;
  std::optional<std::string> file_path;
  std::optional<std::string> text_status;
  std::optional<std::string> metadata_status;
  std::optional<std::string> fetched_at;
};

// A source's bibliographic details; also the agent undo's snapshot.
struct Metadata {
  std::string title;
  std::vector<Author> authors;
  std::optional<std::int64_t> year;
  std::optional<std::string> venue;
  std::optional<std::string> doi;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> abstract;
  std::string metadata_status;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

struct ImportedMetadata {
  std::string title;
  std::vector<Author> authors;
  std::optional<std::int64_t> year;
  std::optional<std::string> venue;
  std::optional<std::string> doi;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> abstract;
  std::optional<std::string> url;
};

enum class IndexStatus : std::uint8_t { Pending, Ready, Failed };
std::string_view index_status_text(IndexStatus status) noexcept;

enum class ReadOverride : std::uint8_t { Unread, Read };

// Where the reader left a source.
struct Position {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> ms;
  std::optional<std::string> anchor;
};

// ---- authors_json ----

// The stored form: a compact JSON array of {"given","family"} objects, in author order.
std::string authors_to_json(const std::vector<Author>& authors);
// Text that is not such an array reads as an empty list; a missing key reads as "".
std::vector<Author> authors_from_json(std::string_view text);

// Every operation below comes in two forms. The first takes the connection (reads) or the
// transaction (writes) it runs on, so a caller can put several in one transaction; the
// second takes the Db and runs alone: a write in a transaction of its own under the
// writer lock, a read on the reader pool (Db::write, Db::read).

// ---- row record and lookups ----

// `column` is one of "s.id", "s.url_key", "s.file_hash"; any other text is refused.
[[nodiscard]] Result<std::optional<Source>> find_source_by(Conn& conn, std::string_view column,
                                                           std::string_view value);
[[nodiscard]] Result<std::optional<Source>> find_source_by(const Db& db, std::string_view column,
                                                           std::string_view value);
[[nodiscard]] Result<Source> source_by_id(Conn& conn, std::string_view id);
[[nodiscard]] Result<Source> source_by_id(const Db& db, std::string_view id);
// The sources matching `condition`, newest id first, with their memberships. The condition is
// SQL over `sources s` and the `source_reading` row `r`; it must be a constant of the calling
// code, never text from outside.
[[nodiscard]] Result<std::vector<Source>> list_sources_where(Conn& conn, std::string_view condition);
[[nodiscard]] Result<std::vector<Source>> list_sources_where(const Db& db, std::string_view condition);
// Every source that is not in the trash and is neither a draft nor a code folder.
[[nodiscard]] Result<std::vector<Source>> list_library_sources(Conn& conn);
[[nodiscard]] Result<std::vector<Source>> list_library_sources(const Db& db);

// ---- writers ----

[[nodiscard]] Result<void> insert_file_source(Tx& tx, const NewFileSource& source,
                                              const std::optional<FileLink>& link = std::nullopt);
[[nodiscard]] Result<void> insert_file_source(const Db& db, const NewFileSource& source,
                                              const std::optional<FileLink>& link = std::nullopt);
// A change of title or DOI links the reference lists that cite the source, in the same
// transaction: the change and the linking are kept together or not at all.
[[nodiscard]] Result<void> update_source_fields(Tx& tx, std::string_view id, const SourceFieldUpdate& update);
[[nodiscard]] Result<void> update_source_fields(const Db& db, std::string_view id,
                                                const SourceFieldUpdate& update);
[[nodiscard]] Result<void> set_index_status(Tx& tx, std::string_view id, IndexStatus status,
                                            std::optional<std::string_view> error = std::nullopt);
[[nodiscard]] Result<void> set_index_status(const Db& db, std::string_view id, IndexStatus status,
                                            std::optional<std::string_view> error = std::nullopt);
[[nodiscard]] Result<void> set_source_language(Tx& tx, std::string_view id,
                                               std::optional<std::string_view> language);
[[nodiscard]] Result<void> set_source_language(const Db& db, std::string_view id,
                                               std::optional<std::string_view> language);
[[nodiscard]] Result<void> set_source_section(Tx& tx, std::string_view id, std::string_view section);
[[nodiscard]] Result<void> set_source_section(const Db& db, std::string_view id, std::string_view section);
[[nodiscard]] Result<void> set_source_kind(Tx& tx, std::string_view id, std::string_view kind);
[[nodiscard]] Result<void> set_source_kind(const Db& db, std::string_view id, std::string_view kind);
// The title, the relinking and the read-back run in one transaction.
[[nodiscard]] Result<Source> set_source_title(Tx& tx, std::string_view id, std::string_view title);
[[nodiscard]] Result<Source> set_source_title(const Db& db, std::string_view id, std::string_view title);
[[nodiscard]] Result<Metadata> get_source_metadata(Conn& conn, std::string_view id);
[[nodiscard]] Result<Metadata> get_source_metadata(const Db& db, std::string_view id);
// The details and the relinking are kept together or not at all.
[[nodiscard]] Result<void> set_source_metadata(Tx& tx, std::string_view id, const Metadata& metadata);
[[nodiscard]] Result<void> set_source_metadata(const Db& db, std::string_view id, const Metadata& metadata);
[[nodiscard]] Result<void> apply_imported_metadata(Tx& tx, std::string_view id,
                                                   const ImportedMetadata& metadata);
[[nodiscard]] Result<void> apply_imported_metadata(const Db& db, std::string_view id,
                                                   const ImportedMetadata& metadata);
[[nodiscard]] Result<std::optional<std::string>> find_source_by_doi(Conn& conn, std::string_view doi);
[[nodiscard]] Result<std::optional<std::string>> find_source_by_doi(const Db& db, std::string_view doi);
// All rows or none: the first missing id fails the call and nothing changes.
[[nodiscard]] Result<void> update_read_override(Tx& tx, const std::vector<std::string>& ids,
                                                std::optional<ReadOverride> value);
[[nodiscard]] Result<void> update_read_override(const Db& db, const std::vector<std::string>& ids,
                                                std::optional<ReadOverride> value);
[[nodiscard]] Result<void> save_source_position(Tx& tx, std::string_view id, const Position& position);
[[nodiscard]] Result<void> save_source_position(const Db& db, std::string_view id, const Position& position);

// ---- storage and trash ----

struct CopiedSourceFile {
  std::string id;
  std::string file_path;
  std::string file_hash;
};

struct LinkedSourceFile {
  std::string id;
  std::string kind;
  std::string file_path;
  std::filesystem::path link_path;
  std::optional<std::uint64_t> link_size;
  std::optional<std::string> file_hash;
};

// The file to open: the link when there is one, else the copy under the data folder (the
// folder of the connection's database file; an absolute file_path, as code folders
// store, is returned as it is), else none. A relative file_path that would leave the
// data folder is refused.
[[nodiscard]] Result<std::optional<std::filesystem::path>> source_file_path(Conn& conn, std::string_view id);
[[nodiscard]] Result<std::optional<std::filesystem::path>> source_file_path(const Db& db,
                                                                            std::string_view id);
[[nodiscard]] Result<void> set_storage_mode(Tx& tx, std::string_view id, const std::optional<FileLink>& link);
[[nodiscard]] Result<void> set_storage_mode(const Db& db, std::string_view id,
                                            const std::optional<FileLink>& link);
[[nodiscard]] Result<void> set_source_file_hash(Tx& tx, std::string_view id, std::string_view hash);
[[nodiscard]] Result<void> set_source_file_hash(const Db& db, std::string_view id, std::string_view hash);
// Writes the hash only where none is recorded yet; the first one wins.
[[nodiscard]] Result<void> set_source_pdf_hash(Tx& tx, std::string_view id, std::string_view hash);
[[nodiscard]] Result<void> set_source_pdf_hash(const Db& db, std::string_view id, std::string_view hash);
// The two lists run on the reader pool even while the writer lock is poisoned.
[[nodiscard]] Result<std::vector<CopiedSourceFile>> list_copied_sources(Conn& conn);
[[nodiscard]] Result<std::vector<CopiedSourceFile>> list_copied_sources(const Db& db);
[[nodiscard]] Result<std::vector<LinkedSourceFile>> list_linked_sources(Conn& conn);
[[nodiscard]] Result<std::vector<LinkedSourceFile>> list_linked_sources(const Db& db);
[[nodiscard]] Result<void> soft_delete_source(Tx& tx, std::string_view id);
[[nodiscard]] Result<void> soft_delete_source(const Db& db, std::string_view id);
// True when the source was in the trash and is live again.
[[nodiscard]] Result<bool> restore_source(Tx& tx, std::string_view id);
[[nodiscard]] Result<bool> restore_source(const Db& db, std::string_view id);

}  // namespace quilo::core
