// The stored list of citation-file offers.

#include "quilo/core/cite/bibliographies.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../store/fixture.hpp"
#include "quilo/core/settings.hpp"

namespace quilo::core {
namespace {

using testing::fails_with;

class OffersTest : public testing::StoreTest {
 protected:
  static Offer offer(std::string id, std::string path, std::uint64_t count = 3) {
    return {std::move(id), path, "refs.bib", "Thesis", "hash-" + path, count, "2025-11-15T10:20:30.123456Z"};
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto offers = citation_file_offers(db());
    EXPECT_TRUE(offers) << offers.error().display();
    if (offers)
      for (const auto& o : *offers) out.push_back(o.id);
    return out;
  }
  [[nodiscard]] std::optional<std::string> stored() {
    return value<std::string>("SELECT value_json FROM settings WHERE key = 'citation_file_offers'");
  }
  void store(std::string_view json) {
    exec(fmt::format("INSERT INTO settings (key, value_json) VALUES ('citation_file_offers', '{}')", json));
  }
};

TEST_F(OffersTest, NothingStored) {
  EXPECT_TRUE(citation_file_offers(db()).value().empty());
  EXPECT_EQ(find_citation_file_offer(db(), "x").value(), std::nullopt);
  EXPECT_EQ(take_citation_file_offer(db(), "x").value(), std::nullopt);
  EXPECT_EQ(stored(), std::nullopt);  // taking nothing writes nothing
}

TEST_F(OffersTest, StoredFormAndUnreadableValues) {
  ASSERT_TRUE(add_citation_file_offer(db(), offer("o1", "/home/u/refs.bib", 12)));
  EXPECT_EQ(stored(),
            R"([{"id":"o1","path":"/home/u/refs.bib","name":"refs.bib","folder":"Thesis",)"
            R"("hash":"hash-/home/u/refs.bib","count":12,"offered_at":"2025-11-15T10:20:30.123456Z"}])");

  exec("DELETE FROM settings");
  store("[]");
  EXPECT_TRUE(citation_file_offers(db()).value().empty());

  // Each of these reads as an empty list, and the next add replaces it.
  for (std::string_view bad :
       {R"([{"id":"a","path":"p","name":"n","folder":"f","hash":"h","offered_at":"t"}])",
        R"([{"id":"a","path":"p","name":"n","folder":"f","hash":"h","count":-1,"offered_at":"t"}])",
        R"([{"id":"a","path":"p","name":"n","folder":"f","hash":"h","count":1.5,"offered_at":"t"}])",
        R"([{"id":1,"path":"p","name":"n","folder":"f","hash":"h","count":1,"offered_at":"t"}])",
        R"({"id":"a"})", "[not json"}) {
    exec("DELETE FROM settings");
    store(bad);
    EXPECT_TRUE(citation_file_offers(db()).value().empty()) << bad;
    ASSERT_TRUE(add_citation_file_offer(db(), offer("new", "/p")));
    EXPECT_EQ(ids(), std::vector<std::string>{"new"}) << bad;
  }
}

TEST_F(OffersTest, AddReplacesThePathAndKeepsTheNewest50) {
  ASSERT_TRUE(add_citation_file_offer(db(), offer("a", "/one.bib")));
  ASSERT_TRUE(add_citation_file_offer(db(), offer("b", "/two.bib")));
  ASSERT_TRUE(add_citation_file_offer(db(), offer("c", "/one.bib")));
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c"}));

  for (int i = 0; i < 49; ++i)
    ASSERT_TRUE(add_citation_file_offer(db(), offer(fmt::format("n{}", i), fmt::format("/f{}", i))));
  auto all = ids();
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front(), "c");  // "b" was the oldest of 51
  EXPECT_EQ(all.back(), "n48");
}

TEST_F(OffersTest, FindAndTake) {
  ASSERT_TRUE(save_citation_file_offers(db(), {offer("a", "/a"), offer("b", "/b"), offer("c", "/c")}));
  EXPECT_EQ(find_citation_file_offer(db(), "b").value(), offer("b", "/b"));
  EXPECT_EQ(take_citation_file_offer(db(), "b").value(), offer("b", "/b"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(take_citation_file_offer(db(), "b").value(), std::nullopt);
  EXPECT_EQ(find_citation_file_offer(db(), "B").value(), std::nullopt);

  poison();
  EXPECT_TRUE(
      fails_with(take_citation_file_offer(db(), "a"), CoreErrorKind::Invalid, "database lock poisoned"));
  EXPECT_TRUE(fails_with(citation_file_offers(db()), CoreErrorKind::Invalid, "database lock poisoned"));
}

}  // namespace
}  // namespace quilo::core
