// Tags, graph nodes and unlinked mentions, read from note bodies.

#include "quilo/core/notes/graph.hpp"

#include <fmt/format.h>

#include <span>

#include "quilo/base/error.hpp"
#include "quilo/base/text.hpp"
#include "quilo/core/notes/preview.hpp"

namespace quilo::core {

namespace {

struct Line {
  std::string_view text;  // without its line feed and the carriage return before it
  std::size_t next = 0;   // byte offset just past its line feed (or the end of the body)
};

// The body's lines: each ends at a line feed; a last line without one counts when not empty.
std::vector<Line> split_lines(std::string_view body) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t nl = body.find('\n', at);
    std::size_t end = nl == std::string_view::npos ? body.size() : nl;
    std::string_view text = body.substr(at, end - at);
    if (nl != std::string_view::npos && text.ends_with('\r')) text.remove_suffix(1);
    at = nl == std::string_view::npos ? body.size() : nl + 1;
    lines.push_back({text, at});
  }
  return lines;
}

std::string_view trim_end(std::string_view s) {
  std::string_view kept = text::trim_white_space(s);
  if (kept.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(kept.data() - s.data()) + kept.size());
}

std::string_view trim_start(std::string_view s) {
  std::string_view kept = text::trim_white_space(s);
  if (kept.empty()) return {};
  return s.substr(static_cast<std::size_t>(kept.data() - s.data()));
}

