#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "embed_support.hpp"
#include "onnx_model.hpp"

namespace quilo::embed {
namespace {

using namespace test_support;
using ::testing::StartsWith;

// What the stand-in model pools a row of ids to (see make_models.py), normalised.
Vector expected_vector(const std::vector<std::int64_t>& ids) {
  Vector v(384, 0.0f);
  for (auto id : ids) {
    for (std::size_t j = 0; j < 384; ++j) {
      const float angle =
          static_cast<float>(id) * (0.001f * static_cast<float>(j + 1)) + 0.1f * static_cast<float>(j);
      v[j] += 2.0f * std::sin(angle);
    }
  }
  float s = 0;
  for (float x : v) s += x * x;
  for (float& x : v) x /= std::sqrt(s);
  return v;
}

void expect_near(const Vector& got, const Vector& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t j = 0; j < got.size(); ++j) ASSERT_NEAR(got[j], want[j], 2e-4) << "component " << j;
}

TEST(Batch, CutsLongRowsAndPadsShortOnes) {
  std::vector<std::int64_t> long_row(513), exact(512);
  for (std::size_t i = 0; i < long_row.size(); ++i) long_row[i] = static_cast<std::int64_t>(100 + i);
  for (std::size_t i = 0; i < exact.size(); ++i) exact[i] = static_cast<std::int64_t>(100 + i);
  const Batch b = build_batch({{5, 6}, long_row, exact}, /*pad*/ 1, /*eos*/ 2);
  ASSERT_EQ(b.rows, 3u);
  ASSERT_EQ(b.width, 512u);
  // The short row: its ids, then the pad id masked out.
  EXPECT_EQ(b.ids[0], 5);
  EXPECT_EQ(b.ids[1], 6);
  EXPECT_EQ(b.ids[2], 1);
  EXPECT_EQ(b.ids[511], 1);
  EXPECT_EQ(std::count(b.mask.begin(), b.mask.begin() + 512, 1), 2);
  // 513 ids: the first 511, then "</s>".
  EXPECT_EQ(b.ids[512 + 510], 100 + 510);
  EXPECT_EQ(b.ids[512 + 511], 2);
  // Exactly 512 ids: unchanged.
  EXPECT_EQ(b.ids[1024 + 511], 100 + 511);
  EXPECT_EQ(std::count(b.mask.begin() + 512, b.mask.end(), 1), 1024);
  EXPECT_EQ(build_batch({}, 1, 2).width, 0u);
}

TEST(Pooling, SumsUnmaskedPositionsAndDividesByTheLength) {
  // Two rows of three positions, hidden width 2.
  const std::vector<float> out = {3, 4, 100, 100, 0, 0,   // row 0: the middle position is padding
                                  0, 0, 0,   0,   0, 0};  // row 1: all zeros
  const std::vector<std::int64_t> mask = {1, 0, 1, 1, 1, 1};
  const auto v = pool_and_normalize(out, mask, 2, 3, 2);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], (Vector{0.6f, 0.8f}));
  EXPECT_EQ(v[1], (Vector{0.0f, 0.0f}));
}

class Model : public ::testing::Test {
 protected:
  std::shared_ptr<EmbeddingModel> load(std::string_view model_file) {
    files_ = std::make_unique<TestFiles>(model_file);
    dir_ = scratch_dir();
    files_->install(dir_);
    loader_ = std::make_unique<OnnxModelLoader>(options_for(dir_, *files_));
    auto m = loader_->load();
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
    return m ? *m : nullptr;
  }
  std::vector<std::int64_t> ids_of(std::string_view text) {
    auto tok = loader_->shared_tokenizer();
    auto enc = (*tok)->encode(text, true);
    return {enc->ids.begin(), enc->ids.end()};
  }
  std::unique_ptr<TestFiles> files_;
  fs::path dir_;
  std::unique_ptr<OnnxModelLoader> loader_;
};

TEST_F(Model, EmbedsPassagesInOrderWithPaddingLeftOut) {
  auto model = load("e5.onnx");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->id(), "multilingual-e5-small");
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "Debian GNU/Linux ";
  const std::vector<std::string> texts = {"short", long_text, ""};
  auto vectors = model->embed_passages(texts);
  ASSERT_TRUE(vectors.has_value()) << vectors.error().display();
  ASSERT_EQ(vectors->size(), 3u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto ids = ids_of("passage: " + texts[i]);
    if (ids.size() > 512) {
      ids.resize(512);
      ids.back() = 2;
    }
    expect_near((*vectors)[i], expected_vector(ids));
  }
  EXPECT_GT(ids_of("passage: " + long_text).size(), 512u);
  auto none = model->embed_passages(std::vector<std::string>{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(Model, EmbedsAQueryWithItsOwnPrefix) {
  auto model = load("e5.onnx");
  ASSERT_TRUE(model);
  auto v = model->embed_query("what is a package?");
  ASSERT_TRUE(v.has_value()) << v.error().display();
  expect_near(*v, expected_vector(ids_of("query: what is a package?")));
  auto passage = model->embed_passages(std::vector<std::string>{"what is a package?"});
  ASSERT_TRUE(passage.has_value());
  EXPECT_NE(passage->front(), *v);
}

TEST_F(Model, AModelWithoutTokenTypesGetsTwoInputs) {
  auto model = load("e5_no_types.onnx");
  ASSERT_TRUE(model);
  auto v = model->embed_query("apt");
  ASSERT_TRUE(v.has_value()) << v.error().display();
  expect_near(*v, expected_vector(ids_of("query: apt")));
}

TEST_F(Model, OutputsOfTheWrongShapeOrTypeFail) {
  const std::pair<std::string, std::string> cases[] = {
      {"e5_flat.onnx", "invalid input: the search model returned [2, 384]"},
      {"e5_empty.onnx", "invalid input: the search model returned [2, {}, 0]"},
  };
  for (const auto& [file, message_form] : cases) {
    auto model = load(file);
    ASSERT_TRUE(model);
    const std::size_t width = std::max(ids_of("passage: a").size(), ids_of("passage: bb").size());
    const std::string message = fmt::format(fmt::runtime(message_form), width);
    auto v = model->embed_passages(std::vector<std::string>{"a", "bb"});
    ASSERT_FALSE(v.has_value()) << file;
    EXPECT_EQ(v.error().display(), message);
  }
  auto model = load("e5_ints.onnx");
  ASSERT_TRUE(model);
  auto v = model->embed_query("a");
  ASSERT_FALSE(v.has_value());
  EXPECT_THAT(v.error().display(), StartsWith("invalid input: embedding failed: "));
}

TEST_F(Model, TextThatDoesNotEncodeFailsBeforeTheRun) {
  auto model = load("e5.onnx");
  ASSERT_TRUE(model);
  auto v = model->embed_passages(std::vector<std::string>{"fine", "broken \xFF"});
  ASSERT_FALSE(v.has_value());
  EXPECT_THAT(v.error().display(),
              StartsWith("invalid input: embedding failed: the text is not valid UTF-8"));
}

}  // namespace
}  // namespace quilo::embed
