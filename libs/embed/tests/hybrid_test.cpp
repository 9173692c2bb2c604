#include <gtest/gtest.h>

#include "library_support.hpp"
#include "quilo/embed/embeddings.hpp"
#include "quilo/embed/search.hpp"

namespace quilo::embed {
namespace {

using namespace test_support;
using Strings = std::vector<std::string>;
using Ids = std::vector<std::int64_t>;

TEST(QueryPieces, CutCjkRunsIntoTrigramsAndShortWords) {
  struct Case {
    std::string query;
    QueryPieces pieces;
  };
  const std::string tokyo = "\u6771\u4eac", univ = "\u5927\u5b66";
  const std::vector<Case> cases = {
      {tokyo + univ, {{}, {"\u6771\u4eac\u5927", "\u4eac\u5927\u5b66"}, {}}},
      {tokyo, {{}, {}, {tokyo}}},
      {"AI " + tokyo + univ + " " + tokyo, {{"ai"}, {"\u6771\u4eac\u5927", "\u4eac\u5927\u5b66"}, {tokyo}}},
      {tokyo + " " + tokyo, {{}, {}, {tokyo}}},
      // A window that was already seen as a word is not taken again, and the other way round.
      {"\u6771\u4eac\u6771 \u6771\u4eac\u6771\u4eac", {{}, {"\u6771\u4eac\u6771", "\u4eac\u6771\u4eac"}, {}}},
      {"x\u6771y", {{"x", "y"}, {}, {"\u6771"}}},
      {"plain words", {{"plain", "words"}, {}, {}}},
  };
  for (const auto& c : cases) {
    const auto p = query_pieces(c.query);
    EXPECT_EQ(p.terms, c.pieces.terms) << c.query;
    EXPECT_EQ(p.trigrams, c.pieces.trigrams) << c.query;
    EXPECT_EQ(p.words, c.pieces.words) << c.query;
  }
}

TEST(FuseRrf, SumsReciprocalRanksWithTiesByChunkId) {
  const std::vector<Ids> lists{{10, 20}, {30, 40, 50}, {}, {10}};
  const auto fused = fuse_rrf(lists);
  const std::vector<std::pair<std::int64_t, double>> expected{
      {10, 1.0 / 61 + 1.0 / 61}, {30, 1.0 / 61}, {20, 1.0 / 62}, {40, 1.0 / 62}, {50, 1.0 / 63}};
  EXPECT_EQ(fused, expected);
  EXPECT_EQ(fuse_rrf(std::vector<Ids>{{1}, {1}, {1}, {1}}).front().second, 4.0 / 61);
  EXPECT_TRUE(fuse_rrf(std::vector<Ids>(4)).empty());
}

std::string words(std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += fmt::format("{}w{}", i == from ? "" : " ", i);
  return out;
}

TEST(MakeSnippet, CutsAroundTheFirstMatch) {
  struct Case {
    std::string text;
    Strings trigrams, cjk, terms;
    std::string snippet;
  };
  const std::string cjk40 = [] {
    std::string s;
    for (int i = 0; i < 140; ++i) s += (i == 40 ? "\u6771\u4eac\u5927" : "\u3042");
    return s;
  }();
  auto repeat = [](std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  const std::vector<Case> cases = {
      // Word 24 is the first match: the window starts at word 14.
      {words(0, 24) + " Networking " + words(25, 60),
       {},
       {},
       {"networks"},
       "\u2026 " + words(14, 24) + " Networking " + words(25, 46) + " \u2026"},
      {"(Networked) end", {}, {}, {"networks"}, "(Networked) end"},
      {"net nets. here", {}, {}, {"nets"}, "net nets. here"},
      {words(0, 40) + " nets.", {}, {}, {"nets"}, "\u2026 " + words(30, 40) + " nets."},
      {words(0, 40) + " neural", {}, {}, {"neuralnet"}, "\u2026 " + words(30, 40) + " neural"},
      // "net" is shorter than the prefix "netwo" and than four bytes: no match, the start.
      {words(0, 40) + " net", {}, {}, {"network"}, words(0, 32) + " \u2026"},
      {"a  b\n\tc", {}, {}, {"zzz"}, "a b c"},
      {"", {}, {}, {"x"}, ""},
      // CJK: a match at character 10 starts at character 0.
      {repeat("\u3042", 10) + "\u6771\u4eac" + repeat("\u3042", 10),
       {},
       {"\u6771\u4eac"},
       {},
       repeat("\u3042", 10) + "\u6771\u4eac" + repeat("\u3042", 10)},
      {cjk40,
       {"\u6771\u4eac\u5927"},
       {},
       {},
       "\u2026 " + repeat("\u3042", 30) + "\u6771\u4eac\u5927" + repeat("\u3042", 67) + " \u2026"},
      // The CJK case keeps the text's own characters, trimmed at both ends.
      {"x\n\u6771\u4eac  y ", {}, {"\u6771\u4eac"}, {"x"}, "x\n\u6771\u4eac  y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(make_snippet(c.text, c.trigrams, c.cjk, c.terms), c.snippet) << c.text;
}

class Hybrid : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    EmbeddingsOptions o;
    o.loader = loader;
    service = Embeddings::create(std::move(o));
  }
  std::vector<SearchHit> search(std::string_view query, std::size_t limit = 20,
                                const core::Scope& scope = core::scope::Library{}) {
    auto r = search_chunks(*service, db(), query, scope, limit);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : std::vector<SearchHit>{};
  }
  static Ids ids_of(const std::vector<SearchHit>& hits) {
    Ids out;
    for (const auto& h : hits) out.push_back(h.chunk_id);
    return out;
  }
  // The index as the last search left it.
  std::size_t indexed() {
    auto guard = service->index_cache().lock();
    const auto& slot = **guard;
    return slot ? slot->index.size() : 0;
  }

  std::shared_ptr<HashLoader> loader = std::make_shared<HashLoader>();
  std::shared_ptr<Embeddings> service;
};

TEST_F(Hybrid, KeywordsAloneWithoutAModel) {
  loader->model = nullptr;
  add_source("a", "Birds");
  add_source("d", "Mine", "draft");
  const auto a =
      set_texts("a", {"Sparrows nest in hedges.", "Owls hunt at night.", "\u6771\u4eac\u5927\u5b66"});
  set_texts("d", {"sparrows in my draft"});
  auto hits = search("  sparrows and owls  ");
  // Owls are rarer than sparrows (the draft has them too, though it is not in the library scope).
  ASSERT_EQ(ids_of(hits), (Ids{a[1], a[0]}));
  for (const auto& h : hits) {
    EXPECT_TRUE(h.keyword);
    EXPECT_FALSE(h.similarity.has_value());
    EXPECT_EQ(h.source_title, "Birds");
  }
  EXPECT_EQ(hits[0].score, 1.0 / 61);
  EXPECT_EQ(hits[1].score, 1.0 / 62);
  EXPECT_EQ(hits[1].snippet, "Sparrows nest in hedges.");
  EXPECT_EQ(ids_of(search("\u4eac\u5927")), Ids{a[2]});
  EXPECT_EQ(ids_of(search("\u6771\u4eac\u5927")), Ids{a[2]});
  EXPECT_TRUE(search("the of and").empty());
  EXPECT_TRUE(search(" \t\n").empty());
  EXPECT_TRUE(search("sparrows", 20, core::scope::Folder{"no such folder"}).empty());
  EXPECT_EQ(ids_of(search("sparrows", 20, core::scope::MyWriting{})).size(), 1u);
  EXPECT_EQ(indexed(), 0u);  // no model, no index
}

TEST_F(Hybrid, LimitsAreClampedAndEachRankingConsidersFiftyCandidates) {
  add_source("a");
  const auto ids = set_texts("a", Strings(120, "finches everywhere"));
  EXPECT_EQ(search("finches", 0).size(), 1u);
  EXPECT_EQ(search("finches", 500).size(), 100u);
  // Only chunk 45 of the keyword ranking has a vector: second in two lists, it beats the first of one.
  put_vector(ids[44], unit_vector(3));
  service->index_cache().lock().value()->reset();
  auto hits = search("finches", 10);
  ASSERT_EQ(hits.size(), 10u);
  EXPECT_EQ(hits[0].chunk_id, ids[44]);
  EXPECT_EQ(hits[0].score, 1.0 / 105 + 1.0 / 61);
  EXPECT_TRUE(hits[0].keyword);
  EXPECT_TRUE(hits[0].similarity.has_value());
  EXPECT_EQ(hits[1].chunk_id, ids[0]);
}

TEST_F(Hybrid, VectorNeighboursAloneForAQueryOfStopWords) {
  add_source("a");
  const auto ids = set_texts("a", {"one", "two", "three"});
  loader->model->query_vector = unit_vector(1);
  put_vector(ids[0], unit_vector(2));
  put_vector(ids[1], unit_vector(1));
  auto hits = search("what is it");
  ASSERT_EQ(ids_of(hits).front(), ids[1]);
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& h : hits) {
    EXPECT_FALSE(h.keyword);
    ASSERT_TRUE(h.similarity.has_value());
  }
  EXPECT_FLOAT_EQ(*hits[0].similarity, 1.0f);
  EXPECT_EQ(hits[1].similarity, dot(unit_vector(1), unit_vector(2)));
  EXPECT_EQ(loader->model->queries, Strings{"what is it"});
}

TEST_F(Hybrid, EqualScoresAreOrderedBySimilarityThenChunkId) {
  add_source("a");
  const auto ids = set_texts("a", {"kestrel", "\u6771\u4eac\u5927\u5b66", "nothing", "hawk"});
  // The query vector is opposite to the only stored vector: a similarity of -1 still wins a tie.
  Vector q = unit_vector(4);
  loader->model->query_vector = q;
  for (auto& x : q) x = -x;
  put_vector(ids[2], q);
  auto hits = search("kestrel \u6771\u4eac\u5927 hawk");
  // kestrel and hawk share the word ranking: kestrel 1st, hawk 2nd; the CJK chunk is 1st in the
  // trigram ranking, chunk 3 1st in the vector ranking.
  ASSERT_EQ(ids_of(hits), (Ids{ids[2], ids[0], ids[1], ids[3]}));
  EXPECT_FLOAT_EQ(*hits[0].similarity, -1.0f);
  EXPECT_EQ(hits[1].score, hits[0].score);
  EXPECT_EQ(hits[2].score, hits[0].score);
}

TEST_F(Hybrid, TheIndexIsBuiltOnceAndFollowsTheDatabase) {
  add_source("a");
  add_source("b");
  const auto a = set_texts("a", {"one", "two"});
  const auto b = set_texts("b", {"three"});
  loader->model->query_vector = unit_vector(1);
  put_vector(a[0], unit_vector(1));
  put_vector(a[1], unit_vector(2));
  EXPECT_EQ(search("x").size(), 2u);
  EXPECT_EQ(indexed(), 2u);
  // A vector written behind the index's back is not seen until the source is refreshed.
  put_vector(b[0], unit_vector(1));
  EXPECT_EQ(search("x").size(), 2u);
  ASSERT_TRUE(refresh_index_source(service->index_cache(), db(), kModelId, "b").has_value());
  EXPECT_EQ(search("x").front().chunk_id, a[0]);
  EXPECT_EQ(search("x").size(), 3u);
  // A chunk that left the database leaves the index and the hits.
  exec(fmt::format("DELETE FROM chunks WHERE id = {}", a[0]));
  EXPECT_EQ(ids_of(search("x")), (Ids{b[0], a[1]}));
  EXPECT_EQ(indexed(), 2u);

  // Another folder: the cache is rebuilt for it.
  auto other = core::Db::open(dir().parent_path() / "other");
  ASSERT_TRUE(other.has_value());
  auto r = search_chunks(*service, *other, "x", core::scope::Library{}, 5);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(indexed(), 0u);
  auto guard = service->index_cache().lock();
  EXPECT_TRUE(same_folder((**guard)->folder, other->dir()));
}

TEST_F(Hybrid, FailuresEndTheSearchAndLeaveTheCache) {
  add_source("a");
  const auto a = set_texts("a", {"one"});
  put_vector(a[0], unit_vector(1));
  poison();
  auto r = search_chunks(*service, db(), "one", core::scope::Library{}, 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid input: database lock poisoned");
  EXPECT_FALSE(service->index_cache().lock().value()->has_value());
  // Keyword search reads on the reader pool and goes on.
  auto keywords = hybrid_search(db(), std::nullopt, "one", core::scope::Library{}, 5);
  ASSERT_TRUE(keywords.has_value());
  EXPECT_EQ(keywords->size(), 1u);

  HashModel failing;
  failing.fail_with = "the search model didn't run";
  VectorIndex index{std::string(kModelId)};
  auto failed = hybrid_search(db(), VectorContext{failing, index}, "one", core::scope::Library{}, 5);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "invalid input: the search model didn't run");
}

class CjkWords : public LibraryTest {};

TEST_F(CjkWords, CountHeadingOccurrencesTwice) {
  add_source("a");
  const std::string w = "\u6771\u4eac";
  std::vector<core::NewChunk> chunks(4);
  chunks[0] = {.text = w + "x" + w + "y" + w + w};  // 4 in the text
  chunks[1] = {.heading = w + "/" + w, .text = w};  // 2 × 2 + 1 = 5
  chunks[2] = {.text = "no match"};
  chunks[3] = {.heading = "\u5927", .text = "\u5927\u5b66"};  // the other word once in each
  const auto ids = set_chunks("a", chunks);
  auto found = cjk_word_search(db(), Strings{w, "\u5927"}, {"a"}, 50);
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(*found, (Ids{ids[1], ids[0], ids[3]}));
  EXPECT_EQ(*cjk_word_search(db(), Strings{w}, {"a"}, 1), Ids{ids[1]});
  EXPECT_TRUE(cjk_word_search(db(), Strings{w}, {}, 50)->empty());
}

}  // namespace
}  // namespace quilo::embed
