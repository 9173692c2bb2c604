#include <gtest/gtest.h>

#include <cmath>

#include "library_support.hpp"
#include "quilo/embed/index.hpp"
#include "quilo/embed/support.hpp"

namespace quilo::embed {
namespace {

using namespace test_support;
using Strings = std::vector<std::string>;

TEST(CleanCitedSentence, DropsMarkersAndCitationCommands) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[[c:3]] \\cite{key1}", ""},
      {"Attention scales well [[c:12]] \\cite{key1}.", "Attention scales well ."},
      {"see [[c:1", "see [[c:1"},
      {"[[a]]b[[c]]", "b"},
      {"a [[x]]]] b", "a ]] b"},
      {"  spaced\n\ttext \\citep[p.~2]{a,b} end ", "spaced text end"},
      {"% \\cite{x} stays", "% \\cite{x} stays"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_cited_sentence(in), out) << in;
}

// Every sentence embeds to the first unit vector; counts its calls.
class AxisModel final : public EmbeddingModel {
 public:
  std::string_view id() const override { return kModelId; }
  core::Result<std::vector<Vector>> embed_passages(std::span<const std::string> texts) const override {
    seen.insert(seen.end(), texts.begin(), texts.end());
    if (fail) return std::unexpected(core::CoreError::invalid("the search model didn't run"));
    return std::vector<Vector>(texts.size(), axis());
  }
  core::Result<Vector> embed_query(std::string_view) const override { return axis(); }
  static Vector axis() {
    Vector v(kDimension, 0.0f);
    v[0] = 1.0f;
    return v;
  }
  mutable Strings seen;
  bool fail = false;
};

// A unit vector whose dot product with the axis is `x` exactly.
Vector at(float x) {
  Vector v(kDimension, 0.0f);
  v[0] = x;
  v[1] = std::sqrt(1.0f - x * x);
  return v;
}

class Support : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    add_source("s", "Paper");
    add_source("t", "Other");
    add_source("u", "Unembedded");
    std::vector<core::NewChunk> chunks(3);
    chunks[0] = {.text = "far away", .page_start = 3};
    chunks[1] = {.text = "close\n enough", .page_start = 4, .page_end = 5};
    chunks[2] = {.text = "the same again", .page_start = 6};
    s = set_chunks("s", chunks);
    t = set_texts("t", {"just below"});
    u = set_texts("u", {"no vectors"});
    put_vector(s[0], at(0.2f));
    put_vector(s[1], at(kSupportThreshold));
    put_vector(t[0], at(std::nextafter(kSupportThreshold, 0.0f)));
    put_vector(u[0], at(0.99f), "bge-small-en-v1.5");
  }
  std::vector<SourceSupport> check(std::string_view sentence, const Strings& ids) {
    auto r = check_sentence_support(db(), model, sentence, ids);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : std::vector<SourceSupport>{};
  }

  AxisModel model;
  std::vector<std::int64_t> s, t, u;
};

TEST_F(Support, TheBestChunkOfEachSourceDecidesAtTheThreshold) {
  const auto entries = check("Attention scales [[c:1]] \\cite{k}.", {"s", "t", "u", "nobody", "s"});
  EXPECT_EQ(model.seen, Strings{"Attention scales ."});  // embedded once, as a passage
  ASSERT_EQ(entries.size(), 5u);
  ASSERT_TRUE(entries[0].passage.has_value());
  EXPECT_EQ(entries[0].passage->chunk_id, s[1]);
  EXPECT_EQ(entries[0].passage->snippet, "close enough");
  EXPECT_EQ(entries[0].passage->label, "pp. 4\u20135");
  EXPECT_TRUE(entries[0].passage->valid);
  EXPECT_EQ(entries[0].score, kSupportThreshold);
  EXPECT_EQ(entries[0].supported, true);
  EXPECT_EQ(entries[1].supported, false);
  EXPECT_EQ(entries[1].score, std::nextafter(kSupportThreshold, 0.0f));
  // Vectors of another model only, or no source at all: not compared.
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(entries[i], (SourceSupport{i == 2 ? "u" : "nobody", std::nullopt, std::nullopt, std::nullopt}));
  }
  EXPECT_EQ(entries[4], entries[0]);
  EXPECT_TRUE(check("x", {}).empty());
}

TEST_F(Support, OfEqualScoresTheChunkReadLastWins) {
  put_vector(s[2], at(kSupportThreshold));
  const auto rows = load_chunk_vectors(db(), kModelId, "s").value();
  std::int64_t last_best = 0;
  for (const auto& r : rows)
    if (r.embedding[0] == kSupportThreshold) last_best = r.chunk_id;
  auto best = best_supporting_passage(db(), model, AxisModel::axis(), "s");
  ASSERT_TRUE(best.has_value());
  ASSERT_TRUE(best->has_value());
  ASSERT_TRUE((*best)->passage.has_value());
  EXPECT_EQ((*best)->passage->chunk_id, last_best);
  EXPECT_FALSE(best_supporting_passage(db(), model, AxisModel::axis(), "u")->has_value());
}

TEST_F(Support, ASentenceWithoutAVectorComparesNothing) {
  for (bool fail : {false, true}) {
    model.fail = fail;
    const std::string sentence = fail ? "A real sentence." : "[[c:3]] \\cite{key1}";
    const auto entries = check(sentence, {"s", "t"});
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
      EXPECT_FALSE(e.passage.has_value());
      EXPECT_FALSE(e.score.has_value());
      EXPECT_FALSE(e.supported.has_value());
    }
  }
  EXPECT_EQ(model.seen, Strings{"A real sentence."});
}

TEST_F(Support, DatabaseFailuresEndTheCheck) {
  auto shared = std::make_shared<AxisModel>();
  SupportChecker checker(db(), shared);
  auto ok = checker("Claim.", Strings{"s"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->front().supported, true);
  poison();
  auto r = checker("Claim.", Strings{"s"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid input: database lock poisoned");
}

}  // namespace
}  // namespace quilo::embed
