#pragma once
// The user's Markdown notes: the rows of `notes`, the records the rest of the application
// sees them through, titles and wiki links, the trash, and conflict copies.
//
// A note is in the trash when its folder is ".trash" or lies below it; every list of live
// notes appends kLiveNoteCondition. Links, backlinks and tags are never stored: they are
// read from the bodies each time. Time stamps are UTC with six fractional digits and "Z",
// so their text order is their time order.
//
// Every operation comes in two forms, as in the record store: the first takes the
// connection (reads) or the transaction (writes) it runs on, the second takes the Db and
// runs alone (Db::read, or one transaction of its own under the writer lock).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/sqlite.hpp"

namespace quilo::core {

// Appended after "AND" to keep the notes outside the trash.
inline constexpr std::string_view kLiveNoteCondition =
    "(folder != '.trash' AND substr(folder, 1, 7) != '.trash/')";
// The columns of a whole note, in the order read_note_row reads them.
inline constexpr std::string_view kNoteColumns =
    "id, title, body, folder, source_id, pinned, created_at, updated_at";
// The columns of a summary select, in the order read_note_summary_row reads them.
inline constexpr std::string_view kNoteSummaryColumns =
    "id, title, body, folder, source_id, pinned, updated_at";

inline constexpr std::string_view kUntitledNote = "Untitled";
// Characters (code points) a title may have.
inline constexpr std::size_t kMaxNoteTitleChars = 200;
// Bytes a body may have.
inline constexpr std::size_t kMaxNoteBodyBytes = 1'000'000;

struct Note {
  std::string id;
  std::string title;
  std::string body;
  std::string folder;  // "" at the top level; names joined by "/"
  std::optional<std::string> source_id;
  bool pinned = false;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const Note&, const Note&) = default;
};
QUILO_JSON_RECORD(Note, id, title, body, folder, source_id, pinned, created_at, updated_at)

// A note in a list: its preview in place of the body.
struct NoteSummary {
  std::string id;
  std::string title;
  std::string preview;
  std::string folder;
  std::optional<std::string> source_id;
  bool pinned = false;
  std::string updated_at;
  friend bool operator==(const NoteSummary&, const NoteSummary&) = default;
};
QUILO_JSON_RECORD(NoteSummary, id, title, preview, folder, source_id, pinned, updated_at)

// The fields a create or an edit gives; absent ones are not given.
struct NoteEdit {
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::string> folder;
  // Absent: left as it is; a present none: no source (cleared); a text: that source.
  std::optional<std::optional<std::string>> source_id;
  std::optional<bool> pinned;
};

// Reads the keys "title", "body", "folder", "source_id" and "pinned" of an object; null
// counts as absent except for "source_id", where it clears. Other keys are ignored. Fails
// with the reader's sentence when the value is not an object or a key has another type.
[[nodiscard]] std::expected<NoteEdit, std::string> note_edit_from_json(const JsonValue& value);

// ---- text rules ----

// True for ".trash" and the folders below it.
bool is_trash_folder(std::string_view folder) noexcept;
// The folder path cleaned: split at "/", each name trimmed of white space, of its leading
// dots and trimmed again, empty names dropped, the rest joined by "/" ("" for the top).
std::string split_folder_path(std::string_view folder);
// White-space runs become one space and the ends are trimmed; Invalid "a note needs a
// title" when nothing is left, "a note's title is at most 200 characters" when too long.
[[nodiscard]] Result<std::string> clean_note_title(std::string_view title);
// The targets of the body's wiki links ("[[target]]", "[[target|alias]]",
// "[[target#heading]]"), trimmed, each once ignoring the case of ASCII letters, in the
// order first met; links spanning a line feed and empty targets are skipped.
std::vector<std::string> extract_note_links(std::string_view body);

// ---- rows ----

// A row selected with kNoteColumns.
[[nodiscard]] Result<Note> read_note_row(const sql::Statement& row);
// Steps a summary select (kNoteSummaryColumns) once: none at the end, else the summary
// with an empty preview and the body beside it.
[[nodiscard]] Result<std::optional<std::pair<NoteSummary, std::string>>> read_note_summary_row(
    sql::Statement& stmt);

// ---- reads ----

