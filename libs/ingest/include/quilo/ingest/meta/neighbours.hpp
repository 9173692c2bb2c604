#pragma once
// The least of the intake jobs' and the PDF extraction's text services that the metadata
// and reference-list code calls, until those subsystems bring their own: cutting page text
// into titled sections, the title checks and keys, joining title lines, and writing a
// source's file.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/error.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/ingest/meta/references.hpp"

namespace quilo::ingest::meta {

// The page segments' text cut into titled sections: a section starts at a changed segment
// heading or at a line that is a heading on its own (a reference-list heading, an appendix
// or acknowledgements). Blank sections are left out.
std::vector<TextSection> split_sections(const std::vector<core::Segment>& pages);

// Whether a text is plausible as a document title (the title heuristics' own test).
bool looks_like_title(std::string_view text);

// The comparison key of the title heuristics (`fold_text`): compatibility decomposition
// without combining marks, lower-cased, every character that is not a letter or digit a
// space, words joined by single spaces.
std::string normalize_for_match(std::string_view text);

// Appends a line to a title being built: a hyphen broken before a lower-case letter joins the
// word, anything else gets a space between.
void push_text_line(std::string& buffer, std::string_view line);

// The last path component of `name`, made safe as a file name on every system, ending in
// "." and `extension` ("paper" when nothing is left).
std::string safe_file_name(std::string_view name, std::string_view extension);

// A title made from a file name: its stem with separators as spaces; may be blank.
std::string guess_title(std::string_view file_name);

// Writes `bytes` to `folder`/`name` through a temporary ".{name}.part" and a rename,
// creating the folder first.
[[nodiscard]] core::Result<void> write_source_file(const std::filesystem::path& folder, std::string_view name,
                                                   std::string_view bytes);

}  // namespace quilo::ingest::meta
