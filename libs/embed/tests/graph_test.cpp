#include <gtest/gtest.h>

#include <set>

#include "library_support.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/embed/graph.hpp"

namespace quilo::embed {
namespace {

using namespace test_support;

TEST(SipHash, MatchesTheReferenceVectors) {
  // The reference implementation's vectors: key 00 01 … 0f, messages 00 01 … of each length.
  std::vector<std::uint8_t> message;
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(siphash(message, k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);
  for (std::uint8_t i = 0; i < 15; ++i) message.push_back(i);
  EXPECT_EQ(siphash(message, k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
  EXPECT_NE(siphash(message, 0, 0, 1, 3), siphash(message, 0, 0, 2, 4));
}

// A vector of zeros with the given components.
Vector axes(std::initializer_list<std::pair<std::size_t, float>> parts) {
  Vector v(kDimension, 0.0f);
  for (auto [k, x] : parts) v[k] = x;
  return v;
}
Vector negated(Vector v) {
  for (auto& x : v) x = -x;
  return v;
}

TEST(SimilarPairs, KeepTheFourBestOfEachEndFromTheLowestWeightOn) {
  EXPECT_TRUE(similar_pairs(std::vector<Vector>{axes({{0, 1}}), axes({{1, 1}})})->empty());
  // A hub at 0.5 from seven points that are at 0.75 from each other, and the negatives of all,
  // so that the mean is zero and centring changes nothing.
  std::vector<Vector> v{axes({{0, 1.0f}})};
  for (std::size_t k = 0; k < 7; ++k) v.push_back(axes({{0, 0.5f}, {1, 0.5f}, {2, 0.5f}, {3 + k, 0.5f}}));
  for (std::size_t i = 0; i < 8; ++i) v.push_back(negated(v[i]));
  auto pairs = similar_pairs(v);
  ASSERT_TRUE(pairs.has_value());
  std::vector<SimilarPair> hub;
  for (const auto& p : *pairs)
    if (p.first == 0) hub.push_back(p);
  // Of seven equal candidates the hub keeps the first four met; none of the points keeps the hub.
  EXPECT_EQ(hub, (std::vector<SimilarPair>{{0, 1, 0.5f}, {0, 2, 0.5f}, {0, 3, 0.5f}, {0, 4, 0.5f}}));
  // Strongest first, ties by positions.
  EXPECT_EQ(pairs->front(), (SimilarPair{1, 2, 0.75f}));
  for (std::size_t i = 1; i < pairs->size(); ++i) {
    const auto& a = (*pairs)[i - 1];
    const auto& b = (*pairs)[i];
    EXPECT_TRUE(a.weight > b.weight ||
                (a.weight == b.weight && std::pair(a.first, a.second) < std::pair(b.first, b.second)));
  }
  // Among the points: each keeps the first four others met; with the hub's four, mirrored.
  EXPECT_EQ(pairs->size(), 2u * (18 + 4));
}

TEST(SimilarPairs, AWeightOfAQuarterIsAnEdgeAndLessIsNot) {
  // Exactly representable unit vectors: a · b = 0.25.
  const Vector a = axes({{0, 1.0f}});
  const Vector b = axes({{0, 0.25f}, {1, 0.75f}, {2, 0.5f}, {3, 0.25f}, {4, 0.25f}});
  auto pairs = similar_pairs(std::vector<Vector>{a, b, negated(a), negated(b)});
  EXPECT_EQ(*pairs, (std::vector<SimilarPair>{{0, 1, 0.25f}, {2, 3, 0.25f}}));
  Vector c = b;
  c[0] = 0.2499f;
  pairs = similar_pairs(std::vector<Vector>{a, c, negated(a), negated(c)});
  EXPECT_TRUE(pairs->empty());
  // A vector equal to the mean takes no part.
  pairs = similar_pairs(std::vector<Vector>{a, a, a});
  EXPECT_TRUE(pairs->empty());
}

TEST(SimilarPairs, DoNotDependOnTheNumberOfWorkers) {
  std::vector<Vector> v;
  // Clusters of five near-identical vectors.
  for (std::uint64_t i = 0; i < 300; ++i) {
    Vector x = unit_vector(i / 5);
    const Vector noise = unit_vector(10'000 + i);
    for (std::size_t k = 0; k < kDimension; ++k) x[k] += 0.3f * noise[k];
    v.push_back(std::move(x));
  }
  const auto one = similar_pairs(v, 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_GE(one->size(), 300u);
  EXPECT_LE(one->size(), 4u * 300);
  EXPECT_EQ(*similar_pairs(v, 3), *one);
  EXPECT_EQ(*similar_pairs(v), *one);
  for (const auto& p : *one) {
    EXPECT_LT(p.first, p.second);
    EXPECT_GE(p.weight, kLowestSimilarity);
  }
}

core::Source source(std::string id, std::optional<std::string> mark, std::int64_t seconds) {
  core::Source s;
  s.id = std::move(id);
  s.title = "T";
  s.kind = "pdf";
  s.read_override = std::move(mark);
  s.total_active_seconds = seconds;
  s.authors_json = R"([{"given":"Ada","family":"Lovelace"},{"given":"","family":"Babbage"}])";
  s.year = 1843;
  s.added_at = "2026-01-01T00:00:00.000000Z";
  s.folder_ids = {"f"};
  return s;
}

TEST(GraphNode, CarriesTheSourceWithItsReadingStatus) {
  const std::vector<std::tuple<std::optional<std::string>, std::int64_t, std::string>> cases = {
      {"read", 0, "read"},          {"unread", 5000, "unread"},   {std::nullopt, 0, "unread"},
      {std::nullopt, -3, "unread"}, {std::nullopt, 1, "skimmed"}, {std::nullopt, 599, "skimmed"},
      {std::nullopt, 600, "read"},  {"later", 700, "read"},
  };
  for (const auto& [mark, seconds, status] : cases)
    EXPECT_EQ(reading_status(source("s", mark, seconds)), status);
  const auto node = graph_node(source("s", std::nullopt, 10), {{"s", 2}}, {{"t", 5}});
  EXPECT_EQ(
      graph_node_json(node).dump(),
      R"({"id":"s","title":"T","kind":"pdf","authors":["Ada Lovelace","Babbage"],"year":1843,)"
      R"("added_at":"2026-01-01T00:00:00.000000Z","folder_ids":["f"],"section":null,"status":"skimmed",)"
      R"("topic":2,"degree":0})");
  EXPECT_EQ(graph_node(source("t", std::nullopt, 0), {}, {{"t", 5}}).topic, std::nullopt);
  EXPECT_EQ(graph_edge_json(GraphEdge{"a", "b", EdgeKind::Similar, 0.5f}).dump(),
            R"({"source":"a","target":"b","kind":"similar","weight":0.5})");
}

class Graph : public LibraryTest {
 protected:
  // Ten sources s0 … s9 with two chunks each; s9 has no vectors. Sources of a pair (s0 s1, …)
  // point the same way.
  void SetUp() override {
    LibraryTest::SetUp();
    for (int i = 0; i < 10; ++i) {
      const std::string id = fmt::format("s{}", i);
      add_source(id);
      const auto ids = set_texts(id, {"one", "two"});
      if (i == 9) continue;
      for (std::size_t k = 0; k < ids.size(); ++k)
        put_vector(ids[k], near(static_cast<std::uint64_t>(i / 2), i * 10 + k));
    }
    list = core::list_library_sources(db()).value();
  }
  static Vector near(std::uint64_t centre, std::uint64_t noise) {
    Vector v = unit_vector(centre);
    const Vector n = unit_vector(1000 + noise);
    for (std::size_t k = 0; k < kDimension; ++k) v[k] += 0.2f * n[k];
    return v;
  }
  std::vector<GraphEdge> build(GraphTrace& trace, std::string_view model = kModelId) {
    auto r = build_library_graph(db(), model, list, &trace);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : std::vector<GraphEdge>{};
  }
  void rechunk(int i) {
    const std::string id = fmt::format("s{}", i);
    const auto ids = set_texts(id, {"one", "two", "three"});
    for (std::size_t k = 0; k < ids.size(); ++k)
      put_vector(ids[k], near(static_cast<std::uint64_t>(i / 2), 500 + k));
  }

  std::vector<core::Source> list;
};

TEST_F(Graph, PairsOfAlikeSourcesAreLinkedAndAnUnchangedLibraryIsNotReadAgain) {
  GraphTrace trace;
  const auto edges = build(trace);
  EXPECT_TRUE(trace.full_scan);
  EXPECT_TRUE(trace.computed);
  std::set<std::pair<std::string, std::string>> linked;
  for (const auto& e : edges) {
    EXPECT_EQ(e.kind, EdgeKind::Similar);
    EXPECT_LT(e.source, e.target);
    EXPECT_NE(e.source, "s9");
    EXPECT_NE(e.target, "s9");
    linked.emplace(e.source, e.target);
  }
  for (int i = 0; i < 8; i += 2)
    EXPECT_TRUE(linked.contains({fmt::format("s{}", i), fmt::format("s{}", i + 1)}));
  EXPECT_FALSE(edges.empty());
  EXPECT_LE(edges.size(), 4u * 9);

  EXPECT_EQ(build(trace), edges);
  EXPECT_FALSE(trace.computed);
  EXPECT_TRUE(trace.read_one_by_one.empty());

  // The same sources in another order: computed again without reading a vector.
  std::reverse(list.begin(), list.end());
  build(trace);
  EXPECT_TRUE(trace.computed);
  EXPECT_TRUE(trace.read_one_by_one.empty());
  EXPECT_FALSE(trace.full_scan);
}

TEST_F(Graph, ChangedSourcesAreReadOneByOneUnlessMoreThanHalfChanged) {
  GraphTrace trace;
  build(trace);
  rechunk(3);
  build(trace);
  EXPECT_EQ(trace.read_one_by_one, std::vector<std::string>{"s3"});
  EXPECT_FALSE(trace.full_scan);
  // A source vector changes the signature too.
  ASSERT_TRUE(save_source_vector(db(), "s4", kModelId, unit_vector(1)).has_value());
  build(trace);
  EXPECT_EQ(trace.read_one_by_one, std::vector<std::string>{"s4"});

  for (int i : {0, 1, 2, 5, 6}) rechunk(i);
  build(trace);
  EXPECT_EQ(trace.read_one_by_one.size(), 5u);
  for (int i : {0, 1, 2, 5, 6, 7}) rechunk(i);
  build(trace);
  EXPECT_TRUE(trace.read_one_by_one.empty());
  EXPECT_TRUE(trace.full_scan);
}

TEST_F(Graph, AnotherModelOrFolderEmptiesTheCacheAndAnEmptyLibraryHasNoEdges) {
  GraphTrace trace;
  build(trace);
  EXPECT_TRUE(build(trace, "bge-small-en-v1.5").empty());  // no vectors of that model
  EXPECT_TRUE(trace.full_scan);
  build(trace);
  EXPECT_TRUE(trace.full_scan);

  auto other = core::Db::open(dir().parent_path() / "other");
  ASSERT_TRUE(other.has_value());
  auto empty = build_library_graph(*other, kModelId, {}, &trace);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  build(trace);
  EXPECT_TRUE(trace.full_scan);
}

TEST_F(Graph, FewSourcesWithVectorsGiveNoEdgesAndAFailedReadEndsTheBuild) {
  GraphTrace trace;
  std::vector<core::Source> few(list.begin(), list.begin() + 2);  // s9 (no vectors) and s8
  few.push_back(source("not-in-the-library", std::nullopt, 0));
  auto r = build_library_graph(db(), kModelId, few, &trace);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());

  build(trace);
  for (int i = 0; i < 10; ++i) rechunk(i % 9);
  poison();
  auto failed = build_library_graph(db(), kModelId, list, &trace);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "invalid input: database lock poisoned");
}

TEST_F(Graph, ALargeLibraryGetsAtMostFourEdgesASource) {
  for (int i = 10; i < 600; ++i) {
    const std::string id = fmt::format("s{:03}", i);
    add_source(id);
    const auto ids = set_texts(id, {"text"});
    put_vector(ids[0], near(static_cast<std::uint64_t>(i / 3), static_cast<std::uint64_t>(i)));
  }
  list = core::list_library_sources(db()).value();
  GraphTrace trace;
  const auto edges = build(trace);
  EXPECT_GE(edges.size(), 300u);
  EXPECT_LE(edges.size(), 4u * 599);
  std::set<std::pair<std::string, std::string>> distinct;
  for (const auto& e : edges) distinct.emplace(e.source, e.target);
  EXPECT_EQ(distinct.size(), edges.size());
  for (std::size_t i = 1; i < edges.size(); ++i) EXPECT_GE(edges[i - 1].weight, edges[i].weight);
}

}  // namespace
}  // namespace quilo::embed
