#pragma once
// The text of a page's body as a reader sees it, in document order: what is never read
// (script, style, forms, media, embedded documents, SVG, MathML, templates...) is left out
// with everything inside it, and block elements (paragraphs, headings, lists and their items,
// table cells and rows, br, hr...) mark where a block ends, before and after their content.
// Other elements run together.

#include <string_view>

#include "quilo/html/html.hpp"

namespace quilo::html {

class TextSink {
 public:
  // A piece of text as the page holds it (white space untouched, entities decoded).
  virtual void text(std::string_view piece) = 0;
  // A block element starts or ends here; the sink decides what an empty block is.
  virtual void block_edge() = 0;

 protected:
  ~TextSink() = default;
};

// Walks the first <body> of the document (nothing without one), without recursion.
void body_text(const Document& doc, TextSink& sink);

}  // namespace quilo::html
