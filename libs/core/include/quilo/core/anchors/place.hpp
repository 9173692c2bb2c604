#pragma once
// Finding stored text anchors again in a source's text, which may have changed since they
// were made: by their stored offsets, by an exact occurrence of the quote chosen by the
// text around it, or by an approximate match (edit distance). A highlight that cannot be
// placed is still reported, without a place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/core/anchors/text_anchors.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

// Quotes longer than this are matched by their first and last kAnchorEdgeChars characters.
inline constexpr std::size_t kMaxWholeQuoteChars = 192;
inline constexpr std::size_t kAnchorEdgeChars = 96;
inline constexpr std::size_t kAnchorEdgeEdits = 19;
// Quotes shorter than this are placed only where they occur exactly.
inline constexpr std::size_t kMinFuzzyQuoteChars = 8;

struct TextHighlight {
  std::string id;
  TextAnchor anchor;
  friend bool operator==(const TextHighlight&, const TextHighlight&) = default;
};

enum class PlacementHow : std::uint8_t { Offset, Context, Fuzzy };
std::string_view placement_how_text(PlacementHow how) noexcept;  // "offset", "context", "fuzzy"

struct Place {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  PlacementHow how = PlacementHow::Offset;
  friend bool operator==(const Place&, const Place&) = default;
};

struct Placement {
  std::string id;
  std::optional<Place> place;  // none: not placed
  friend bool operator==(const Placement&, const Placement&) = default;
};

// The answer of read_source_text.
struct SourceTextReply {
  SourceText source;
  std::vector<Placement> placements;
};
// {"kind", "text", "blocks": [{start, end[, t_start_ms, t_end_ms]}], "placements": [{id,
// start, end, how}]}, with null start, end and how for a highlight not placed.
Json source_text_reply_to_json(const SourceTextReply& reply);

// The text highlights of an annotation document: the objects of its "highlights" array
// whose kind is "text", whose id is a string and whose anchor keys read; others are left out.
std::vector<TextHighlight> collect_text_highlights(const std::optional<JsonValue>& annotations);

// Where the anchor's passage lies in the text now, or none.
[[nodiscard]] std::optional<Place> place_anchor(std::u32string_view text, const TextAnchor& anchor);

struct FuzzyEnd {
  std::size_t distance = 0;
  std::size_t end = 0;  // just past the match
  friend bool operator==(const FuzzyEnd&, const FuzzyEnd&) = default;
};
// The best occurrence of the pattern with at most k edits ending within positions
// [skip, take) of the text: fewest edits, then the start estimated from its end nearest
// `expected`, then the earliest.
[[nodiscard]] std::optional<FuzzyEnd> fuzzy_find_end(std::u32string_view text, std::u32string_view pattern,
                                                     std::size_t k, std::size_t skip, std::size_t take,
                                                     std::size_t expected);
// The start of the best match of the pattern that ends at `end` (at most the text's length).
std::size_t fuzzy_find_start(std::u32string_view text, std::u32string_view pattern, std::size_t k,
                             std::size_t end);

// The source's anchorable text with the places of its stored text highlights.
[[nodiscard]] Result<SourceTextReply> read_source_text(const Db& db, std::string_view source_id);

}  // namespace quilo::core
