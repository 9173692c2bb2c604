#pragma once
// A work's own identifiers in free text: its DOI and its arXiv identifier. Both look only at
// the text before the document's reference list, so that identifiers of cited works never
// count as the document's own. Pure, and safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace quilo::ingest::meta {

// The text before the first line that is a references or bibliography heading alone
// (optionally numbered); the whole text when there is none.
std::string_view front_text(std::string_view text);

// The first usable DOI of the front text, lower-cased, trailing punctuation and an
// unbalanced closing parenthesis removed; none when there is none.
[[nodiscard]] std::optional<std::string> find_doi(std::string_view text);

// The first arXiv identifier of the front text, as written, without a version: after the
// word arXiv, else in a link to an arXiv abstract or PDF page.
[[nodiscard]] std::optional<std::string> find_arxiv_id(std::string_view text);

}  // namespace quilo::ingest::meta
