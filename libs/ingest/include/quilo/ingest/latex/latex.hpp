#pragma once
// LaTeX source to plain text, piece by piece: sectioning commands give headings, the text
// between them gives text pieces. Formatting commands keep their argument, references,
// citations, labels and set-up commands drop theirs, mathematics is left out, accents and
// the usual ligatures become their characters.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quilo::ingest::latex {

// The converter's cursor: the source's characters and the index of the next one.
struct LatexScanner {
  std::u32string chars;
  std::size_t pos = 0;

  explicit LatexScanner(std::u32string c) : chars(std::move(c)) {}
  static LatexScanner from_utf8(std::string_view text);

  // The braced argument at the cursor (after spaces and tabs): its characters without the
  // braces, the cursor after the closing brace; to the end when it never closes; none when
  // no "{" follows (the cursor then stays on that character).
  [[nodiscard]] std::optional<std::u32string> read_group();
};

struct LatexPiece {
  bool heading = false;
  std::string text;
};

// The next piece, or none at the end of the characters.
[[nodiscard]] std::optional<LatexPiece> latex_to_text(LatexScanner& scanner);

// A fragment (a heading's argument) as one line of text.
std::string latex_fragment_text(std::u32string chars);

}  // namespace quilo::ingest::latex
