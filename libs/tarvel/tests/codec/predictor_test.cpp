#include <gtest/gtest.h>

#include "tarvel/codecs/predictor.hpp"
#include "test_util.hpp"

namespace tarvel {
namespace {

using testing::hex;

[[nodiscard]] DecodeResult run(std::int64_t predictor, std::int64_t colors, std::int64_t bpc,
                               std::int64_t columns, std::vector<std::uint8_t> data) {
  return apply_predictor(PredictorParams{predictor, colors, bpc, columns}, std::move(data), "FlateDecode");
}

TEST(Predictor, NoneLeavesDataAloneWithoutCheckingParameters) {
  auto out = run(1, 0, 3, 0, hex("010203"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, hex("010203"));
}

TEST(Predictor, InvalidParameters) {
  struct Case {
    PredictorParams params;
    std::string message;
  } cases[] = {
      {{5, 1, 8, 1}, "invalid Predictor 5"},
      {{12, 1, 3, 1}, "invalid BitsPerComponent 3"},
      {{12, 256, 8, 1}, "invalid Colors 256"},
      {{2, 0, 8, 1}, "invalid Colors 0"},
      {{12, 1, 8, 0}, "invalid Columns 0"},
      {{12, 255, 16, INT64_MAX / 2}, "Columns 4611686018427387903 too large"},
  };
  for (const auto& c : cases) {
    auto out = apply_predictor(c.params, hex("0001"), "LZWDecode");
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error().error.text(), "LZWDecode: corrupt data: " + c.message);
    EXPECT_TRUE(out.error().partial.empty());
  }
}

TEST(Predictor, PngRowTypesRestoreEachRowByItsOwnType) {
  // Two bytes per pixel (colors 2), 2 columns: rows of 4 bytes.
  const auto data =
      hex("00 0a141e28"    // None
          "01 01020304"    // Sub: a = byte two to the left
          "02 01010101"    // Up
          "03 10101010"    // Average
          "04 01020304");  // Paeth
  auto out = run(12, 2, 8, 2, data);
  ASSERT_TRUE(out);
  // None: 0a 14 1e 28. Sub: 01 02 (01+01) (04+02) = 01 02 04 06. Up: 02 03 05 07.
  // Average: 10+(0+02)/2=11, 10+(0+03)/2=11, 10+(11+05)/2=1b, 10+(11+07)/2=1c.
  // Paeth: 12, 13, then b wins twice: 1b+03=1e, 1c+04=20.
  EXPECT_EQ(*out, hex("0a141e28010204060203050711111b1c12131e20"));
}

TEST(Predictor, BadPngTypeKeepsEarlierRows) {
  auto out = run(10, 1, 8, 2, hex("00 0102 02 0101 05 0000"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().error.message, "invalid PNG filter type 5");
  EXPECT_EQ(out.error().partial, hex("0102 0203"));
}

TEST(Predictor, ShortPngRows) {
  // 11 bytes with rows of 4: type bytes at 0, 5 and 10.
  auto out = run(15, 1, 8, 4, hex("00 01020304 02 01010101 02"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, hex("01020304 02030405"));
  auto empty = run(12, 1, 8, 4, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A short last row only replaces its own length of the previous row.
  auto partial = run(12, 1, 8, 4, hex("00 01020304 02 0101"));
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, hex("01020304 0203"));
}

TEST(Predictor, TiffCases) {
  struct Case {
    std::int64_t colors, bpc, columns;
    std::string in, out;
  } cases[] = {
      {3, 8, 2, "0a141e 010203", "0a141e 0b1621"},
      {1, 16, 3, "00ff 0001 0001", "00ff 0100 0101"},  // carry into the high byte
      {1, 1, 8, "80", "ff"},
      {1, 4, 4, "12 31", "13 67"},                // nibbles 1,2,3,1 -> 1,3,6,7
      {1, 8, 2, "0102 0304 05", "0103 0307 05"},  // short last row, rows restart
      {1, 2, 3, "57", "6f"},                      // 2-bit samples; the unused bits stay
  };
  for (const auto& c : cases) {
    auto out = run(2, c.colors, c.bpc, c.columns, hex(c.in));
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(*out, hex(c.out)) << c.in;
  }
}

}  // namespace
}  // namespace tarvel
