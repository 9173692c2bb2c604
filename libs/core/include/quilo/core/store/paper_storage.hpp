#pragma once
// How the library's papers are kept: copies inside the library folder, or links to the
// person's own files; the summary of both, and moving papers from one form to the other.

#include <cstdint>
#include <string_view>

#include "quilo/base/json.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/settings.hpp"

namespace quilo::core {

struct KeptFiles {
  std::uint64_t linked = 0;
  std::uint64_t linked_bytes = 0;
  std::uint64_t missing = 0;
  std::uint64_t copies = 0;
  std::uint64_t copies_bytes = 0;
  friend bool operator==(const KeptFiles&, const KeptFiles&) = default;
};
QUILO_JSON_RECORD(KeptFiles, linked, linked_bytes, missing, copies, copies_bytes)

struct PaperStorageSummary {
  std::string storage;  // "copy" or "link"
  KeptFiles kept;
};
QUILO_JSON_RECORD(PaperStorageSummary, storage, kept)

struct StorageMoveResult {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t skipped = 0;
  friend bool operator==(const StorageMoveResult&, const StorageMoveResult&) = default;
};
QUILO_JSON_RECORD(StorageMoveResult, count, bytes, skipped)

// The setting and what the linked and copied papers hold now; files that cannot be
// examined only lower the counts.
[[nodiscard]] Result<PaperStorageSummary> paper_storage_summary(const Db& db);
[[nodiscard]] Result<void> set_paper_storage(const Db& db, PaperStorage storage);
// Turns copies into links to identical files the paper finder found (same length, same
// SHA-256 as the copy's recorded hash), then deletes the copies.
[[nodiscard]] Result<StorageMoveResult> free_up_paper_storage(const Db& db);
// Copies linked files into the library; a file that cannot be copied is skipped.
[[nodiscard]] Result<StorageMoveResult> copy_in_linked_papers(const Db& db);

}  // namespace quilo::core
