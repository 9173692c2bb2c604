#include "quilo/onnx/runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quilo::onnx {
namespace {

std::filesystem::path models() { return QUILO_ONNX_TEST_MODELS; }

Environment& env() {
  auto e = environment();
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message);
  return **e;
}

Session arith(std::uint64_t threads = 1) {
  auto s = Session::create(env(), models() / "arith.onnx", SessionOptions{.intra_op_threads = threads});
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return std::move(*s);
}

TEST(OnnxRuntime, OneEnvironmentServesTheProcess) {
  auto first = environment();
  auto second = environment();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
}

TEST(OnnxRuntime, RunsNamedInt64AndFloatInputs) {
  // 0 threads counts as one.
  Session s = arith(0);
  EXPECT_EQ(s.input_names(), (std::vector<std::string>{"ints", "floats"}));
  EXPECT_EQ(s.output_names(), (std::vector<std::string>{"sum", "doubled"}));
  EXPECT_TRUE(s.has_input("floats"));
  EXPECT_FALSE(s.has_input("token_type_ids"));

  auto ints = Tensor::int64({3}, {1, -2, 40});
  auto floats = Tensor::float32({3}, {0.5f, 0.25f, -1.0f});
  ASSERT_TRUE(ints && floats);
  // Inputs given in another order than the model declares them.
  NamedTensor inputs[] = {{"floats", &*floats}, {"ints", &*ints}};
  std::vector<std::string> outputs = {"sum", "doubled"};
  auto run = s.run(inputs, outputs);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_EQ(run->size(), 2u);
  auto sum = (*run)[0].floats();
  ASSERT_TRUE(sum.has_value()) << sum.error().message;
  EXPECT_EQ(sum->shape, (std::vector<std::int64_t>{3}));
  EXPECT_EQ(sum->data, (std::vector<float>{1.5f, -1.75f, 39.0f}));
  // An int64 output is not read as floats.
  auto doubled = (*run)[1].floats();
  ASSERT_FALSE(doubled.has_value());
  EXPECT_NE(doubled.error().message.find("not 32-bit floats"), std::string::npos);
}

TEST(OnnxRuntime, FailuresCarryOnnxRuntimesMessage) {
  Session s = arith();
  auto ints = Tensor::int64({2}, {1, 2});
  ASSERT_TRUE(ints);
  std::vector<std::string> outputs = {"sum"};
  NamedTensor missing[] = {{"ints", &*ints}};
  auto run = s.run(missing, outputs);
  ASSERT_FALSE(run.has_value());
  EXPECT_NE(run.error().message.find("floats"), std::string::npos) << run.error().message;

  // A float input where the model wants int64.
  auto wrong = Tensor::float32({2}, {1, 2});
  ASSERT_TRUE(wrong);
  NamedTensor mistyped[] = {{"ints", &*wrong}, {"floats", &*wrong}};
  EXPECT_FALSE(s.run(mistyped, outputs).has_value());
}

TEST(OnnxRuntime, TensorsCheckTheirShape) {
  auto short_data = Tensor::int64({2, 3}, {1, 2, 3});
  ASSERT_FALSE(short_data.has_value());
  EXPECT_EQ(short_data.error().message, "a tensor of 6 elements was given 3");
  EXPECT_FALSE(Tensor::float32({-1}, {}).has_value());
  auto empty = Tensor::float32({0, 384}, {});
  EXPECT_TRUE(empty.has_value());
}

TEST(OnnxRuntime, AMissingOrBrokenModelFailsAtCreation) {
  auto dir = std::filesystem::path(QUILO_TEST_TMP) / "onnx-runtime";
  std::filesystem::create_directories(dir);
  auto broken = dir / "broken.onnx";
  std::ofstream(broken) << "not a model";
  for (const auto& path : {dir / "absent.onnx", broken}) {
    auto s = Session::create(env(), path, {});
    ASSERT_FALSE(s.has_value()) << path;
    EXPECT_EQ(s.error().stage, SessionStage::Create);
    EXPECT_FALSE(s.error().message.empty());
  }
}

}  // namespace
}  // namespace quilo::onnx
