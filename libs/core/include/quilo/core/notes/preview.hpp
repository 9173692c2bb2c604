#pragma once
// Plain-text views of a note body for lists and search hits: the one-line preview, a
// search that ignores the case of ASCII letters, and the excerpt around a place.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quilo::core {

// Characters a preview keeps before it is cut and ends in "…".
inline constexpr std::size_t kNotePreviewChars = 140;

// The body as one line of plain text: lines trimmed and stripped of their leading heading,
// quote, list and rule marks, empty ones dropped, joined by single spaces, wiki-link
// brackets and emphasis marks removed, at most 140 characters and then "…".
std::string note_preview(std::string_view body);

// The byte offset of the first occurrence of `needle` in `text` when A-Z and a-z count as
// equal and every other byte must match exactly; none for an empty needle. Offsets always
// start a character.
[[nodiscard]] std::optional<std::size_t> find_ignoring_ascii_case(std::string_view text,
                                                                  std::string_view needle);

// Up to 200 characters of the text starting up to 60 characters before byte offset `at`,
// white space collapsed, with "…" before when it does not start the text and after when
// text remains. `at` starts a character or is the end of the text.
std::string note_excerpt(std::string_view text, std::size_t at);

}  // namespace quilo::core
