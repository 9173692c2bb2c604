#pragma once
// The home screen's reading places: the reader's saved position in its JSON forms, and the
// continue-reading and recently-added lists of the home overview.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quilo/base/json_fwd.hpp"
#include "quilo/base/time.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::core {

inline constexpr std::size_t kContinueReadingItems = 5;
inline constexpr std::size_t kRecentlyAddedItems = 8;

// A position from its JSON value: an object with the optional keys "page", "ms" and
// "anchor" (null is absent, other keys are passed over), or an array of at most three
// elements in that order. Page and ms are integers within 64 bits (negative ones are read),
// the anchor a string. Anything else is the reader's complaint.
[[nodiscard]] std::expected<Position, std::string> position_from_json(const Json& value);
// The stored text: one JSON value (only white space after it, no key given twice) that reads
// as a position; none otherwise.
[[nodiscard]] std::optional<Position> read_position_text(std::string_view text);
// The compact object with all three keys in the order page, ms, anchor, absent ones null.
std::string position_text(const Position& position);
Json position_json(const Position& position);

// When a position was saved: UTC with a T and a Z, the fraction of a second only when it is
// not zero, without trailing zeros.
std::string position_time_text(base::SystemTime at);

struct ContinueItem {
  std::string source_id;
  std::string last_read_at;  // the stored text of the later stamp
  std::optional<Position> position;
};

struct HomeOverview {
  std::vector<ContinueItem> continue_reading;  // latest first, at most five
  std::vector<std::string> recently_added;     // newest first, at most eight
};

// Both lists over the live library sources (no trash, no drafts, no code folders). The rows
// are read in one query under the writer lock; stamps that do not read as RFC 3339 instants
// with an offset count as absent.
[[nodiscard]] Result<HomeOverview> home_overview(const Db& db);

// Pairs (citing source, cited source) of the reference lists whose two ends are live and
// differ, each once, ordered by the citing and then the cited id; read on the reader pool.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> citation_pairs(const Db& db);
// Pairs (the draft's own source, the cited source) of live drafts' citations, ordered the same.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> draft_citation_pairs(const Db& db);

}  // namespace quilo::core
