#pragma once
// Storing source fingerprints and finding a live source whose wording is similar.
// The fingerprint itself and the similarity measure are in quilo/core/fingerprint.hpp.

#include <optional>
#include <string>
#include <string_view>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/fingerprint.hpp"

namespace quilo::core {

// Sources at least this similar count as the same document.
inline constexpr double kSimilarThreshold = 0.8;

// Each in a transaction or connection form and a Db form that runs alone.
[[nodiscard]] Result<void> upsert_source_fingerprint(Tx& tx, std::string_view source_id,
                                                     const Fingerprint& fp);
[[nodiscard]] Result<void> upsert_source_fingerprint(const Db& db, std::string_view source_id,
                                                     const Fingerprint& fp);
// The oldest live source whose fingerprint is similar, or none.
[[nodiscard]] Result<std::optional<std::string>> find_similar_source(Conn& conn, const Fingerprint& fp);
[[nodiscard]] Result<std::optional<std::string>> find_similar_source(const Db& db, const Fingerprint& fp);

}  // namespace quilo::core
