// Placing text anchors in changed text.

#include "quilo/core/anchors/place.hpp"

#include <algorithm>

#include "quilo/base/error.hpp"
#include "quilo/base/text.hpp"
#include "quilo/core/store/annotations.hpp"

namespace quilo::core {

namespace {

std::size_t distance_between(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

// Characters equal going back from the text before `at` and from the end of `context`.
std::size_t prefix_score(std::u32string_view text, std::size_t at, std::u32string_view context) {
  std::size_t n = 0;
  while (n < context.size() && n < at && text[at - 1 - n] == context[context.size() - 1 - n]) ++n;
  return n;
}

// Characters equal going forward from `at` and from the start of `context`.
std::size_t suffix_score(std::u32string_view text, std::size_t at, std::u32string_view context) {
  std::size_t n = 0;
  while (n < context.size() && at + n < text.size() && text[at + n] == context[n]) ++n;
  return n;
}

[[nodiscard]] std::optional<Place> exact_place(std::u32string_view text, std::u32string_view quote,
                                               const TextAnchor& anchor) {
  std::size_t n = quote.size();
  if (text.size() < n) return std::nullopt;
  std::u32string prefix = text::decode_utf8(anchor.prefix);
  std::u32string suffix = text::decode_utf8(anchor.suffix);
  std::optional<std::size_t> best;
  std::size_t best_score = 0, best_distance = 0;
  for (std::size_t p = 0; p + n <= text.size(); ++p) {
    if (text[p] != quote[0] || text.substr(p, n) != quote) continue;
    std::size_t score = prefix_score(text, p, prefix) + suffix_score(text, p + n, suffix);
    std::size_t distance = distance_between(p, anchor.start);
    if (!best || score > best_score || (score == best_score && distance < best_distance)) {
      best = p;
      best_score = score;
      best_distance = distance;
    }
  }
  if (!best) return std::nullopt;
  return Place{*best, *best + n, PlacementHow::Context};
}

[[nodiscard]] std::optional<Place> fuzzy_place(std::u32string_view text, std::u32string_view quote,
                                               std::uint64_t stored_start) {
  std::size_t n = quote.size();
  std::size_t length = text.size();
  std::size_t expected = static_cast<std::size_t>(stored_start);
  if (n < kMinFuzzyQuoteChars) return std::nullopt;
  if (n <= kMaxWholeQuoteChars) {
    std::size_t k = n * 205 / 1024;
    auto found = fuzzy_find_end(text, quote, k, 0, length, expected);
    if (!found) return std::nullopt;
    return Place{fuzzy_find_start(text, quote, k, found->end), found->end, PlacementHow::Fuzzy};
  }
  std::u32string_view head = quote.substr(0, kAnchorEdgeChars);
  std::u32string_view tail = quote.substr(n - kAnchorEdgeChars);
  std::size_t slack = std::min<std::size_t>(n / 5, 64);
  auto head_end = fuzzy_find_end(text, head, kAnchorEdgeEdits, 0, length, expected);
  if (!head_end) return std::nullopt;
  std::size_t h0 = fuzzy_find_start(text, head, kAnchorEdgeEdits, head_end->end);
  std::size_t f = h0 + n;  // where the quote would end if it began at h0
  std::size_t skip = f > slack + kAnchorEdgeChars ? f - slack - kAnchorEdgeChars : 0;
  std::size_t take = std::min(length, f + slack);
  auto tail_end = fuzzy_find_end(text, tail, kAnchorEdgeEdits, skip, take, f - kAnchorEdgeChars);
  if (!tail_end) return std::nullopt;
  std::size_t t = tail_end->end;
  if (t < h0 || distance_between(t - h0, n) > slack) return std::nullopt;
  return Place{h0, t, PlacementHow::Fuzzy};
}

Json block_json(const TextBlock& b) {
  Json j = Json::object();
  j["start"] = b.start;
  j["end"] = b.end;
  if (b.t_start_ms) j["t_start_ms"] = *b.t_start_ms;
  if (b.t_end_ms) j["t_end_ms"] = *b.t_end_ms;
  return j;
}

}  // namespace

std::string_view placement_how_text(PlacementHow how) noexcept {
  switch (how) {
    case PlacementHow::Offset: return "offset";
    case PlacementHow::Context: return "context";
    case PlacementHow::Fuzzy: return "fuzzy";
  }
  return "offset";
}

Json source_text_reply_to_json(const SourceTextReply& reply) {
  Json j = Json::object();
  j["kind"] = reply.source.kind;
  j["text"] = reply.source.text;
  Json blocks = Json::array();
  for (const auto& b : reply.source.blocks) blocks.push_back(block_json(b));
  j["blocks"] = std::move(blocks);
  Json placements = Json::array();
  for (const auto& p : reply.placements) {
    Json item = Json::object();
    item["id"] = p.id;
    item["start"] = p.place ? Json(p.place->start) : Json(nullptr);
    item["end"] = p.place ? Json(p.place->end) : Json(nullptr);
    item["how"] = p.place ? Json(placement_how_text(p.place->how)) : Json(nullptr);
    placements.push_back(std::move(item));
  }
  j["placements"] = std::move(placements);
  return j;
}

std::vector<TextHighlight> collect_text_highlights(const std::optional<JsonValue>& annotations) {
  std::vector<TextHighlight> highlights;
  if (!annotations || !annotations->is_object()) return highlights;
  auto list = annotations->find("highlights");
  if (list == annotations->end() || !list->is_array()) return highlights;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    auto kind = item.find("kind");
    auto id = item.find("id");
    if (kind == item.end() || *kind != "text" || id == item.end() || !id->is_string()) continue;
    auto anchor = text_anchor_from_json(item);
    if (!anchor) continue;
    highlights.push_back({id->get<std::string>(), std::move(*anchor)});
  }
  return highlights;
}

std::optional<Place> place_anchor(std::u32string_view text, const TextAnchor& anchor) {
  std::u32string quote = text::decode_utf8(anchor.quote);
  std::size_t n = quote.size();
  if (n == 0) return std::nullopt;
  std::uint64_t s = anchor.start, e = anchor.end;
  if (e <= text.size() && s + n == e && text.substr(static_cast<std::size_t>(s), n) == quote)
    return Place{s, e, PlacementHow::Offset};
  if (auto exact = exact_place(text, quote, anchor)) return exact;
  return fuzzy_place(text, quote, anchor.start);
}

std::optional<FuzzyEnd> fuzzy_find_end(std::u32string_view text, std::u32string_view pattern, std::size_t k,
                                       std::size_t skip, std::size_t take, std::size_t expected) {
  std::size_t m = pattern.size();
  take = std::min(take, text.size());
  std::vector<std::size_t> d(m + 1);
  for (std::size_t i = 0; i <= m; ++i) d[i] = std::min(i, k + 1);
  std::size_t r = std::min(m, k);
  std::optional<FuzzyEnd> best;
  std::size_t best_nearness = 0;
  for (std::size_t j = skip; j < take; ++j) {
    char32_t c = text[j];
    std::size_t top = std::min(r + 1, m);
    std::size_t diag = 0;
    for (std::size_t i = 1; i <= top; ++i) {
      std::size_t old = d[i];
      d[i] = std::min({k + 1, d[i - 1] + 1, old + 1, diag + (pattern[i - 1] == c ? 0 : 1)});
      diag = old;
    }
    r = top;
    while (r > 0 && d[r] > k) --r;
    if (r == m) {
      std::size_t end = j + 1;
      std::size_t estimated_start = end > m ? end - m : 0;
      std::size_t nearness = distance_between(estimated_start, expected);
      if (!best || d[m] < best->distance || (d[m] == best->distance && nearness < best_nearness)) {
        best = FuzzyEnd{d[m], end};
        best_nearness = nearness;
      }
    }
  }
  return best;
}

std::size_t fuzzy_find_start(std::u32string_view text, std::u32string_view pattern, std::size_t k,
                             std::size_t end) {
  std::size_t m = pattern.size();
  end = std::min(end, text.size());
  std::size_t w0 = end > m + k ? end - (m + k) : 0;
  std::size_t w = end - w0;
  if (w == 0) return end;
  // Both reversed: row j of the table is the distance to the j characters before `end`.
  std::u32string window(text.substr(w0, w).rbegin(), text.substr(w0, w).rend());
  std::u32string reversed(pattern.rbegin(), pattern.rend());
  std::vector<std::size_t> row(w + 1), next(w + 1);
  for (std::size_t j = 0; j <= w; ++j) row[j] = j;
  for (std::size_t i = 1; i <= m; ++i) {
    char32_t q = reversed[i - 1];
    next[0] = i;
    for (std::size_t j = 1; j <= w; ++j)
      next[j] = std::min({row[j] + 1, row[j - 1] + (q == window[j - 1] ? 0 : 1), next[j - 1] + 1});
    std::swap(row, next);
  }
  std::size_t best = 0;
  for (std::size_t j = 1; j <= w; ++j) {
    if (row[j] < row[best] || (row[j] == row[best] && distance_between(j, m) < distance_between(best, m)))
      best = j;
  }
  return end - best;
}

Result<SourceTextReply> read_source_text(const Db& db, std::string_view source_id) {
  SourceText source = QUILO_TRY(load_source_text(db, source_id));
  auto annotations = QUILO_TRY(load_annotations(db, source_id));
  std::u32string chars = text::decode_utf8(source.text);
  SourceTextReply reply;
  for (auto& highlight : collect_text_highlights(annotations))
    reply.placements.push_back({std::move(highlight.id), place_anchor(chars, highlight.anchor)});
  reply.source = std::move(source);
  return reply;
}

}  // namespace quilo::core
