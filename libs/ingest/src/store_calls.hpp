#pragma once
// Every call of the extraction steps into the record store, in one place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::ingest::detail {

// The source's row as it is now; NotFound "source {id}" without one.
[[nodiscard]] core::Result<core::Source> load_source(const core::Db& db, std::string_view id);
// Whether the user set the source's details by hand (they are then kept).
[[nodiscard]] core::Result<bool> details_set_by_hand(const core::Db& db, std::string_view id);
// The file the source's text is read from; NotFound "file for source {id}" without one.
[[nodiscard]] core::Result<std::filesystem::path> source_file(const core::Db& db, std::string_view id);

// Replaces the source's segments, removes its figures and updates its row.
[[nodiscard]] core::Result<void> save_extraction(const core::Db& db, std::string_view id,
                                                 const std::vector<core::Segment>& segments,
                                                 const core::SourceFieldUpdate& update);

struct DraftFiles {
  std::string kind;  // "latex" or "docx"
  std::string path;
  std::optional<std::string> main_file;
};
// The draft whose own-work row the source is; none for another source.
[[nodiscard]] core::Result<std::optional<DraftFiles>> draft_of_source(const core::Db& db,
                                                                      std::string_view source_id);
// The draft's word count for the day (YYYY-MM-DD); a later count that day replaces it.
[[nodiscard]] core::Result<void> record_writing_day(const core::Db& db, std::string_view draft_id,
                                                    std::string_view day, std::int64_t words);

}  // namespace quilo::ingest::detail
