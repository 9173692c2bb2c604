// Previews and excerpts of note bodies.

#include "quilo/core/notes/preview.hpp"

#include <vector>

#include "quilo/base/text.hpp"

namespace quilo::core {

namespace {

// Every occurrence of `mark` removed, left to right without overlaps.
std::string remove_all(std::string_view text, std::string_view mark) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(mark, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    from = at + mark.size();
  }
  out.append(text.substr(from));
  return out;
}

bool is_line_mark(char c) { return c == '#' || c == '>' || c == '-' || c == '*' || c == ' '; }

// The byte offset where the code point after the first `n` ends (the end when fewer).
std::size_t offset_after_chars(std::string_view text, std::size_t n) {
  return text::first_code_points(text, n).size();
}

}  // namespace

std::string note_preview(std::string_view body) {
  std::string joined;
  std::string_view rest = body;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_white_space(line);
    while (!line.empty() && is_line_mark(line.front())) line.remove_prefix(1);
    if (line.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined.append(line);
  }
  for (std::string_view mark : {"[[", "]]", "**", "__", "~~"}) joined = remove_all(joined, mark);
  std::string plain;
  plain.reserve(joined.size());
  for (char c : joined)
    if (c != '*' && c != '`') plain += c;

  if (text::count_code_points(plain) <= kNotePreviewChars) return plain;
  std::string_view head = text::first_code_points(plain, kNotePreviewChars);
  std::string_view kept = text::trim_white_space(head);
  // Only the end is trimmed: the head never starts with white space after the line trim.
  std::string out(head.substr(0, static_cast<std::size_t>(kept.data() - head.data()) + kept.size()));
  out += "\u2026";
  return out;
}

std::optional<std::size_t> find_ignoring_ascii_case(std::string_view text, std::string_view needle) {
  if (needle.empty() || needle.size() > text.size()) return std::nullopt;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t at = 0; at + needle.size() <= text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;  // inside a character
    std::size_t i = 0;
    while (i < needle.size() && fold(text[at + i]) == fold(needle[i])) ++i;
    if (i == needle.size()) return at;
  }
  return std::nullopt;
}

std::string note_excerpt(std::string_view text, std::size_t at) {
  constexpr std::size_t kBefore = 60;
  constexpr std::size_t kWindow = 200;
  if (at > text.size()) at = text.size();
  // The start of every character before the position, to step back by characters.
  std::vector<std::size_t> starts;
  auto before = text::code_points(text.substr(0, at));
  for (auto it = before.begin(); it != before.end(); ++it) starts.push_back(it.offset());
  // With exactly 60 characters before the position the window starts the text anyway.
  std::size_t window_start = 0;
  bool lead = false;
  if (starts.size() > kBefore) {
    window_start = starts[starts.size() - kBefore];
    lead = true;
  }
  std::string_view rest = text.substr(window_start);
  std::size_t taken = offset_after_chars(rest, kWindow);
  bool trail = taken < rest.size();
  std::string out = lead ? "\u2026" : "";
  out += text::collapse_white_space(rest.substr(0, taken));
  if (trail) out += "\u2026";
  return out;
}

}  // namespace quilo::core
