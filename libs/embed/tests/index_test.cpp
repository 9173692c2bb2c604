#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "library_support.hpp"
#include "quilo/embed/index.hpp"

namespace quilo::embed {
namespace {

using namespace test_support;

// A vector of zeros with the given leading components.
Vector with(std::initializer_list<float> head) {
  Vector v(kDimension, 0.0f);
  std::copy(head.begin(), head.end(), v.begin());
  return v;
}

TEST(Quantise, RoundsHalvesAwayFromZeroAndKeepsTheLargestAtFullScale) {
  struct Case {
    Vector v;
    float scale;
    std::vector<int> head;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      // The largest magnitude is 127, so the scale is 1 and the quotients are the components.
      {with({127.0f, 2.5f, -2.5f, 0.49f, -126.6f}), 1.0f, {127, 3, -3, 0, -127}},
      {with({-0.5f, 0.25f}), 0.5f / 127.0f, {-127, 64}},
      {with({}), 0.0f, {0, 0, 0}},
      {with({nan, 1.0f, -nan}), 1.0f / 127.0f, {0, 127, 0}},
  };
  for (const auto& c : cases) {
    const Quantised q = quantise(c.v);
    EXPECT_EQ(q.scale, c.scale);
    for (std::size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(q.values[i], c.head[i]) << i;
    EXPECT_TRUE(std::all_of(q.values.begin(), q.values.end(), [](std::int8_t x) { return x >= -127; }));
  }
}

TEST(Index, AddingAndRemovingKeepsValuesWithTheirEntriesAndSourcesKeepTheirNumbers) {
  VectorIndex index("m");
  index.add(1, "a", with({1.0f}));
  index.add(2, "b", with({0.0f, 1.0f}));
  index.add(3, "a", with({0.0f, 0.0f, 1.0f}));
  index.add(4, "c", with({-1.0f}));
  EXPECT_EQ(index.source_number("b"), 1u);
  index.remove_source("a");
  index.remove_source("nobody");
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.entries()[0].chunk_id, 2);
  EXPECT_EQ(index.values(0)[1], 127);
  EXPECT_EQ(index.entries()[1].chunk_id, 4);
  EXPECT_EQ(index.values(1)[0], -127);
  index.add(5, "d", with({1.0f}));
  EXPECT_EQ(index.source_number("a"), 0u);
  EXPECT_EQ(index.source_number("d"), 3u);
  EXPECT_EQ(index.indexed_sources(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(SameFolder, ComparesComponents) {
  EXPECT_TRUE(same_folder("/data/users/x", "/data//users/x/"));
  EXPECT_TRUE(same_folder("/data/users/x", "/data/./users/x"));
  EXPECT_FALSE(same_folder("/data/users/x", "/data/users/y"));
  EXPECT_FALSE(same_folder("/data/users/x", "/data/users"));
}

class IndexSearch : public LibraryTest {
 protected:
  // Stores the vector for a new chunk of the source and adds it to the index.
  std::int64_t stored(std::string_view source, const Vector& v) {
    exec(
        fmt::format("INSERT INTO chunks (source_id, seq, text, token_count) "
                    "SELECT '{0}', COUNT(*), 'x', 1 FROM chunks WHERE source_id = '{0}'",
                    source));
    const auto id = *value<std::int64_t>("SELECT MAX(id) FROM chunks");
    put_vector(id, v);
    index.add(id, source, v);
    return id;
  }
  std::unordered_set<std::string> all() { return {"a", "b", "c"}; }

  VectorIndex index{std::string(kModelId)};
};

TEST_F(IndexSearch, FindsTheExactNearestOfTheScopeBestFirst) {
  for (auto s : {"a", "b", "c"}) add_source(s);
  std::vector<std::pair<std::int64_t, Vector>> all_vectors;
  for (std::uint64_t i = 0; i < 1500; ++i) {
    const char* source = i % 3 == 0 ? "a" : i % 3 == 1 ? "b" : "c";
    auto v = unit_vector(1000 + i);
    all_vectors.emplace_back(stored(source, v), v);
  }
  const Vector query = unit_vector(7);
  auto hits = index.search(db(), query, {"a", "c"}, 20);
  ASSERT_TRUE(hits.has_value()) << hits.error().display();
  ASSERT_EQ(hits->size(), 20u);
  // The brute-force float ranking of the same scope.
  std::vector<std::pair<float, std::int64_t>> exact;
  for (std::size_t i = 0; i < all_vectors.size(); ++i)
    if (i % 3 != 1) exact.emplace_back(dot(query, all_vectors[i].second), all_vectors[i].first);
  std::sort(exact.begin(), exact.end(), [](auto& x, auto& y) { return x.first > y.first; });
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ((*hits)[i].first, exact[i].second) << i;
    EXPECT_EQ((*hits)[i].second, exact[i].first) << i;  // scores are the stored vectors' exact dot products
  }
  // k above the candidates gives at most 200.
  EXPECT_EQ(index.search(db(), query, all(), 500)->size(), kIndexCandidates);
}

TEST_F(IndexSearch, EmptyCasesGiveEmptyLists) {
  add_source("a");
  EXPECT_TRUE(index.search(db(), unit_vector(1), all(), 10)->empty());  // empty index
  stored("a", unit_vector(2));
  EXPECT_TRUE(index.search(db(), unit_vector(1), {}, 10)->empty());
  EXPECT_TRUE(index.search(db(), unit_vector(1), all(), 0)->empty());
  EXPECT_TRUE(index.search(db(), unit_vector(1, 383), all(), 10)->empty());
  EXPECT_TRUE(index.search(db(), unit_vector(1, 385), all(), 10)->empty());
  EXPECT_EQ(index.search(db(), unit_vector(1), all(), 10)->size(), 1u);
}

TEST_F(IndexSearch, EqualScoresComeSmallerChunkIdFirst) {
  add_source("a");
  const auto first = stored("a", with({0.6f, 0.8f}));
  const auto second = stored("a", with({0.6f, 0.8f}));
  stored("a", with({0.0f, -1.0f}));
  auto hits = index.search(db(), with({1.0f}), all(), 3);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].first, first);
  EXPECT_EQ((*hits)[1].first, second);
  EXPECT_EQ((*hits)[0].second, (*hits)[1].second);
}

TEST_F(IndexSearch, EntriesThatLeftTheDatabaseAreDroppedWhenMet) {
  add_source("a");
  add_source("b");
  const auto deleted = stored("a", unit_vector(1));
  const auto remodelled = stored("a", unit_vector(2));
  const auto kept = stored("b", unit_vector(3));
  exec(fmt::format("DELETE FROM chunks WHERE id = {}", deleted));
  put_vector(remodelled, unit_vector(2), "bge-small-en-v1.5");
  auto hits = index.search(db(), unit_vector(1), all(), 10);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].first, kept);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index.entries()[0].chunk_id, kept);
  EXPECT_EQ(index.values(0)[0], quantise(unit_vector(3)).values[0]);
}

