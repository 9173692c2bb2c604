#pragma once
// Adding documents and links to the library as sources, removing a source for good with its
// files, and finding a finished upload. Everything here is synchronous and blocks on files and
// the database: run it on the blocking pool. The caller starts the new source's intake job.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::ingest {

// What an addition gave: the source as stored, and whether it was there already (nothing was
// stored, and no job is to be started).
struct AddedSource {
  core::Source source;
  bool already_present = false;
};

struct FileKind {
  std::string kind;  // "pdf", "slides", "docx" or "text"
  std::string ext;   // the stored file's extension, without the dot
  friend bool operator==(const FileKind&, const FileKind&) = default;
};

struct SourcePaths {
  std::string id;                // the new source's id
  std::filesystem::path folder;  // library folder / "sources" / id
  std::string stored_name;
};

// How many leading bytes decide a file's kind.
inline constexpr std::size_t kKindProbeBytes = 256 * 1024;

// The kind of a document from its name and its first bytes (the content wins over the name:
// a PDF called "x.docx" is a PDF). Invalid, with a sentence naming the file, when the library
// cannot take it.
[[nodiscard]] core::Result<FileKind> source_kind_for_file(std::string_view name, std::string_view head);

// The last component of `name`, safe as a file name on every system, ending in "." + `ext`.
std::string safe_file_name(std::string_view name, std::string_view ext);

// A new source id and where its file will be stored; nothing is created.
SourcePaths new_source_file_path(const std::filesystem::path& library, std::string_view name,
                                 std::string_view ext);

// The source holding these bytes, brought back from the trash when it lay there (then it
// counts as a new addition); none when no source holds them.
[[nodiscard]] core::Result<std::optional<AddedSource>> find_or_restore_by_hash(const core::Db& db,
                                                                               std::string_view hash);

// Inserts the row of a file already stored at `paths`; a failed insert removes the folder, and
// a clash with an identical file added meanwhile answers that source as already present.
[[nodiscard]] core::Result<AddedSource> insert_added_file(const core::Db& db, std::string_view name,
                                                          std::string_view kind, const SourcePaths& paths,
                                                          std::string_view hash);

// Adds a document file, copying it into the library.
[[nodiscard]] core::Result<AddedSource> add_file_source(const core::Db& db,
                                                        const std::filesystem::path& path);
// Adds a document held in memory.
[[nodiscard]] core::Result<AddedSource> add_imported_file_source(const core::Db& db, std::string_view name,
                                                                 std::string_view bytes);

// Adds a pasted link; `origin` is stored as given ("link", "agent"...).
[[nodiscard]] core::Result<AddedSource> add_link_source(const core::Db& db, std::string_view text,
                                                        std::string_view origin);

// Removes a trashed source for good with its rows, then its copied file's folder and derived
// files. NotFound "removed source {id}" when it is not in the trash or is a draft or code
// folder. The source's intake job is the caller's to cancel first.
[[nodiscard]] core::Result<void> purge_source(const core::Db& db, std::string_view id);

// "sources/{id}" for a stored "sources/{id}/{name}": the parent, only when it is a relative
// path of plain names whose last one is the id.
[[nodiscard]] std::optional<std::string> stored_file_folder(std::string_view file_path, std::string_view id);

// Removes "cover.jpg" and "previews" from the source's folder, and the folder once empty.
// Never fails.
void remove_source_previews(const std::filesystem::path& library, std::string_view id);

// The uploaded file in uploads/{id}: Invalid "no such upload" for an id that is not 36
// hexadecimal digits and hyphens, NotFound "upload {id}" when there is no such file.
[[nodiscard]] core::Result<std::filesystem::path> find_upload_file(const std::filesystem::path& uploads,
                                                                   std::string_view upload_id);

}  // namespace quilo::ingest
