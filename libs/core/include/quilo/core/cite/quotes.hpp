#pragma once
// Direct quotations next to citations: finding the quotation that ends before a citation
// marker, and telling whether a passage holds it, allowing for ellipses, editorial
// brackets and typographic differences. Positions are byte offsets of UTF-8 text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quilo::core {

// A quotation longer than this (in bytes) is not looked at.
inline constexpr std::size_t kMaxQuotationBytes = 1200;

// The quotation whose closing quote stands among the last four characters before byte
// offset `end` (past the end means the end), with no letter or digit after that quote;
// none unless it has at least three words and at most 1200 bytes.
[[nodiscard]] std::optional<std::string> find_quoted_text(std::string_view text, std::size_t end);

// Whether every fragment of the quotation (split at ellipses and square brackets) occurs
// in the passage, in order, once both are in the comparison form.
bool quote_matches_passage(std::string_view quotation, std::string_view passage);

// The comparison form: words broken at a line end joined again, soft hyphens dropped,
// typographic quotes and dashes made plain, white-space runs as one space, letters in
// lower case, and the ends trimmed of white space and ASCII punctuation (a "%" or an
// apostrophe stops that trim).
std::string normalize_for_quote(std::string_view text);

}  // namespace quilo::core
