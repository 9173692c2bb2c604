#pragma once
// What the note graph is made of, read from the bodies each time it is asked for: the
// tags of a body, one node per live note with its link targets and tags, and the notes
// that mention a title as a word without linking to it.

#include <string>
#include <string_view>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/notes/notes.hpp"
#include "quilo/core/sqlite.hpp"

namespace quilo::core {

// Titles shorter than this (in characters) have no unlinked mentions.
inline constexpr std::size_t kMinMentionChars = 3;

struct NoteGraphNode {
  std::string id;
  std::string title;
  std::string folder;
  std::optional<std::string> source_id;
  std::vector<std::string> links;  // extract_note_links of the body, unresolved
  std::vector<std::string> tags;   // extract_note_tags of the body
  friend bool operator==(const NoteGraphNode&, const NoteGraphNode&) = default;
};
QUILO_JSON_RECORD(NoteGraphNode, id, title, folder, source_id, links, tags)

// The tags of a body: the front matter's "tags:" (or "tag:") list, inline or as "- "
// items, then the "#tag" words of the rest outside code fences and code spans. Each tag
// once, compared after full lower-casing, in the form first met.
std::vector<std::string> extract_note_tags(std::string_view body);
// Appends a candidate to the list unless it is refused: trimmed, its leading "#" and
// trailing "/" removed, it must be tag characters (letters, digits, "-", "_", "/"), not
// only ASCII digits, and new when lower-cased.
void add_note_tag(std::vector<std::string>& tags, std::string_view candidate);

// A row of the note graph query, whose columns are id, title, folder, source_id, body.
[[nodiscard]] Result<NoteGraphNode> read_graph_node(const sql::Statement& row);

// The live notes other than the target that mention its title as a whole word (ignoring
// case) outside an open wiki link and do not link to it, newest change first; each
// previewed from the line holding its first mention. NotFound "note {id}".
[[nodiscard]] Result<std::vector<NoteSummary>> find_unlinked_mentions(Conn& conn, std::string_view id);
[[nodiscard]] Result<std::vector<NoteSummary>> find_unlinked_mentions(const Db& db, std::string_view id);

}  // namespace quilo::core
