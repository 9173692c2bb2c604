#pragma once
// A document's ordered page lines as the source's text segments: one segment per page that
// has text, its paragraphs rebuilt from lines, its figure and table captions gathered at the
// end, and labelled with the section heading in force.

#include <vector>

#include "quilo/core/store/extracted.hpp"
#include "quilo/ingest/pdf/page_text.hpp"

namespace quilo::ingest {

// The body font size of the pages: the size (to the half point) that most visible characters
// are set in, the smaller one between equals; 10 when no line has a size.
float body_font_size(const std::vector<PageLines>& pages);

// The pages' segments, each numbered by its place in the list (from 1). The first page is
// read as the document's first: its largest lines are the title, and front matter (authors,
// affiliations) is not judged by size until a section starts.
std::vector<core::Segment> layout_pdf_text(const std::vector<PageLines>& pages);

}  // namespace quilo::ingest
