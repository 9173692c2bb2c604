#pragma once
// Reference lists: cutting a source's reference section into entries, reading each entry's
// authors, year, title and DOI, and keeping `source_references` in step with the source's
// text. The parsers are pure computation over text: they never fail, and what they cannot
// read stays empty.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/references.hpp"

namespace quilo::ingest::meta {

// One titled section of a source's page text: paragraphs (each trimmed) joined with exactly
// two line feeds; `pages` pairs a byte offset of `text` with the 1-based page from there on,
// in ascending order (may be empty).
struct TextSection {
  std::string text;
  std::vector<std::pair<std::size_t, std::int64_t>> pages;
  std::optional<std::string> heading;
  std::optional<std::string> anchor;
};

// One entry cut from a list, before its fields are read.
struct RawEntry {
  std::string text;                  // without its marker, at most 1200 bytes
  std::optional<std::string> label;  // "12" in a numbered list, "Smi19" in a label list
  std::optional<std::int64_t> page;  // where the entry starts
};

// ---- one entry ----

struct EntryYear {
  std::int64_t year = 0;
  std::size_t start = 0;  // byte offsets of its four digits
  std::size_t end = 0;
  friend bool operator==(const EntryYear&, const EntryYear&) = default;
};

// The entry's fields, or none when it has fewer than 8 letters. `last_year_wins` is true for
// lists cut at markers (numbered or label lists), false for author-year lists.
[[nodiscard]] std::optional<core::SourceReference> parse_reference_entry(const RawEntry& entry,
                                                                         bool last_year_wins);
// The DOI of a text: lower-case, without a resolver address, broken lines joined once.
[[nodiscard]] std::optional<std::string> find_entry_doi(std::string_view text);
// The publication year: the first year in parentheses, else the first (or, with
// `last_year_wins`, the last) free-standing one; years after `max_year` never count, and a
// parenthesised one after it means no year at all. The default bound is next year.
[[nodiscard]] std::optional<EntryYear> find_entry_year(std::string_view text, bool last_year_wins);
[[nodiscard]] std::optional<EntryYear> find_entry_year(std::string_view text, bool last_year_wins,
                                                       std::int64_t max_year);
// The text with DOIs, links, arXiv identifiers and archive numbers replaced by a space.
std::string strip_identifier_noise(std::string_view text);
[[nodiscard]] std::optional<std::string> clean_author_block(std::string_view text);
[[nodiscard]] std::optional<std::string> title_candidate(std::string_view text);
[[nodiscard]] std::optional<std::string> title_after_authors(std::string_view text, std::size_t offset);
std::vector<std::size_t> sentence_ends(std::string_view text);
bool is_initials(std::string_view text);
std::vector<std::string> author_name_pieces(std::string_view authors);
// "Smith", "Smith and Lee" or "Smith et al.", then the year: the label of an entry whose
// list prints none.
[[nodiscard]] std::optional<std::string> author_year_label(std::string_view authors,
                                                           std::optional<std::int64_t> year);

// ---- one section ----

// The entries of one reference section in list order (source_id, position and
// cited_source_id not set); empty when the section holds no recognisable list.
std::vector<core::SourceReference> parse_reference_section(const TextSection& section);

// Whether a heading names a reference list ("References", "7 References", "VII.
// Bibliography", "Works cited"...).
bool is_references_heading(std::string_view heading);

// ---- the stored list ----

// Finds the source's reference sections in its segments, parses them, links the entries to
// library sources and replaces the source's stored list in one transaction. Returns how many
// entries were stored; on failure the stored list stays as it was.
[[nodiscard]] core::Result<std::size_t> parse_reference_list(const core::Db& db, std::string_view source_id,
                                                             const std::vector<core::Segment>& segments);

// The language of a source's chunks as an ISO 639-1 code, or none.
using LanguageDetector = std::function<std::optional<std::string>(const std::vector<core::Chunk>&)>;

// The background pass over a whole library: sets the language of sources that have chunks
// but none, then, once per library, parses the reference lists of sources that have segments
// but no stored list. Reports its failures in the log and never fails.
void detect_library_languages(const core::Db& db, const LanguageDetector& detect_language);
// The same with the process's language detector.
void detect_library_languages(const core::Db& db);

}  // namespace quilo::ingest::meta
