#pragma once
// Which of the library's four sections a document belongs under, from its title, file name,
// opening text, the user's own name and its authors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::ingest {

enum class LibrarySection : std::uint8_t { Paper, Mine, Course, Other };

// "paper", "mine", "course", "other".
std::string_view library_section_text(LibrarySection section) noexcept;

// `text` is the document's opening (the sort step gives the first five pages); `file` a file
// name or stored path (may be empty). Personal documents (a CV, a letter, a receipt) are
// other; syllabi and lecture material course; replies to reviewers and texts naming the
// owner as author mine; everything else paper.
LibrarySection classify_section(std::string_view title, std::string_view file, std::string_view text,
                                std::optional<std::string_view> owner,
                                const std::vector<std::string>& authors);

}  // namespace quilo::ingest
