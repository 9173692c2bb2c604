#pragma once
// Passages: chunks with what a reader needs to cite them (their source's title and kind, their
// heading, where they lie in the source and a short label of that place), the citation record
// made from one, and the LaTeX citation commands of a text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::embed {

// Where a passage lies in its source.
struct Location {
  std::optional<std::int64_t> page_start;
  std::optional<std::int64_t> page_end;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  std::optional<std::string> anchor;
  std::optional<std::string> label;
  friend bool operator==(const Location&, const Location&) = default;
};

// One search result, and the passage record that the passage loader fills (with an empty
// snippet, score 0, no similarity and `keyword` false).
struct SearchHit {
  std::int64_t chunk_id = 0;
  std::string source_id;
  std::string source_title;
  std::string source_kind;
  std::optional<std::string> heading;
  std::string text;
  std::string snippet;
  Location location;
  double score = 0;                 // the fused reciprocal-rank score
  std::optional<float> similarity;  // the exact vector score, when the vector ranking found it
  bool keyword = false;             // a keyword ranking found it
  std::int64_t seq = 0;             // the chunk's place in its source; not in the JSON form
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// The JSON forms that the interface receives: the fields in order, absent ones as null.
Json location_json(const Location& location);
Json search_hit_json(const SearchHit& hit);

// A code file's line anchor "{path}#L{first}-{last}": the last "#L" splits it; the path is
// not empty and has no white space; the lines are whole numbers, first ≥ 1, last ≥ first.
struct LineAnchor {
  std::string path;
  std::int64_t first = 0;
  std::int64_t last = 0;
};
[[nodiscard]] std::optional<LineAnchor> parse_line_anchor(std::string_view anchor);

// The place in words: a code file's lines ("src/a.txt:12–40"), the pages ("p. 4", "pp. 4–6"), the
// time ("1:05", "1:02:03"), or for an anchor with a heading "§ {heading}"; none otherwise.
[[nodiscard]] std::optional<std::string> location_label(const Location& location,
                                                        std::optional<std::string_view> heading);

// The passages of the chunk ids, by id, on a pooled reader (chunks of trashed sources too). Ids
// without a chunk are absent.
[[nodiscard]] core::Result<std::unordered_map<std::int64_t, SearchHit>> load_passages(
    const core::Db& db, std::span<const std::int64_t> ids);

// A library passage that a text cites.
struct Citation {
  std::int64_t chunk_id = 0;
  std::string source_id;
  std::string source_title;
  std::string source_kind;
  std::string label;  // the location's label, or empty
  Location location;
  bool valid = false;
  std::string snippet;  // the passage's text with each run of white space made one space
  bool misquote = false;
  friend bool operator==(const Citation&, const Citation&) = default;
};
Citation citation_from_passage(const SearchHit& passage, bool valid);

// One LaTeX citation command: its name as written (without the backslash and a star), its keys,
// and the bytes from its backslash to just past its last closing brace.
struct TexCite {
  std::string command;
  std::vector<std::string> keys;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const TexCite&, const TexCite&) = default;
};
// The citation commands of a LaTeX text in text order (commands whose lower-cased name contains
// "cite", but not citestyle or citesetup; comments passed over). Never fails.
std::vector<TexCite> tex_cite_keys(std::string_view text);

}  // namespace quilo::embed
