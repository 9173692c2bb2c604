#pragma once
// Small text rules of the PDF text layout: which line is a section heading, which line starts
// a figure or table caption (and its label), and how a line is added to a paragraph, joining
// a word that a hyphen split across the line end.

#include <optional>
#include <string>
#include <string_view>

#include "quilo/ingest/pdf/page_text.hpp"

namespace quilo::ingest {

// "Figure 3" or "Table IV" for a text that begins a caption ("Fig. 3:", "TABLE IV"); none
// otherwise. Roman numerals count only in upper case.
[[nodiscard]] std::optional<std::string> caption_label(std::string_view text);

// Whether a line is a section heading: a usual section name ("Introduction", "3 Results",
// "Appendix B"), a line at least 1.15 times the body size when `by_size` allows judging by
// size, or a bold line numbered like "2.1 Data Sets". Long lines, lines ending in a comma,
// lines without letters and caption starts never are.
bool is_heading(const TextLine& line, float body_size, bool by_size);

bool matches_section_name(std::string_view text);
bool matches_numbered_heading(std::string_view text);

// Appends a line to a paragraph: after a space, or, when the paragraph ends in a hyphen after
// a letter and the line goes on in lower case, directly with the hyphen taken out ("exam-" and
// "ple" give "example"; "state-of-the-" and "art" keep theirs: "state-of-the-art").
void push_text_line(std::string& paragraph, std::string_view line);

}  // namespace quilo::ingest
