#pragma once
// What a person made on a source that turned out to be a copy of another: before the copy is
// removed for good, its folders, tags, notes and annotations move to the source that stays.

#include <string_view>

#include "quilo/base/time.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

// In one transaction: the duplicate's folder and tag memberships are added to the kept
// source's, its notes are attached to the kept source, and its annotation document is taken
// over when the kept source has none; when both have one, the duplicate's "highlights" and
// "strokes" items whose "id" the kept document lacks are appended to the kept document's
// lists. The duplicate keeps its own rows. Invalid "the two sources are the same" for equal
// ids; Invalid "stored annotations: {}" when a document to combine is not JSON; the save's
// size limit.
[[nodiscard]] Result<void> carry_over_duplicate(Tx& tx, std::string_view kept_id,
                                                std::string_view duplicate_id, base::SystemTime now);
[[nodiscard]] Result<void> carry_over_duplicate(const Db& db, std::string_view kept_id,
                                                std::string_view duplicate_id, base::SystemTime now);

}  // namespace quilo::core
