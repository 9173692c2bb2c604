#pragma once
// A source's reference list (the rows of `source_references`, derived from its own text and
// replaced whole each time it is indexed), the links from its entries to library sources,
// the queries of the library-wide passes, and the notes that one source duplicates another.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

// One entry of a source's reference list; `source_id` and `position` are set when the list
// is stored.
struct SourceReference {
  std::string source_id;
  std::int64_t position = 0;
  std::string raw;  // the entry as printed, white space collapsed
  std::optional<std::string> label;
  std::optional<std::string> doi;  // lower case, without a resolver address
  std::optional<std::string> title;
  std::optional<std::string> authors;  // as printed
  std::optional<std::int64_t> year;
  std::optional<std::int64_t> page;  // 1-based PDF page
  std::optional<std::string> cited_source_id;
  friend bool operator==(const SourceReference&, const SourceReference&) = default;
};

// Replaces the source's whole list with `entries` in list order (positions 0, 1, 2, ...;
// the entries' own source_id and position are ignored). All or nothing; returns how many
// rows were stored.
[[nodiscard]] Result<std::size_t> replace_source_references(Tx& tx, std::string_view source_id,
                                                            const std::vector<SourceReference>& entries);
[[nodiscard]] Result<std::size_t> replace_source_references(const Db& db, std::string_view source_id,
                                                            const std::vector<SourceReference>& entries);
[[nodiscard]] Result<std::vector<SourceReference>> load_source_references(Conn& conn,
                                                                          std::string_view source_id);
[[nodiscard]] Result<std::vector<SourceReference>> load_source_references(const Db& db,
                                                                          std::string_view source_id);

// Sets every entry's cited_source_id (overwriting it): the first live source other than
// `source_id` whose lower-cased DOI equals the entry's DOI, else the first whose title key
// matches the entry's title, else none. Writes nothing; on failure the entries are unchanged.
[[nodiscard]] Result<void> resolve_cited_sources(Conn& conn, std::string_view source_id,
                                                 std::vector<SourceReference>& entries);
[[nodiscard]] Result<void> resolve_cited_sources(const Db& db, std::string_view source_id,
                                                 std::vector<SourceReference>& entries);

// Live sources that have chunks but no language.
[[nodiscard]] Result<std::vector<std::string>> sources_without_language(Conn& conn);
// Live sources that have segments but no stored reference list.
[[nodiscard]] Result<std::vector<std::string>> sources_without_references(Conn& conn);

// ---- duplicates ----

// The settings key prefix of the duplicate notes; the key is the prefix and the id of the
// source found to be a duplicate.
inline constexpr std::string_view kDuplicateKeyPrefix = "identity_duplicate:";

// A note that `source_id` is the same work as `duplicate_of`, stored as a compact JSON object
// with the members in this order.
struct Duplicate {
  std::string source_id;
  std::string duplicate_of;
  std::string by;  // "arxiv_id" or "doi"
  std::string value;
  std::string found_at;  // RFC 3339, UTC
  friend bool operator==(const Duplicate&, const Duplicate&) = default;
};

// Another source (not `source_id`) whose `column` equals `value` without regard to ASCII
// case: a live one before one in the trash, then the smallest id. `column` is "doi" or
// "arxiv_id"; any other name is taken as "arxiv_id".
[[nodiscard]] Result<std::optional<std::string>> find_duplicate_source(Conn& conn, std::string_view source_id,
                                                                       std::string_view column,
                                                                       std::string_view value);
[[nodiscard]] Result<std::optional<std::string>> find_duplicate_source(const Db& db,
                                                                       std::string_view source_id,
                                                                       std::string_view column,
                                                                       std::string_view value);
// Writes the note for `source_id` with the current time, replacing an earlier one.
[[nodiscard]] Result<void> record_duplicate(Tx& tx, std::string_view source_id, std::string_view duplicate_of,
                                            std::string_view by, std::string_view value);
[[nodiscard]] Result<void> record_duplicate(const Db& db, std::string_view source_id,
                                            std::string_view duplicate_of, std::string_view by,
                                            std::string_view value);
// Every stored note in key order; a value that does not read as a note is skipped.
[[nodiscard]] Result<std::vector<Duplicate>> read_metadata_settings(Conn& conn);
[[nodiscard]] Result<std::vector<Duplicate>> read_metadata_settings(const Db& db);

}  // namespace quilo::core
