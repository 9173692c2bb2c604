#pragma once
// Judging and repairing titles: the comparison key of a text, the whole-word test, the title
// made from a file name, whether a text is plausible as a title, the cleaning of debris and of
// the owner's name, and a title read off the start of a document. Pure functions over UTF-8.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::ingest {

// Compatibility decomposition without combining marks, lower-cased, every character that is
// not a letter or numeral a space, words joined by single spaces:
// "Résumé — Théorie d'Ensemble" → "resume theorie d ensemble".
std::string fold_text(std::string_view text);

// Whether `needle` stands in `haystack` as whole words (a phrase for several); byte for byte.
bool contains_word(std::string_view haystack, std::string_view needle);

// A title from a file name: one document extension cut ("my_paper-final.PDF" → "my paper
// final"), separators as spaces; the name itself when nothing is left. Folders stay.
std::string guess_title(std::string_view name);

// Whether a text is plausible as a document title: 8 to 300 characters, no enumerator in
// front, no path or address, 2 to 40 words, no final colon, half of it letters, and not a
// word processor's placeholder or a file name.
bool looks_like_title(std::string_view text);

// The title without U+0002 debris (made hyphens), control characters, and a trailing run of
// the owner's name (when what is left still looks like a title); white space collapsed.
std::string clean_title(std::string_view title, std::optional<std::string_view> owner);

// The first lines of a text that might hold its title (at most 10): trimmed, leading digits
// and an article-type label removed, collapsed, empty ones skipped.
std::vector<std::string> title_candidate_lines(std::string_view text);
// Whether a line may be a title: not mostly digits, plausible, at most one comma, no question,
// and none of the banner words of journals and affiliations.
bool is_title_line(std::string_view line);
// Lower case with capitals at word starts, small words kept small past the first.
std::string title_case(std::string_view text);
// A title read off the start of a document's text, joining a wrapped second line and
// taming an all-capitals title; none when no line qualifies.
[[nodiscard]] std::optional<std::string> title_from_text(std::string_view text);

}  // namespace quilo::ingest
