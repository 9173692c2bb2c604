#pragma once
// From a source's extracted segments to its chunks: page segments regrouped into sections by
// heading, each section cut into overlapping windows sized in model tokens (at most 510 with
// the passage prefix and the context header), transcript cues grouped by tokens and time.
// Pure computation; the indexing step stores the result.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quilo/core/store/extracted.hpp"
#include "quilo/ingest/steps/tokens.hpp"

namespace quilo::ingest::meta {
class Regex;
}

namespace quilo::ingest {

// A source's chunk as it is cut (stored by `replace_chunks`, seq = its place in the list).
using Chunk = core::NewChunk;

// A stretch of a source's text under one heading, never stored.
struct Section {
  // Paragraphs joined by two line feeds.
  std::string text;
  // (byte offset into text, page) with increasing offsets: where a paragraph of another page
  // than the last mark's starts.
  std::vector<std::pair<std::size_t, std::int64_t>> marks;
  std::optional<std::string> heading;
  std::optional<std::string> anchor;
  friend bool operator==(const Section&, const Section&) = default;
};

// The fixed patterns of the sectioning, compiled once per process.
const meta::Regex& blank_line_pattern();
// A paragraph that is a usual section heading of a paper, bare or numbered.
const meta::Regex& section_heading_pattern();
// A numbered heading line such as "3.2 Training data".
const meta::Regex& section_number_pattern();
// A reference-list heading: such sections are never chunked.
const meta::Regex& references_heading_pattern();

// Trimmed, trailing full stops removed, words joined by single spaces, lower-cased.
std::string normalize_heading(std::string_view heading);

// The page segments (in reading order) regrouped into sections.
std::vector<Section> build_sections(const std::vector<core::Segment>& pages);

// The bracketed line put before a chunk when it is embedded ("[Title · Heading — p. 4]\n"), or
// "" when there is nothing to say.
std::string context_header(std::string_view source_title, const Chunk& chunk);

struct Window {
  std::size_t size = 0;   // pieces a chunk aims at
  std::size_t slack = 0;  // how far the last chunk may run over
  friend bool operator==(const Window&, const Window&) = default;
};
Window chunk_window(std::string_view header, const TokenCounter& counter);

// Appends the section's chunks to `out`.
void chunk_section(const Section& section, std::string_view source_title, const TokenCounter& counter,
                   std::vector<Chunk>& out);

// The transcript cues (in reading order) as windows of at most three minutes.
std::vector<Chunk> chunk_transcript(const std::vector<core::Segment>& cues, std::string_view source_title,
                                    const TokenCounter& counter);

// Letters: ASCII letters, and from U+00AA on the characters with the Alphabetic property.
bool is_letter(char32_t c) noexcept;
std::size_t count_letters(std::string_view text) noexcept;

}  // namespace quilo::ingest
