#pragma once
// Bibliographic details typed or corrected by a person: cleaned, checked and stored in one
// update that marks them as set by hand.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::ingest::meta {

// The details as typed. The DOI may be bare, a resolver address or after "doi:"; the arXiv
// id bare, after "arXiv:" or an arXiv address, with or without a version.
struct MetadataEdit {
  std::optional<std::int64_t> year;
  std::string title;
  std::vector<std::string> authors;  // one author per text, in order
  std::optional<std::string> venue;
  std::optional<std::string> doi;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> abstract;
};

// Stores the edit as the source's details (every field written: absent or blank ones clear
// what was stored) with the status "manual", and returns the details as stored. Nothing is
// written when a check fails: Invalid "a title is required", "year {n}" (outside 1000 to
// 9999), "{typed} isn't a DOI (10.xxxx/...)", "{typed} isn't an arXiv ID"; NotFound
// "source {id}"; Conflict "another source has DOI {doi}".
[[nodiscard]] core::Result<core::Metadata> save_manual_metadata(const core::Db& db,
                                                                std::string_view source_id,
                                                                const MetadataEdit& edit);

}  // namespace quilo::ingest::meta
