#pragma once
// Keyword ranking without a lookup per match. The full-text engine's own bm25 reads each matching
// row's token count from the table's size records, one lookup per row, which costs most of a
// search for a common word. `quilo_bm25` is the same function (the same formula, computed in the
// same order, so the same values) over those counts held in memory: read once per state of the
// table and kept for the process, checked against the table's structure record (rewritten by
// every change to the table) before each use.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/sqlite.hpp"

namespace quilo::embed::detail {

inline constexpr std::string_view kRankFunction = "quilo_bm25";

// Every row's token count over all columns, by row id.
class DocSizes {
 public:
  explicit DocSizes(std::vector<std::pair<std::int64_t, std::int32_t>> rows) : rows_(std::move(rows)) {}
  [[nodiscard]] std::optional<std::int32_t> find(std::int64_t rowid) const;
  std::size_t size() const noexcept { return rows_.size(); }

 private:
  std::vector<std::pair<std::int64_t, std::int32_t>> rows_;  // sorted by row id
};

// The counts of `table` ("chunks_fts" or "chunks_trigram") as the connection's open read
// transaction sees them; none when the table's records cannot be read that way (the engine's
// bm25 then reads them row by row).
[[nodiscard]] core::Result<std::shared_ptr<const DocSizes>> doc_sizes(core::Conn& conn,
                                                                      const std::filesystem::path& folder,
                                                                      std::string_view table);

// Registers `quilo_bm25(table, weights…, sizes)` on the connection unless it is there already;
// false when the engine offers no way to (callers then rank with bm25).
bool ensure_rank_function(core::Conn& conn);

// Binds the counts as the ranking function's last argument (NULL: read row by row).
[[nodiscard]] core::Result<void> bind_doc_sizes(core::sql::Statement& stmt, int index, const DocSizes* sizes);

}  // namespace quilo::embed::detail
