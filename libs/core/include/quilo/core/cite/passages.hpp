#pragma once
// Passages: search chunks of a source's text with what a reader needs to cite them (the
// source's title and kind, the chunk's heading, where it lies and a short label of that).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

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
QUILO_JSON_RECORD(Location, page_start, page_end, start_ms, end_ms, anchor, label)

// One search result; a loaded passage is one without a score.
struct SearchHit {
  std::int64_t chunk_id = 0;
  std::string source_id;
  std::string source_title;
  std::string source_kind;
  std::optional<std::string> heading;
  std::string text;
  Location location;
  std::int64_t seq = 0;
  std::string snippet;
  double score = 0;
  std::optional<float> similarity;
  bool keyword = false;
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// A code file's line anchor "{path}#L{first}-{last}".
struct LineAnchor {
  std::string path;
  std::int64_t first = 0;
  std::int64_t last = 0;
  friend bool operator==(const LineAnchor&, const LineAnchor&) = default;
};
// Split at the last "#L": a path without white space, then two whole numbers joined by
// "-", the first at least 1 and the last at least the first; none otherwise.
[[nodiscard]] std::optional<LineAnchor> parse_line_anchor(std::string_view anchor);

// The short text that says where a passage lies: the lines of a code file, a page or page
// range, a time in a recording, or "§" and the heading of an anchored section; none when
// the location names nothing usable. Ignores `location.label`.
[[nodiscard]] std::optional<std::string> location_label(const Location& location,
                                                        std::optional<std::string_view> heading);

// The passages of the chunks asked for, by chunk id, in one statement; ids without a chunk
// are absent. Chunks of trashed sources are still returned.
[[nodiscard]] Result<std::unordered_map<std::int64_t, SearchHit>> load_passages(
    Conn& conn, const std::vector<std::int64_t>& ids);
[[nodiscard]] Result<std::unordered_map<std::int64_t, SearchHit>> load_passages(
    const Db& db, const std::vector<std::int64_t>& ids);

}  // namespace quilo::core
