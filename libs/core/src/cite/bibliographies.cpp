// The list of pending citation-file offers in the settings store.

#include "quilo/core/cite/bibliographies.hpp"

#include <algorithm>

#include "quilo/base/error.hpp"
#include "quilo/core/settings.hpp"

namespace quilo::core {

namespace {

std::vector<Offer> read_offers(const std::optional<std::string>& stored) {
  if (!stored) return {};
  try {
    return JsonValue::parse(*stored).get<std::vector<Offer>>();
  } catch (const JsonValue::exception&) {
    return {};  // not a list of offers: read as empty, replaced by the next write
  }
}

std::string offers_json(const std::vector<Offer>& offers) {
  return Json(offers).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Result<std::vector<Offer>> citation_file_offers(Conn& conn) {
  return read_offers(QUILO_TRY(get_setting(conn, kCitationFileOffersKey)));
}

Result<std::vector<Offer>> citation_file_offers(const Db& db) {
  return db.read([](Conn& c) { return citation_file_offers(c); });
}

Result<void> save_citation_file_offers(Tx& tx, const std::vector<Offer>& offers) {
  return put_setting(tx, kCitationFileOffersKey, offers_json(offers));
}

Result<void> save_citation_file_offers(const Db& db, const std::vector<Offer>& offers) {
  std::string json = offers_json(offers);  // built before the writer is locked
  return write_alone(db, [&](Tx& tx) { return put_setting(tx, kCitationFileOffersKey, json); });
}

Result<void> add_citation_file_offer(Tx& tx, const Offer& offer) {
  return tx.atomic([&]() -> Result<void> {
    auto offers = QUILO_TRY(citation_file_offers(tx));
    std::erase_if(offers, [&](const Offer& o) { return o.path == offer.path; });
    offers.push_back(offer);
    if (offers.size() > kMaxCitationFileOffers)
      offers.erase(offers.begin(),
                   offers.begin() + static_cast<std::ptrdiff_t>(offers.size() - kMaxCitationFileOffers));
    return save_citation_file_offers(tx, offers);
  });
}

Result<void> add_citation_file_offer(const Db& db, const Offer& offer) {
  return write_alone(db, [&](Tx& tx) { return add_citation_file_offer(tx, offer); });
}

Result<std::optional<Offer>> find_citation_file_offer(Conn& conn, std::string_view id) {
  for (auto& o : QUILO_TRY(citation_file_offers(conn)))
    if (o.id == id) return std::optional<Offer>{std::move(o)};
  return std::optional<Offer>{};
}

Result<std::optional<Offer>> find_citation_file_offer(const Db& db, std::string_view id) {
  return db.read([&](Conn& c) { return find_citation_file_offer(c, id); });
}

Result<std::optional<Offer>> take_citation_file_offer(Tx& tx, std::string_view id) {
  return tx.atomic([&]() -> Result<std::optional<Offer>> {
    auto offers = QUILO_TRY(citation_file_offers(tx));
    auto it = std::find_if(offers.begin(), offers.end(), [&](const Offer& o) { return o.id == id; });
    if (it == offers.end()) return std::optional<Offer>{};
    Offer taken = std::move(*it);
    offers.erase(it);
    QUILO_TRY_VOID(save_citation_file_offers(tx, offers));
    return std::optional<Offer>{std::move(taken)};
  });
}

Result<std::optional<Offer>> take_citation_file_offer(const Db& db, std::string_view id) {
  return write_alone(db, [&](Tx& tx) { return take_citation_file_offer(tx, id); });
}

}  // namespace quilo::core
