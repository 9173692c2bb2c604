#pragma once
// The queue of sources whose authors or year are missing, and the writes that fill them
// from what a language model read in the document's first pages.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::core {

struct FoundDetails {
  std::vector<Author> authors;
  std::optional<std::int64_t> year;
  std::optional<std::string> venue;
};

// Each in a connection (reads) or transaction (writes) form and a Db form that runs alone.

// Untried live sources with missing details, oldest first. The Db form reads on the
// reader pool even while the writer lock is poisoned.
[[nodiscard]] Result<std::vector<std::string>> details_gap_candidates(Conn& conn);
[[nodiscard]] Result<std::vector<std::string>> details_gap_candidates(const Db& db);
// The text of the first two pages, at most 6,000 characters.
[[nodiscard]] Result<std::string> details_source_text(Conn& conn, std::string_view source_id);
[[nodiscard]] Result<std::string> details_source_text(const Db& db, std::string_view source_id);
// Fills only the gaps, never over the user's own edits; true when the source changed.
// The current details are read in the same transaction as the write.
[[nodiscard]] Result<bool> apply_found_details(Tx& tx, std::string_view source_id, const FoundDetails& found);
[[nodiscard]] Result<bool> apply_found_details(const Db& db, std::string_view source_id,
                                               const FoundDetails& found);
// Adds the source to the tried list, read and written in one transaction.
[[nodiscard]] Result<void> mark_details_tried(Tx& tx, std::string_view source_id);
[[nodiscard]] Result<void> mark_details_tried(const Db& db, std::string_view source_id);

}  // namespace quilo::core