// Any note, trashed ones too; NotFound "note {id}".
[[nodiscard]] Result<Note> get_note(Conn& conn, std::string_view id);
[[nodiscard]] Result<Note> get_note(const Db& db, std::string_view id);
// The most recently updated live note whose title equals the trimmed text when the case
// of ASCII letters is ignored.
[[nodiscard]] Result<std::optional<Note>> find_note_by_title(Conn& conn, std::string_view title);
[[nodiscard]] Result<std::optional<Note>> find_note_by_title(const Db& db, std::string_view title);
// A fingerprint of the whole table (trashed notes too): the row count, ":" and the 64-bit
// FNV-1a hash of every id and updated_at in id order, as 16 hexadecimal digits.
[[nodiscard]] Result<std::string> list_note_stamps(Conn& conn);
[[nodiscard]] Result<std::string> list_note_stamps(const Db& db);
// The folders of the live notes with all their ancestors, in byte order.
[[nodiscard]] Result<std::vector<std::string>> list_note_folders(Conn& conn);
[[nodiscard]] Result<std::vector<std::string>> list_note_folders(const Db& db);
// The live notes, pinned first, then the most recently updated, then by id. A search
// keeps the notes whose title or body holds the trimmed text (LIKE, wildcards taken
// literally); a folder keeps that folder and the folders below it ("" keeps every note).
[[nodiscard]] Result<std::vector<NoteSummary>> query_notes(Conn& conn, std::optional<std::string_view> search,
                                                           std::optional<std::string_view> folder);
[[nodiscard]] Result<std::vector<NoteSummary>> query_notes(const Db& db,
                                                           std::optional<std::string_view> search,
                                                           std::optional<std::string_view> folder);
// The live notes other than the note itself that link to its title (ignoring the case of
// ASCII letters), newest update first, each previewed from its whole body. A trashed note
// is a valid target; NotFound "note {id}" for an unknown id.
[[nodiscard]] Result<std::vector<NoteSummary>> find_note_backlinks(Conn& conn, std::string_view id);
[[nodiscard]] Result<std::vector<NoteSummary>> find_note_backlinks(const Db& db, std::string_view id);

// ---- writes ----

// Inserts a new note with a fresh id; the title and body are stored as given, the folder
// cleaned by split_folder_path, source and pin from the edit. Answers the row read back.
[[nodiscard]] Result<Note> insert_note(Tx& tx, std::string_view title, std::string_view body,
                                       const NoteEdit& edit);
[[nodiscard]] Result<Note> insert_note(const Db& db, std::string_view title, std::string_view body,
                                       const NoteEdit& edit);
// Deletes for good (trashed or live) and answers the note as it was.
[[nodiscard]] Result<Note> delete_note(Tx& tx, std::string_view id);
[[nodiscard]] Result<Note> delete_note(const Db& db, std::string_view id);
// Sets folder and title exactly as given, and updated_at; NotFound "note {id}".
[[nodiscard]] Result<void> move_note(Tx& tx, std::string_view id, std::string_view folder,
                                     std::string_view title);
[[nodiscard]] Result<void> move_note(const Db& db, std::string_view id, std::string_view folder,
                                     std::string_view title);
// Writes the body only while the row still holds `expected_body` and
// `expected_updated_at`; answers the rows changed (0 when the note changed or went away).
[[nodiscard]] Result<std::int64_t> save_note_body_if_unchanged(Tx& tx, std::string_view id,
                                                               std::string_view body,
                                                               std::string_view expected_body,
                                                               std::string_view expected_updated_at);
[[nodiscard]] Result<std::int64_t> save_note_body_if_unchanged(const Db& db, std::string_view id,
                                                               std::string_view body,
                                                               std::string_view expected_body,
                                                               std::string_view expected_updated_at);
// A new note: the cleaned title ("Untitled" when none), numbered (" 2", " 3"...) until no
// live note has it; Invalid "this note is too long to save" for a body over the limit.
[[nodiscard]] Result<Note> create_note_row(Tx& tx, const NoteEdit& edit);
[[nodiscard]] Result<Note> create_note_row(const Db& db, const NoteEdit& edit);
// Applies the given fields and always sets updated_at; a changed title rewrites the links
// to the old title in every other note (trashed ones too) with the same time stamp. All
// of it is kept together or not at all.
[[nodiscard]] Result<Note> update_note(Tx& tx, std::string_view id, const NoteEdit& edit);
[[nodiscard]] Result<Note> update_note(const Db& db, std::string_view id, const NoteEdit& edit);
// Moves a trashed note back where it came from under a title no live note has; a live
// note comes back unchanged.
[[nodiscard]] Result<Note> restore_note(Tx& tx, std::string_view id);
[[nodiscard]] Result<Note> restore_note(const Db& db, std::string_view id);
// Moves a live note into the trash (".trash" or ".trash/" and its folder), keeping its
// title; a trashed note comes back unchanged.
[[nodiscard]] Result<Note> trash_note(Tx& tx, std::string_view id);
[[nodiscard]] Result<Note> trash_note(const Db& db, std::string_view id);
// Keeps the other side of a conflicting change as a new note beside `note`: titled
// "{title} (conflict {YYYY-MM-DD})", in its folder, about its source, holding `text`.
[[nodiscard]] Result<Note> insert_conflict_copy(Tx& tx, const Note& note, std::string_view text);
[[nodiscard]] Result<Note> insert_conflict_copy(const Db& db, const Note& note, std::string_view text);

}  // namespace quilo::core
