#pragma once
// The library profile: what the library is about, as at most eight themes, each a group of
// sources with its keywords and how many of them were read. It is computed from the sources'
// vectors (weighted spherical k-means), named by each group's most distinctive words, and kept as
// one JSON document in the settings row "library_profile" so that readers need not recompute it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::embed {

namespace library_profile {
struct Theme {
  std::string label;
  std::vector<std::string> keywords;    // best first
  std::vector<std::string> source_ids;  // most central first
  std::uint64_t sources = 0;
  std::uint64_t read = 0;  // members that count as read
  friend bool operator==(const Theme&, const Theme&) = default;
};
}  // namespace library_profile

struct LibraryProfile {
  std::vector<library_profile::Theme> themes;  // largest first
  std::uint64_t source_count = 0;              // sources whose vectors took part
  std::string computed_at;                     // RFC 3339, UTC, six fractional digits
  friend bool operator==(const LibraryProfile&, const LibraryProfile&) = default;
};

inline constexpr std::string_view kProfileSetting = "library_profile";
// Fewer sources with a usable vector give no profile.
inline constexpr std::size_t kProfileMinSources = 6;
inline constexpr std::size_t kMaxThemes = 8;
inline constexpr std::size_t kThemeKeywords = 8;

// The stored and interface form: compact JSON, keys in field order.
std::string library_profile_json(const LibraryProfile& profile);
// Every key once (in any order; others passed over), counts as non-negative integers; anything
// else reads as no profile.
[[nodiscard]] std::optional<LibraryProfile> read_library_profile(std::string_view json);

// The stored profile; none when there is none or it does not read as one. Never computes.
[[nodiscard]] core::Result<std::optional<LibraryProfile>> load_library_profile(const core::Db& db);
// Computes the profile from the source vectors of the model and stores it, or removes the stored
// one when the library yields none (fewer than six sources with a usable vector).
[[nodiscard]] core::Result<std::optional<LibraryProfile>> compute_library_profile(const core::Db& db,
                                                                                  std::string_view model_id);
// The computation alone.
[[nodiscard]] core::Result<std::optional<LibraryProfile>> derive_library_profile(const core::Db& db,
                                                                                 std::string_view model_id);

// How much a source pulls its theme's centre: a draft 1.5; read 1.0; skimmed 0.5; unread 0.2.
float source_weight(const core::Source& source);
// A read mark, or no mark and 600 active seconds or more.
bool counts_as_read(const core::Source& source);
// round(√(n / 2)), kept within 3 … 8.
std::size_t theme_count(std::size_t points);

// ---- keywords ----

// Words of academic writing that name no theme.
extern const std::array<std::string_view, 54> kDomainStopWords;

// The lower-cased words of a text that may name a theme: runs of letters and digits of three
// characters or more, without digits, and in neither stop list.
std::vector<std::string> keyword_tokens(std::string_view text);

// For each cluster, at most eight of its documents' tokens, best first: how rare the word is in
// the library, times the share of the cluster's documents using it, times its share of their
// text. A word that every document with words uses never scores.
std::vector<std::vector<std::string>> theme_keywords(std::span<const std::vector<std::string>> documents,
                                                     std::span<const std::size_t> assignments,
                                                     std::size_t clusters);

}  // namespace quilo::embed
