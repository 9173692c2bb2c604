#pragma once
// Fingerprints of a document's first pages, to recognise a copy saved under another name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

struct Fingerprint {
  std::vector<std::uint64_t> sketch;  // the smallest distinct run hashes, ascending, <= 256
  std::uint64_t runs = 0;             // distinct three-word runs
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

inline constexpr double kSimilarThreshold = 0.8;

Result<void> upsert_source_fingerprint(const Db& db, std::string_view source_id, const Fingerprint& fp);
// The oldest live source whose fingerprint is similar, or none.
Result<std::optional<std::string>> find_similar_source(const Db& db, const Fingerprint& fp);
double fingerprint_similarity(const Fingerprint& a, const Fingerprint& b);

}  // namespace quilo::core