bool is_letter_or_digit(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }
bool is_tag_char(char32_t c) { return is_letter_or_digit(c) || c == U'-' || c == U'_' || c == U'/'; }

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// The "tags:" or "tag:" line of the front matter; answers whether it opens a block list.
bool read_tag_key_line(std::vector<std::string>& tags, std::string_view value) {
  value = text::trim_white_space(value);
  while (value.starts_with('[')) value.remove_prefix(1);
  while (value.ends_with(']')) value.remove_suffix(1);
  if (text::trim_white_space(value).empty()) return true;
  while (true) {
    std::size_t comma = value.find(',');
    add_note_tag(tags, strip_quotes(text::trim_white_space(value.substr(0, comma))));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

void read_front_matter(std::vector<std::string>& tags, std::span<const Line> lines) {
  bool in_list = false;
  for (const Line& line : lines) {
    std::string_view l = trim_end(line.text);
    if (l.starts_with("tags:")) {
      in_list = read_tag_key_line(tags, l.substr(5));
    } else if (l.starts_with("tag:")) {
      in_list = read_tag_key_line(tags, l.substr(4));
    } else if (in_list && trim_start(l).starts_with("- ")) {
      add_note_tag(tags, strip_quotes(text::trim_white_space(trim_start(l).substr(2))));
    } else {
      in_list = false;
    }
  }
}

void read_inline_tags(std::vector<std::string>& tags, std::string_view line) {
  bool code = false;
  char32_t previous = U' ';
  auto cps = text::code_points(line);
  for (auto it = cps.begin(); it != cps.end();) {
    char32_t c = *it;
    ++it;
    if (c == U'`') {
      code = !code;
    } else if (c == U'#' && !code && (text::is_white_space(previous) || previous == U'(')) {
      std::size_t run_start = it.offset();
      char32_t last = c;
      while (it != cps.end() && is_tag_char(*it)) {
        last = *it;
        ++it;
      }
      if (it.offset() > run_start) add_note_tag(tags, line.substr(run_start, it.offset() - run_start));
      previous = last;
      continue;
    }
    previous = c;
  }
}

struct MentionCandidate {
  NoteSummary summary;
  std::string body;
};

struct MentionRows {
  std::string needle;  // the lower-cased title; empty when too short to look for
  std::vector<MentionCandidate> candidates;
};

[[nodiscard]] Result<MentionRows> read_mention_candidates(Conn& conn, std::string_view id) {
  Note target = QUILO_TRY(get_note(conn, id));
  MentionRows rows;
  std::string needle = text::to_lower(target.title);
  if (text::count_code_points(needle) < kMinMentionChars) return rows;
  rows.needle = std::move(needle);
  auto stmt = QUILO_TRY(conn.prepare_cached(
      fmt::format("SELECT {} FROM notes WHERE id != ?1 AND {}\nORDER BY updated_at DESC, id",
                  kNoteSummaryColumns, kLiveNoteCondition)));
  QUILO_TRY_VOID(stmt->bind_all(target.id));
  while (auto row = QUILO_TRY(read_note_summary_row(*stmt)))
    rows.candidates.push_back({std::move(row->first), std::move(row->second)});
  return rows;
}

// The code point that ends just before byte `at` of well-formed text.
char32_t code_point_before(std::string_view text, std::size_t at) {
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return text::decode_at(text, start).value;
}

bool inside_open_link(std::string_view haystack, std::size_t at) {
  std::size_t open = haystack.substr(0, at).rfind("[[");
  if (open == std::string_view::npos) return false;
  std::string_view between = haystack.substr(open, at - open);
  return between.find("]]") == std::string_view::npos && between.find('\n') == std::string_view::npos;
}

// Byte offset of the first mention of `needle` in `haystack` as a whole word outside an
// open link, or none.
[[nodiscard]] std::optional<std::size_t> first_mention(std::string_view haystack, std::string_view needle) {
  std::size_t from = 0;
  while (true) {
    std::size_t at = haystack.find(needle, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t end = at + needle.size();
    bool refused = (at != 0 && is_letter_or_digit(code_point_before(haystack, at))) ||
                   (end < haystack.size() && is_letter_or_digit(text::decode_at(haystack, end).value)) ||
                   inside_open_link(haystack, at);
    if (!refused) return at;
    from = end;
  }
}

std::vector<NoteSummary> keep_mentions(MentionRows rows) {
  std::vector<NoteSummary> out;
  if (rows.needle.empty()) return out;
  for (auto& candidate : rows.candidates) {
    bool linked = false;
    for (const auto& target : extract_note_links(candidate.body))
      if (text::to_lower(target) == rows.needle) {
        linked = true;
        break;
      }
    if (linked) continue;
    std::string haystack = text::to_lower(candidate.body);
    auto at = first_mention(haystack, rows.needle);
    if (!at) continue;
    // Lower-casing never makes or removes a line feed, so the count holds for the body.
    std::size_t line_number = 0;
    for (std::size_t i = 0; i < *at; ++i)
      if (haystack[i] == '\n') ++line_number;
    auto lines = split_lines(candidate.body);
    std::string_view line = line_number < lines.size() ? lines[line_number].text : std::string_view{};
    candidate.summary.preview = note_preview(line);
    out.push_back(std::move(candidate.summary));
  }
  return out;
}

}  // namespace

void add_note_tag(std::vector<std::string>& tags, std::string_view candidate) {
  std::string_view tag = text::trim_white_space(candidate);
  while (tag.starts_with('#')) tag.remove_prefix(1);
  while (tag.ends_with('/')) tag.remove_suffix(1);
  if (tag.empty()) return;
  bool only_ascii_digits = true;
  for (char c : tag)
    if (c < '0' || c > '9') only_ascii_digits = false;
  if (only_ascii_digits) return;
  for (char32_t c : text::code_points(tag))
    if (!is_tag_char(c)) return;
  std::string lowered = text::to_lower(tag);
  for (const auto& t : tags)
    if (text::to_lower(t) == lowered) return;
  tags.emplace_back(tag);
}

std::vector<std::string> extract_note_tags(std::string_view body) {
  std::vector<std::string> tags;
  auto lines = split_lines(body);
  std::string_view rest = body;
  if (!lines.empty() && trim_end(lines[0].text) == "---") {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (trim_end(lines[i].text) != "---") continue;
      read_front_matter(tags, std::span<const Line>(lines).subspan(1, i - 1));
      rest = body.substr(lines[i].next);
      break;
    }
  }
  bool fence = false;
  for (const Line& line : split_lines(rest)) {
    if (trim_start(line.text).starts_with("```")) {
      fence = !fence;
      continue;
    }
    if (!fence) read_inline_tags(tags, line.text);
  }
  return tags;
}

Result<NoteGraphNode> read_graph_node(const sql::Statement& row) {
  NoteGraphNode node;
  node.id = QUILO_TRY(row.get<std::string>(0));
  node.title = QUILO_TRY(row.get<std::string>(1));
  node.folder = QUILO_TRY(row.get<std::string>(2));
  node.source_id = QUILO_TRY(row.get<std::optional<std::string>>(3));
  std::string body = QUILO_TRY(row.get<std::string>(4));
  node.links = extract_note_links(body);
  node.tags = extract_note_tags(body);
  return node;
}

Result<std::vector<NoteSummary>> find_unlinked_mentions(Conn& conn, std::string_view id) {
  return keep_mentions(QUILO_TRY(read_mention_candidates(conn, id)));
}

Result<std::vector<NoteSummary>> find_unlinked_mentions(const Db& db, std::string_view id) {
  // The text work runs after the reader went back to the pool.
  return keep_mentions(QUILO_TRY(db.read([&](Conn& c) { return read_mention_candidates(c, id); })));
}

}  // namespace quilo::core
