#include <gtest/gtest.h>

#include <random>
#include <set>

#include "library_support.hpp"
#include "quilo/base/text.hpp"
#include "quilo/embed/search.hpp"
#include "search/rank.hpp"

namespace quilo::embed {
namespace {

using namespace test_support;
using Strings = std::vector<std::string>;

TEST(StopWords, AreTheDistinctLowerCaseWordsOfTheTable) {
  const std::set<std::string_view> distinct(kStopWords.begin(), kStopWords.end());
  EXPECT_EQ(distinct.size(), kStopWords.size());
  for (auto w : kStopWords) EXPECT_EQ(text::to_lower(w), w);
  EXPECT_FALSE(distinct.contains(""));
  EXPECT_TRUE(is_stop_word("yourselves"));
  EXPECT_FALSE(is_stop_word("The"));  // compared after lower-casing, by the caller
}

TEST(KeywordTerms, AreLowerCasedRunsOfLettersAndDigitsOutsideCjk) {
  struct Case {
    std::string query;
    Strings terms;
  };
  const std::vector<Case> cases = {
      {"COVID-19 vaccines", {"covid", "19", "vaccines"}},
      {"don't", {"don", "t"}},
      {"na\u00efve Stra\u00dfe", {"na\u00efve", "stra\u00dfe"}},
      {"the of and", {}},
      {"Graph graph GRAPH", {"graph"}},
      {"\u6771\u4eac\u5927\u5b66\u306e\u7814\u7a76", {}},
      {"AI\u6771\u4eac", {"ai"}},
      {"x\u00b2 \u2153 \u0394\u0399\u039a\u0397", {"x\u00b2", "\u2153", "\u03b4\u03b9\u03ba\u03b7"}},
      {"  --  ", {}},
  };
  for (const auto& c : cases) {
    std::unordered_set<std::string> seen;
    EXPECT_EQ(keyword_terms(c.query, seen), c.terms) << c.query;
    EXPECT_EQ(seen.size(), c.terms.size());
  }
  // The caller's set carries over: what was seen is not given again.
  std::unordered_set<std::string> seen{"graph"};
  EXPECT_EQ(keyword_terms("graph theory", seen), Strings{"theory"});
  EXPECT_TRUE(seen.contains("theory"));
}

TEST(KeywordTerms, IsCjkCoversTheNineRanges) {
  for (char32_t c : {U'\u1100', U'\u11ff', U'\u3040', U'\u30ff', U'\u3130', U'\u318f', U'\u31f0', U'\u31ff',
                     U'\u3400', U'\u4dbf', U'\u4e00', U'\u9fff', U'\uac00', U'\ud7af', U'\uff66', U'\uff9f',
                     U'\U00020000', U'\U0002ffff'})
    EXPECT_TRUE(is_cjk(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : {U'\u10ff', U'\u1200', U'\u303f', U'\u3100', U'\u3190', U'\u4dc0', U'\ua000', U'\ud7b0',
                     U'\uff65', U'\uffa0', U'\U0001ffff', U'\U00030000', U'a'})
    EXPECT_FALSE(is_cjk(c)) << static_cast<std::uint32_t>(c);
}

TEST(KeywordSearch, EachTermIsAQuotedPhrase) {
  EXPECT_EQ(match_expression(Strings{"cat", "dog"}), R"("cat" OR "dog")");
  EXPECT_EQ(match_expression(Strings{"say\"hi"}), R"("say""hi")");
  EXPECT_EQ(match_expression(Strings{}), "");
  EXPECT_EQ(ids_json({"a\"b"}), R"(["a\"b"])");
}

class Keywords : public LibraryTest {
 protected:
  std::vector<std::int64_t> search(std::string_view table, const Strings& terms,
                                   const std::unordered_set<std::string>& scope = {"a", "b"},
                                   std::size_t limit = 50) {
    auto r = keyword_search(db(), table, terms, scope, limit);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : std::vector<std::int64_t>{};
  }
};

TEST_F(Keywords, FindsStemmedWordsOfTheScopeHeadingsWeighingMore) {
  add_source("a");
  add_source("b");
  add_source("c");
  std::vector<core::NewChunk> a(3);
  a[0] = {.heading = "Notes", .text = "We used networks of sensors."};
  a[1] = {.heading = "Graph", .text = "edges and nodes of plot"};
  a[2] = {.heading = "Other", .text = "Nothing to see here at all now."};
  const auto ids_a = set_chunks("a", a);
  std::vector<core::NewChunk> b(1);
  b[0] = {.heading = "Nodes", .text = "graph and edges of plot"};
  const auto ids_b = set_chunks("b", b);
  set_texts("c", {"graph networking"});

  EXPECT_EQ(search(kWordTable, {"networking"}), std::vector<std::int64_t>{ids_a[0]});
  // The same lengths, the term once each: the one with it in its heading first.
  EXPECT_EQ(search(kWordTable, {"graph"}), (std::vector<std::int64_t>{ids_a[1], ids_b[0]}));
  EXPECT_EQ(search(kWordTable, {"graph"}, {"c"}).size(), 1u);
  EXPECT_TRUE(search(kWordTable, {"graph"}, {}).empty());
  EXPECT_TRUE(search(kWordTable, {}).empty());
}

TEST_F(Keywords, OperatorWordsAndPunctuationAreSearchedAsText) {
  add_source("a");
  const auto ids = set_texts("a", {"the NEAR field and NOT gates", "col: (x) -y \"quoted\" *"});
  EXPECT_EQ(search(kWordTable, {"NEAR"}), std::vector<std::int64_t>{ids[0]});
  EXPECT_EQ(search(kWordTable, {"not"}), std::vector<std::int64_t>{ids[0]});
  EXPECT_EQ(search(kWordTable, {"\"quoted\""}), std::vector<std::int64_t>{ids[1]});
  EXPECT_EQ(search(kWordTable, {"col:", "(x)", "-y", "*", "AND", "^"}).size(), 2u);
}

TEST_F(Keywords, TheLimitKeepsTheBestWithTiesInIdOrder) {
  add_source("a");
  const auto ids = set_texts("a", Strings(80, "the same words about sparrows"));
  const auto found = search(kWordTable, {"sparrows"}, {"a"}, 50);
  EXPECT_EQ(found, std::vector<std::int64_t>(ids.begin(), ids.begin() + 50));
}

TEST_F(Keywords, ANarrowScopeIsRankedOnItsOwn) {
  add_source("a");
  add_source("b");
  // Hundreds of better matches outside the scope come before the scope's own.
  std::vector<core::NewChunk> strong(300, core::NewChunk{.heading = "Wrens", .text = "wrens wrens"});
  const auto a = set_chunks("a", strong);
  const auto b = set_texts(
      "b", {"one wren among many other words here", "and a second wren in a longer text than that"});
  EXPECT_EQ(search(kWordTable, {"wren"}, {"b"}, 50), b);
  const auto both = search(kWordTable, {"wren"}, {"a", "b"}, 50);
  EXPECT_EQ(both, std::vector<std::int64_t>(a.begin(), a.begin() + 50));
}

TEST_F(Keywords, TheTrigramTableHoldsOnlyCjkChunks) {
  add_source("a");
  const auto ids =
      set_texts("a", {"\u6771\u4eac\u5927\u5b66\u306e\u7814\u7a76", "Tokyo university research"});
  EXPECT_EQ(search(kTrigramTable, {"\u4eac\u5927\u5b66"}), std::vector<std::int64_t>{ids[0]});
  EXPECT_TRUE(search(kTrigramTable, {"Tok"}).empty());
  auto refused = keyword_search(db(), "chunks; DROP TABLE chunks", Strings{"x"}, {"a"}, 5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "invalid input: no full-text table chunks; DROP TABLE chunks");
}

// Chunks of random words from a small vocabulary, so that lengths and frequencies vary.
class Ranking : public Keywords {
 protected:
  void fill(std::string_view source, std::size_t chunks, std::uint32_t seed) {
    static const Strings vocabulary = {"heron", "egret", "stork", "crane", "ibis", "rail", "coot", "grebe"};
    std::mt19937 rng(seed);
    std::vector<core::NewChunk> list;
    for (std::size_t i = 0; i < chunks; ++i) {
      core::NewChunk c;
      for (std::size_t w = 0, n = 1 + rng() % 40; w < n; ++w)
        c.text += vocabulary[rng() % vocabulary.size()] + " ";
      if (rng() % 3 == 0) c.heading = vocabulary[rng() % vocabulary.size()];
      list.push_back(std::move(c));
    }
    set_chunks(source, list);
  }
  // The engine's own ranking of the whole table, best first.
  std::vector<std::int64_t> engine(std::string_view expression, std::int64_t limit) {
    auto r = db().with_reader([&](core::Conn& c) -> core::Result<std::vector<std::int64_t>> {
      auto stmt = QUILO_TRY(c.prepare(
          "SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY bm25(chunks_fts, 2.0, 1.0), rowid LIMIT ?2"));
      QUILO_TRY_VOID(stmt.bind_all(expression, limit));
      std::vector<std::int64_t> ids;
      while (QUILO_TRY(stmt.step())) ids.push_back(stmt.column_int64(0));
      return ids;
    });
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<std::int64_t>{};
  }
  // Both rankings give every row the same value.
  void expect_same_values() {
    auto r = db().with_reader([&](core::Conn& c) -> core::Result<void> {
      QUILO_TRY_VOID(c.exec("BEGIN"));
      EXPECT_TRUE(detail::ensure_rank_function(c));
      const auto sizes = QUILO_TRY(detail::doc_sizes(c, dir(), kWordTable));
      EXPECT_NE(sizes, nullptr);
      auto stmt = QUILO_TRY(
          c.prepare("SELECT rowid, bm25(chunks_fts, 2.0, 1.0), quilo_bm25(chunks_fts, 2.0, 1.0, ?2), "
                    "quilo_bm25(chunks_fts, 2.0, 1.0, NULL) FROM chunks_fts WHERE chunks_fts MATCH ?1"));
      QUILO_TRY_VOID(stmt.bind(1, R"("egret" OR "rail" OR "ibis")"));
      QUILO_TRY_VOID(detail::bind_doc_sizes(stmt, 2, sizes.get()));
      int rows = 0;
      while (QUILO_TRY(stmt.step())) {
        ++rows;
        EXPECT_EQ(stmt.column_double(1), stmt.column_double(2)) << stmt.column_int64(0);
        EXPECT_EQ(stmt.column_double(1), stmt.column_double(3)) << stmt.column_int64(0);
      }
      EXPECT_GT(rows, 100);
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
};

TEST_F(Ranking, GivesTheEnginesBm25AndFollowsChangesToTheTable) {
  add_source("a");
  add_source("b");
  fill("a", 150, 1);
  fill("b", 150, 2);
  expect_same_values();
  const std::vector<Strings> queries = {
      {"heron"}, {"egret", "stork"}, {"crane", "ibis", "rail"}, {"coot", "grebe"}};
  for (const auto& q : queries)
    EXPECT_EQ(search(kWordTable, q, {"a", "b"}, 50), engine(match_expression(q), 50));
  // The last source cut again: its rows come back under the same ids with other lengths.
  const auto before = chunk_ids("b");
  fill("b", 150, 3);
  EXPECT_EQ(chunk_ids("b"), before);
  expect_same_values();
  for (const auto& q : queries)
    EXPECT_EQ(search(kWordTable, q, {"a", "b"}, 50), engine(match_expression(q), 50));
}

}  // namespace
}  // namespace quilo::embed
