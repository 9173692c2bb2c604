// Note rows, titles, wiki links, the trash and conflict copies.

#include "quilo/core/notes/notes.hpp"

#include <fmt/format.h>

#include <set>

#include "quilo/base/error.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/time.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/core/notes/preview.hpp"

namespace quilo::core {

namespace {

constexpr std::string_view kTrash = ".trash";
constexpr std::string_view kTrashPrefix = ".trash/";

CoreError note_not_found(std::string_view id) { return CoreError::not_found(fmt::format("note {}", id)); }

CoreError body_too_long() { return CoreError::invalid("this note is too long to save"); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Every occurrence of `from` replaced by `to`, left to right without overlaps.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// LIKE pattern that matches the text anywhere, its wildcards and the escape taken literally.
std::string like_anywhere(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

[[nodiscard]] Result<std::optional<Note>> first_note(Conn& conn, std::string_view sql, std::string_view arg) {
  auto stmt = QUILO_TRY(conn.prepare_cached(sql));
  QUILO_TRY_VOID(stmt->bind_all(arg));
  if (!QUILO_TRY(stmt->step())) return std::optional<Note>{};
  return std::optional<Note>{QUILO_TRY(read_note_row(*stmt))};
}

// The first candidate title no live note has: the title itself, then "{title} 2", "{title} 3"...
[[nodiscard]] Result<std::string> free_title(Conn& conn, std::string_view title) {
  std::string candidate(title);
  for (std::uint64_t n = 2; QUILO_TRY(find_note_by_title(conn, candidate)).has_value(); ++n)
    candidate = fmt::format("{} {}", title, n);
  return candidate;
}

// One column of an edit: "UPDATE notes SET {column} = ?2 WHERE id = ?1 AND {column} IS NOT ?2".
template <class T>
[[nodiscard]] Result<void> set_column(Tx& tx, std::string_view column, std::string_view id, const T& value) {
  QUILO_TRY_VOID(tx->execute(fmt::format("UPDATE notes SET {0} = ?2 WHERE id = ?1 AND {0} IS NOT ?2", column),
                             id, value));
  return {};
}

// Rewrites [[old]], [[old|...]] and [[old#...]] into the new title in every other note.
[[nodiscard]] Result<void> rewrite_links(Tx& tx, std::string_view id, std::string_view old_title,
                                         std::string_view new_title, std::string_view stamp) {
  std::string needle = fmt::format("[[{}", old_title);
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto stmt =
        QUILO_TRY(tx->prepare_cached("SELECT id, body FROM notes WHERE id != ?1 AND instr(body, ?2) > 0"));
    QUILO_TRY_VOID(stmt->bind_all(id, needle));
    while (QUILO_TRY(stmt->step()))
      rows.emplace_back(QUILO_TRY(stmt->get<std::string>(0)), QUILO_TRY(stmt->get<std::string>(1)));
  }
  std::string to = fmt::format("[[{}", new_title);
  for (auto& [other, body] : rows) {
    std::string changed = replace_all(body, needle + "]]", to + "]]");
    changed = replace_all(changed, needle + "|", to + "|");
    changed = replace_all(changed, needle + "#", to + "#");
    if (changed == body) continue;
    QUILO_TRY_VOID(
        tx->execute("UPDATE notes SET body = ?2, updated_at = ?3 WHERE id = ?1", other, changed, stamp));
  }
  return {};
}

// The summaries of a prepared summary select, each previewed from its whole body.
[[nodiscard]] Result<std::vector<std::pair<NoteSummary, std::string>>> read_summaries(sql::Statement& stmt) {
  std::vector<std::pair<NoteSummary, std::string>> rows;
  while (auto row = QUILO_TRY(read_note_summary_row(stmt))) rows.push_back(std::move(*row));
  return rows;
}

std::vector<NoteSummary> previewed(std::vector<std::pair<NoteSummary, std::string>> rows) {
  std::vector<NoteSummary> out;
  out.reserve(rows.size());
  for (auto& [summary, body] : rows) {
    summary.preview = note_preview(body);
    out.push_back(std::move(summary));
  }
  return out;
}

struct BacklinkRows {
  std::string title;
  std::vector<std::pair<NoteSummary, std::string>> rows;
};

[[nodiscard]] Result<BacklinkRows> read_backlink_candidates(Conn& conn, std::string_view id) {
  Note target = QUILO_TRY(get_note(conn, id));
  // The engine's lower() folds ASCII letters only; the needle is folded the same way.
  auto stmt = QUILO_TRY(conn.prepare_cached(
      fmt::format("SELECT {} FROM notes WHERE id != ?1 AND instr(lower(body), ?2) > 0 AND {}\n"
                  "ORDER BY updated_at DESC",
                  kNoteSummaryColumns, kLiveNoteCondition)));
  QUILO_TRY_VOID(stmt->bind_all(target.id, "[[" + ascii_lowered(target.title)));
  return BacklinkRows{std::move(target.title), QUILO_TRY(read_summaries(*stmt))};
}

std::vector<NoteSummary> keep_backlinks(BacklinkRows candidates) {
  std::vector<std::pair<NoteSummary, std::string>> kept;
  for (auto& row : candidates.rows) {
    bool links = false;
    for (const auto& target : extract_note_links(row.second))
      if (equal_ignoring_ascii_case(target, candidates.title)) {
        links = true;
        break;
      }
    if (links) kept.push_back(std::move(row));
  }
  return previewed(std::move(kept));
}

[[nodiscard]] Result<std::vector<std::pair<NoteSummary, std::string>>> read_listed_notes(
    Conn& conn, std::optional<std::string_view> search, std::optional<std::string_view> folder) {
  std::string sql = fmt::format("SELECT {} FROM notes WHERE {}", kNoteSummaryColumns, kLiveNoteCondition);
  if (search) sql += " AND (title LIKE ?1 ESCAPE '\\' OR body LIKE ?1 ESCAPE '\\')";
  // Below the top level ("") lies every folder.
  bool by_folder = folder && !folder->empty();
  if (by_folder) sql += " AND (folder = ?2 OR substr(folder, 1, length(?2) + 1) = ?2 || '/')";
  sql += "\nORDER BY pinned DESC, updated_at DESC, id";
  auto stmt = QUILO_TRY(conn.prepare_cached(sql));
  if (search) QUILO_TRY_VOID(stmt->bind(1, like_anywhere(text::trim_white_space(*search))));
  if (by_folder) QUILO_TRY_VOID(stmt->bind(2, *folder));
  return read_summaries(*stmt);
}

}  // namespace

std::expected<NoteEdit, std::string> note_edit_from_json(const JsonValue& value) {
  if (!value.is_object())
    return std::unexpected(fmt::format("a note edit is an object, not {}", value.type_name()));
  NoteEdit edit;
  auto text_member = [&](const char* key,
                         std::optional<std::string>& out) -> std::expected<void, std::string> {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return {};
    if (!it->is_string())
      return std::unexpected(fmt::format("{} must be a string, not {}", key, it->type_name()));
    out = it->get<std::string>();
    return {};
  };
  if (auto r = text_member("title", edit.title); !r) return std::unexpected(r.error());
  if (auto r = text_member("body", edit.body); !r) return std::unexpected(r.error());
  if (auto r = text_member("folder", edit.folder); !r) return std::unexpected(r.error());
  if (auto it = value.find("source_id"); it != value.end()) {
    if (it->is_null()) {
      edit.source_id.emplace(std::nullopt);
    } else if (it->is_string()) {
      edit.source_id.emplace(it->get<std::string>());
    } else {
      return std::unexpected(fmt::format("source_id must be a string or null, not {}", it->type_name()));
    }
  }
  if (auto it = value.find("pinned"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean())
      return std::unexpected(fmt::format("pinned must be a boolean, not {}", it->type_name()));
    edit.pinned = it->get<bool>();
  }
  return edit;
}

bool is_trash_folder(std::string_view folder) noexcept {
  return folder == kTrash || folder.starts_with(kTrashPrefix);
}

std::string split_folder_path(std::string_view folder) {
  std::string out;
  while (true) {
    std::size_t slash = folder.find('/');
    std::string_view name = text::trim_white_space(folder.substr(0, slash));
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    name = text::trim_white_space(name);
    if (!name.empty()) {
      if (!out.empty()) out += '/';
      out.append(name);
    }
    if (slash == std::string_view::npos) break;
    folder.remove_prefix(slash + 1);
  }
  return out;
}

Result<std::string> clean_note_title(std::string_view title) {
  std::string cleaned = text::collapse_white_space(title);
  if (cleaned.empty()) return std::unexpected(CoreError::invalid("a note needs a title"));
  if (text::count_code_points(cleaned) > kMaxNoteTitleChars)
    return std::unexpected(
        CoreError::invalid(fmt::format("a note's title is at most {} characters", kMaxNoteTitleChars)));
  return cleaned;
}

std::vector<std::string> extract_note_links(std::string_view body) {
  std::vector<std::string> targets;
  std::size_t at = 0;
  while (true) {
    std::size_t open = body.find("[[", at);
    if (open == std::string_view::npos) break;
    std::size_t close = body.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    std::string_view inner = body.substr(open + 2, close - open - 2);
    at = close + 2;
    std::string_view target = text::trim_white_space(inner.substr(0, inner.find_first_of("|#")));
    if (target.empty() || inner.find('\n') != std::string_view::npos) continue;
    bool seen = false;
    for (const auto& t : targets)
      if (equal_ignoring_ascii_case(t, target)) {
        seen = true;
        break;
      }
    if (!seen) targets.emplace_back(target);
  }
  return targets;
}

Result<Note> read_note_row(const sql::Statement& row) {
  Note n;
  n.id = QUILO_TRY(row.get<std::string>(0));
  n.title = QUILO_TRY(row.get<std::string>(1));
  n.body = QUILO_TRY(row.get<std::string>(2));
  n.folder = QUILO_TRY(row.get<std::string>(3));
  n.source_id = QUILO_TRY(row.get<std::optional<std::string>>(4));
  n.pinned = QUILO_TRY(row.get<std::int64_t>(5)) != 0;
  n.created_at = QUILO_TRY(row.get<std::string>(6));
  n.updated_at = QUILO_TRY(row.get<std::string>(7));
  return n;
}

Result<std::optional<std::pair<NoteSummary, std::string>>> read_note_summary_row(sql::Statement& stmt) {
  using Row = std::optional<std::pair<NoteSummary, std::string>>;
  if (!QUILO_TRY(stmt.step())) return Row{};
  NoteSummary s;
  s.id = QUILO_TRY(stmt.get<std::string>(0));
  s.title = QUILO_TRY(stmt.get<std::string>(1));
  std::string body = QUILO_TRY(stmt.get<std::string>(2));
  s.folder = QUILO_TRY(stmt.get<std::string>(3));
  s.source_id = QUILO_TRY(stmt.get<std::optional<std::string>>(4));
  s.pinned = QUILO_TRY(stmt.get<std::int64_t>(5)) != 0;
  s.updated_at = QUILO_TRY(stmt.get<std::string>(6));
  return Row{std::pair{std::move(s), std::move(body)}};
}

// ---- reads ----

Result<Note> get_note(Conn& conn, std::string_view id) {
  auto note =
      QUILO_TRY(first_note(conn, fmt::format("SELECT {} FROM notes WHERE id = ?1", kNoteColumns), id));
  if (!note) return std::unexpected(note_not_found(id));
  return std::move(*note);
}

Result<Note> get_note(const Db& db, std::string_view id) {
  return db.read([&](Conn& c) { return get_note(c, id); });
}

Result<std::optional<Note>> find_note_by_title(Conn& conn, std::string_view title) {
  return first_note(conn,
                    fmt::format("SELECT {} FROM notes WHERE title = ?1 COLLATE NOCASE AND {}\n"
                                "ORDER BY updated_at DESC LIMIT 1",
                                kNoteColumns, kLiveNoteCondition),
                    text::trim_white_space(title));
}

Result<std::optional<Note>> find_note_by_title(const Db& db, std::string_view title) {
  return db.read([&](Conn& c) { return find_note_by_title(c, title); });
}

Result<std::string> list_note_stamps(Conn& conn) {
  constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
  constexpr std::uint64_t kPrime = 0x100000001b3ull;
  std::uint64_t hash = kOffsetBasis;
  auto feed = [&](std::string_view bytes) {
    for (char c : bytes) {
      hash ^= static_cast<unsigned char>(c);
      hash *= kPrime;
    }
    hash *= kPrime;  // the 0 byte after each field: xor with 0 changes nothing
  };
  std::uint64_t rows = 0;
  auto stmt = QUILO_TRY(conn.prepare_cached("SELECT id, updated_at FROM notes ORDER BY id"));
  while (QUILO_TRY(stmt->step())) {
    feed(QUILO_TRY(stmt->get<std::string>(0)));
    feed(QUILO_TRY(stmt->get<std::string>(1)));
    ++rows;
  }
  return fmt::format("{}:{:016x}", rows, hash);
}

Result<std::string> list_note_stamps(const Db& db) {
  return db.read([](Conn& c) { return list_note_stamps(c); });
}

Result<std::vector<std::string>> list_note_folders(Conn& conn) {
  std::set<std::string> folders;
  auto stmt = QUILO_TRY(conn.prepare_cached(
      fmt::format("SELECT DISTINCT folder FROM notes WHERE folder != '' AND {}", kLiveNoteCondition)));
  while (QUILO_TRY(stmt->step())) {
    std::string folder = QUILO_TRY(stmt->get<std::string>(0));
    for (std::size_t slash = folder.find('/'); slash != std::string::npos;
         slash = folder.find('/', slash + 1))
      folders.insert(folder.substr(0, slash));
    folders.insert(std::move(folder));
  }
  return std::vector<std::string>(folders.begin(), folders.end());
}

Result<std::vector<std::string>> list_note_folders(const Db& db) {
  return db.read([](Conn& c) { return list_note_folders(c); });
}

Result<std::vector<NoteSummary>> query_notes(Conn& conn, std::optional<std::string_view> search,
                                             std::optional<std::string_view> folder) {
  return previewed(QUILO_TRY(read_listed_notes(conn, search, folder)));
}

Result<std::vector<NoteSummary>> query_notes(const Db& db, std::optional<std::string_view> search,
                                             std::optional<std::string_view> folder) {
  // Previews are made after the reader went back to the pool.
  return previewed(QUILO_TRY(db.read([&](Conn& c) { return read_listed_notes(c, search, folder); })));
}

Result<std::vector<NoteSummary>> find_note_backlinks(Conn& conn, std::string_view id) {
  return keep_backlinks(QUILO_TRY(read_backlink_candidates(conn, id)));
}

Result<std::vector<NoteSummary>> find_note_backlinks(const Db& db, std::string_view id) {
  return keep_backlinks(QUILO_TRY(db.read([&](Conn& c) { return read_backlink_candidates(c, id); })));
}

// ---- writes ----

Result<Note> insert_note(Tx& tx, std::string_view title, std::string_view body, const NoteEdit& edit) {
  std::string id = base::new_uuid_v7();
  std::string stamp = base::now_rfc3339();
  std::string folder = split_folder_path(edit.folder.value_or(""));
  std::optional<std::string> source;
  if (edit.source_id && *edit.source_id) source = **edit.source_id;
  return tx.atomic([&]() -> Result<Note> {
    QUILO_TRY_VOID(
        tx->execute("INSERT INTO notes (id, title, body, folder, source_id, pinned, created_at, updated_at)\n"
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
                    id, title, body, folder, source, edit.pinned.value_or(false), stamp));
    return get_note(tx, id);
  });
}

Result<Note> insert_note(const Db& db, std::string_view title, std::string_view body, const NoteEdit& edit) {
  return write_alone(db, [&](Tx& tx) { return insert_note(tx, title, body, edit); });
}

Result<Note> delete_note(Tx& tx, std::string_view id) {
  return tx.atomic([&]() -> Result<Note> {
    Note note = QUILO_TRY(get_note(tx, id));
    QUILO_TRY_VOID(tx->execute("DELETE FROM notes WHERE id = ?1", id));
    return note;
  });
}

Result<Note> delete_note(const Db& db, std::string_view id) {
  return write_alone(db, [&](Tx& tx) { return delete_note(tx, id); });
}

Result<void> move_note(Tx& tx, std::string_view id, std::string_view folder, std::string_view title) {
  auto changed =
      QUILO_TRY(tx->execute("UPDATE notes SET folder = ?2, title = ?3, updated_at = ?4 WHERE id = ?1", id,
                            folder, title, base::now_rfc3339()));
  if (changed == 0) return std::unexpected(note_not_found(id));
  return {};
}

Result<void> move_note(const Db& db, std::string_view id, std::string_view folder, std::string_view title) {
  return write_alone(db, [&](Tx& tx) { return move_note(tx, id, folder, title); });
}

Result<std::int64_t> save_note_body_if_unchanged(Tx& tx, std::string_view id, std::string_view body,
                                                 std::string_view expected_body,
                                                 std::string_view expected_updated_at) {
  return tx->execute(
      "UPDATE notes SET body = ?2, updated_at = ?3\n"
      "WHERE id = ?1 AND body = ?4 AND updated_at = ?5",
      id, body, base::now_rfc3339(), expected_body, expected_updated_at);
}

Result<std::int64_t> save_note_body_if_unchanged(const Db& db, std::string_view id, std::string_view body,
                                                 std::string_view expected_body,
                                                 std::string_view expected_updated_at) {
  return write_alone(db, [&](Tx& tx) {
    return save_note_body_if_unchanged(tx, id, body, expected_body, expected_updated_at);
  });
}

Result<Note> create_note_row(Tx& tx, const NoteEdit& edit) {
  std::string title = QUILO_TRY(clean_note_title(edit.title.value_or(std::string(kUntitledNote))));
  std::string_view body = edit.body ? std::string_view(*edit.body) : std::string_view{};
  if (body.size() > kMaxNoteBodyBytes) return std::unexpected(body_too_long());
  return tx.atomic([&]() -> Result<Note> {
    std::string chosen = QUILO_TRY(free_title(tx, title));
    return insert_note(tx, chosen, body, edit);
  });
}

Result<Note> create_note_row(const Db& db, const NoteEdit& edit) {
  return write_alone(db, [&](Tx& tx) { return create_note_row(tx, edit); });
}

Result<Note> update_note(Tx& tx, std::string_view id, const NoteEdit& edit) {
  return tx.atomic([&]() -> Result<Note> {
    Note before = QUILO_TRY(get_note(tx, id));
    std::optional<std::string> title;
    if (edit.title) title = QUILO_TRY(clean_note_title(*edit.title));
    if (edit.body && edit.body->size() > kMaxNoteBodyBytes) return std::unexpected(body_too_long());
    std::optional<std::string> folder;
    if (edit.folder) folder = split_folder_path(*edit.folder);
    std::string stamp = base::now_rfc3339();

    if (title) QUILO_TRY_VOID(set_column(tx, "title", id, *title));
    if (edit.body) QUILO_TRY_VOID(set_column(tx, "body", id, *edit.body));
    if (folder) QUILO_TRY_VOID(set_column(tx, "folder", id, *folder));
    if (edit.source_id) QUILO_TRY_VOID(set_column(tx, "source_id", id, *edit.source_id));
    if (edit.pinned) QUILO_TRY_VOID(set_column(tx, "pinned", id, *edit.pinned));
    QUILO_TRY_VOID(tx->execute("UPDATE notes SET updated_at = ?2 WHERE id = ?1", id, stamp));
    // Byte for byte: a change of case alone renames too.
    if (title && *title != before.title) QUILO_TRY_VOID(rewrite_links(tx, id, before.title, *title, stamp));
    return get_note(tx, id);
  });
}

Result<Note> update_note(const Db& db, std::string_view id, const NoteEdit& edit) {
  return write_alone(db, [&](Tx& tx) { return update_note(tx, id, edit); });
}

Result<Note> restore_note(Tx& tx, std::string_view id) {
  return tx.atomic([&]() -> Result<Note> {
    Note note = QUILO_TRY(get_note(tx, id));
    std::string folder;
    if (note.folder == kTrash) folder = "";
    else if (note.folder.starts_with(kTrashPrefix)) folder = note.folder.substr(kTrashPrefix.size());
    else return note;
    // The note itself is not live, so it never holds its own title.
    std::string title = QUILO_TRY(free_title(tx, note.title));
    QUILO_TRY_VOID(move_note(tx, id, folder, title));
    return get_note(tx, id);
  });
}

Result<Note> restore_note(const Db& db, std::string_view id) {
  return write_alone(db, [&](Tx& tx) { return restore_note(tx, id); });
}

Result<Note> trash_note(Tx& tx, std::string_view id) {
  return tx.atomic([&]() -> Result<Note> {
    Note note = QUILO_TRY(get_note(tx, id));
    if (is_trash_folder(note.folder)) return note;
    std::string folder =
        note.folder.empty() ? std::string(kTrash) : fmt::format("{}{}", kTrashPrefix, note.folder);
    QUILO_TRY_VOID(move_note(tx, id, folder, note.title));
    return get_note(tx, id);
  });
}

Result<Note> trash_note(const Db& db, std::string_view id) {
  return write_alone(db, [&](Tx& tx) { return trash_note(tx, id); });
}

Result<Note> insert_conflict_copy(Tx& tx, const Note& note, std::string_view text) {
  std::string stamp = base::now_rfc3339();
  NoteEdit edit;
  edit.title = fmt::format("{} (conflict {})", note.title, std::string_view(stamp).substr(0, 10));
  edit.body = std::string(text);
  edit.folder = note.folder;
  edit.source_id.emplace(note.source_id);
  return create_note_row(tx, edit);
}

Result<Note> insert_conflict_copy(const Db& db, const Note& note, std::string_view text) {
  return write_alone(db, [&](Tx& tx) { return insert_conflict_copy(tx, note, text); });
}

}  // namespace quilo::core