TEST_F(IndexSearch, AFailedReadPrunesNothing) {
  add_source("a");
  const auto id = stored("a", unit_vector(1));
  exec(fmt::format("DELETE FROM chunks WHERE id = {}", id));
  exec("DROP TABLE chunk_vectors");
  auto hits = index.search(db(), unit_vector(1), all(), 10);
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(hits.error().display(), "database error: no such table: chunk_vectors");
  EXPECT_EQ(index.size(), 1u);
}

class IndexCacheTest : public LibraryTest {
 protected:
  void fill(std::filesystem::path folder, std::string model) {
    auto guard = cache.lock();
    **guard = CachedIndex{std::move(folder), VectorIndex(std::move(model))};
  }
  const VectorIndex& index() {
    auto guard = cache.lock();
    return (**guard)->index;
  }
  IndexCache cache;
};

TEST_F(IndexCacheTest, RefreshReplacesOneSourcesEntries) {
  add_source("a");
  add_source("b");
  const auto a = set_texts("a", {"one", "two"});
  const auto b = set_texts("b", {"three"});
  put_vector(a[0], unit_vector(1));
  put_vector(a[1], unit_vector(2));
  put_vector(b[0], unit_vector(3));
  exec(fmt::format("INSERT INTO chunks (source_id, seq, text, token_count) VALUES ('a', 5, 'x', 1)"));
  const auto odd = *value<std::int64_t>("SELECT MAX(id) FROM chunks");
  exec(fmt::format("INSERT INTO chunk_vectors VALUES ({}, '{}', zeroblob(1532))", odd, kModelId));

  // Nothing cached, or cached for another folder or model: nothing changes.
  ASSERT_TRUE(refresh_index_source(cache, db(), kModelId, "a").has_value());
  EXPECT_FALSE(cache.lock().value()->has_value());
  fill(dir() / "other", std::string(kModelId));
  ASSERT_TRUE(refresh_index_source(cache, db(), kModelId, "a").has_value());
  EXPECT_EQ(index().size(), 0u);
  fill(dir(), "bge-small-en-v1.5");
  ASSERT_TRUE(refresh_index_source(cache, db(), kModelId, "a").has_value());
  EXPECT_EQ(index().size(), 0u);

  fill(dir() / "", std::string(kModelId));
  ASSERT_TRUE(refresh_index_source(cache, db(), kModelId, "b").has_value());
  ASSERT_TRUE(refresh_index_source(cache, db(), kModelId, "a").has_value());
  ASSERT_EQ(index().size(), 3u);  // the 1,532-byte BLOB is left out
  EXPECT_EQ(index().source_number("b"), 0u);
  EXPECT_EQ(index().source_number("a"), 1u);

  // A source whose vectors all went loses its entries and keeps its number.
  exec("DELETE FROM chunks WHERE source_id = 'a'");
  ASSERT_TRUE(refresh_index_source(cache, db(), kModelId, "a").has_value());
  ASSERT_EQ(index().size(), 1u);
  EXPECT_EQ(index().entries()[0].chunk_id, b[0]);
  EXPECT_EQ(index().source_number("a"), 1u);

  // A failed read leaves the entries as they were.
  exec("DROP TABLE chunk_vectors");
  EXPECT_FALSE(refresh_index_source(cache, db(), kModelId, "b").has_value());
  EXPECT_EQ(index().size(), 1u);
}

TEST_F(IndexCacheTest, LoadingFailsOnAPoisonedLockOrAValueThatIsNoBlob) {
  add_source("a");
  const auto ids = set_texts("a", {"one"});
  exec(fmt::format("INSERT INTO chunk_vectors VALUES ({}, '{}', 'text')", ids[0], kModelId));
  auto r = load_chunk_vectors(db(), kModelId, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, core::CoreErrorKind::Database);
  poison();
  EXPECT_EQ(load_chunk_vectors(db(), kModelId, "a").error().display(),
            "invalid input: database lock poisoned");
}

}  // namespace
}  // namespace quilo::embed
