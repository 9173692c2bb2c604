#pragma once
// Pending offers to keep a citation file found on the computer in step with the library,
// kept as one JSON list in the settings key "citation_file_offers": oldest first, at most
// 50, at most one per path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

inline constexpr std::string_view kCitationFileOffersKey = "citation_file_offers";
inline constexpr std::size_t kMaxCitationFileOffers = 50;

struct Offer {
  std::string id;    // a UUID made with the offer
  std::string path;  // full path of the citation file
  std::string name;  // the file's name, for display
  std::string folder;
  std::string hash;         // the file's hash when offered
  std::uint64_t count = 0;  // references read from the file
  std::string offered_at;
  friend bool operator==(const Offer&, const Offer&) = default;
};
QUILO_JSON_RECORD(Offer, id, path, name, folder, hash, count, offered_at)

// The stored offers, oldest first; empty when none are stored or the stored value does
// not read as a list of offers (it is replaced by the next write).
[[nodiscard]] Result<std::vector<Offer>> citation_file_offers(Conn& conn);
[[nodiscard]] Result<std::vector<Offer>> citation_file_offers(const Db& db);
// Replaces the stored list.
[[nodiscard]] Result<void> save_citation_file_offers(Tx& tx, const std::vector<Offer>& offers);
[[nodiscard]] Result<void> save_citation_file_offers(const Db& db, const std::vector<Offer>& offers);
// Adds the offer as the newest, replacing any offer for the same path and dropping the
// oldest beyond 50. The read and the write are one transaction.
[[nodiscard]] Result<void> add_citation_file_offer(Tx& tx, const Offer& offer);
[[nodiscard]] Result<void> add_citation_file_offer(const Db& db, const Offer& offer);
[[nodiscard]] Result<std::optional<Offer>> find_citation_file_offer(Conn& conn, std::string_view id);
[[nodiscard]] Result<std::optional<Offer>> find_citation_file_offer(const Db& db, std::string_view id);
// Removes the offer with that id and answers it; none (and nothing written) when no offer
// has it. The read and the write are one transaction.
[[nodiscard]] Result<std::optional<Offer>> take_citation_file_offer(Tx& tx, std::string_view id);
[[nodiscard]] Result<std::optional<Offer>> take_citation_file_offer(const Db& db, std::string_view id);

}  // namespace quilo::core
