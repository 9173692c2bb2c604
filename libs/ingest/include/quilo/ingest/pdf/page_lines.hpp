#pragma once
// From the text layer's pages to pages ready for layout: page numbers and the running headers
// and footers that repeat in the margins of many pages are dropped, and each page's lines are
// put in reading order, a two-column page column by column.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/ingest/pdf/page_text.hpp"

namespace quilo::ingest {

// One page each, in the same order. A page's rotated text comes last among its lines.
std::vector<PageLines> build_page_lines(std::vector<PageText> pages);

// A page's lines in reading order: two columns one after the other when the page has a clear
// gutter near its middle, otherwise row by row. Columns are read on across the blanks that both
// leave at the same heights (around headings, between paragraphs) and below the end of the other.
std::vector<TextLine> order_lines(std::vector<TextLine> lines, float width);

// The lines row by row (top to bottom), each row from left to right.
std::vector<TextLine> group_rows(std::vector<TextLine> lines);

// Lines in row order with the pieces of one printed line joined by a space.
std::vector<TextLine> merge_row_pieces(std::vector<TextLine> lines);

// The characters of a text that are not white space.
std::uint64_t count_visible_chars(std::string_view text);

// The key under which repeated margin lines are counted: digits become "#", the rest is
// lower-cased and white space removed, so "Page 3 of 10" and "Page 4 of 10" count together.
std::string line_fingerprint(std::string_view text);

}  // namespace quilo::ingest
