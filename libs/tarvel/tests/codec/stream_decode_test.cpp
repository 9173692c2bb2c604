#include <gtest/gtest.h>
#include <zlib.h>

#include <span>

#include "quilo/platform/testing.hpp"
#include "tarvel/codecs/stream_decode.hpp"
#include "test_util.hpp"

namespace tarvel {
namespace {

using testing::bytes;
using testing::str;

Stream make_stream(Dictionary dict, const std::vector<std::uint8_t>& data) {
  auto buffer = std::make_shared<const Bytes>(data);
  return Stream(std::move(dict), buffer, 0, data.size());
}

Dictionary dict_of(std::initializer_list<std::pair<std::string, Object>> entries) {
  Dictionary d;
  for (const auto& [k, v] : entries) d.set(k, v);
  return d;
}

Object names(std::initializer_list<const char*> list) {
  Array a;
  for (const char* n : list) a.push_back(Object::name(n));
  return Object::array(std::move(a));
}

std::vector<std::uint8_t> deflate(const std::vector<std::uint8_t>& data) {
  uLongf len = compressBound(data.size());
  std::vector<std::uint8_t> out(len);
  compress2(out.data(), &len, data.data(), data.size(), 9);
  out.resize(len);
  return out;
}

std::string fmt_hex(std::uint8_t b) {
  static const char* digits = "0123456789abcdef";
  return {digits[b >> 4], digits[b & 15]};
}

std::string rows_text(const std::vector<std::uint8_t>& rows) { return str(rows); }

std::string decode_error(const PdfResult<Bytes>& r) {
  return r ? std::string("(decoded)") : r.error().text();
}

TEST(DecodeStream, NoFilterReturnsRawBytesWithinTheLimit) {
  for (const Object& filter : {Object::null(), names({})}) {
    Stream s = make_stream(dict_of({{"Filter", filter}}), bytes("raw bytes"));
    auto out = decode_stream(s, 100);
    ASSERT_TRUE(out);
    EXPECT_EQ(str(*out), "raw bytes");
    EXPECT_EQ(decode_error(decode_stream(s, 8)),
              "stream data could not be decoded: decoded output exceeds the limit of 8 bytes");
  }
  EXPECT_TRUE(decode_stream(make_stream({}, bytes("x")), 1));
}

TEST(DecodeStream, ShortNamesAndChains) {
  const auto plain = bytes("chained filters work");
  // ASCIIHex over Flate, written with abbreviations.
  const auto z = deflate(plain);
  std::string hexed;
  for (std::uint8_t b : z) hexed += fmt_hex(b);
  Stream s = make_stream(dict_of({{"Filter", names({"/AHx", "Fl"})}}), bytes(hexed + ">"));
  auto out = decode_stream(s, 1000);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, plain);
}

TEST(DecodeStream, RefusedFilters) {
  struct Case {
    Object filter;
    std::string detail;
  } cases[] = {
      {Object::name("DCTDecode"), "unsupported filter: DCTDecode"},
      {Object::name("DCT"), "unsupported filter: DCTDecode"},
      {names({"FlateDecode", "DCTDecode"}), "unsupported filter: DCTDecode"},
      {names({"JBIG2Decode"}), "unsupported filter: JBIG2Decode"},
      {Object::name("CCF"), "unsupported filter: CCITTFaxDecode"},
      {Object::name("flatedecode"), "unsupported filter: flatedecode"},
      {Object::name("Bad\xff"), "unsupported filter: Bad\uFFFD"},
      {Object::name("//Fl"), "unsupported filter: /Fl"},  // only one leading slash is ignored
      {Object::reference(4, 0), "unsupported filter: /Filter is not a name or an array of names"},
      {Object::array({Object::name("FlateDecode"), Object::integer(1)}),
       "unsupported filter: /Filter is not a name or an array of names"},
      {Object::integer(3), "unsupported filter: /Filter is not a name or an array of names"},
  };
  for (const auto& c : cases) {
    // The data is not deflate data: a refused chain must fail before anything is decoded.
    Stream s = make_stream(dict_of({{"Filter", c.filter}}), bytes("not deflate"));
    EXPECT_EQ(decode_error(decode_stream(s, 1000)), "stream data could not be decoded: " + c.detail);
  }
}

TEST(DecodeStream, ChainLength) {
  std::vector<std::uint8_t> data = bytes("deep");
  for (int i = 0; i < 9; ++i) data = deflate(data);
  Array eight(8, Object::name("FlateDecode"));
  Array nine(9, Object::name("FlateDecode"));
  // Eight layers of the nine-times-deflated data come off; the ninth stays.
  auto out = decode_stream(make_stream(dict_of({{"Filter", Object::array(eight)}}), data), 1 << 20);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, deflate(bytes("deep")));
  EXPECT_EQ(
      decode_error(decode_stream(make_stream(dict_of({{"Filter", Object::array(nine)}}), data), 1 << 20)),
      "stream data could not be decoded: unsupported filter: a chain of 9 filters");
}

TEST(DecodeStream, CryptIsSkippedButKeepsItsParameterPosition) {
  // PNG Up rows of 5 bytes.
  const auto rows = bytes(
      "\x02"
      "abcde"
      "\x02"
      "\x01\x01\x01\x01\x01");
  Dictionary parms = dict_of({{"Predictor", Object::integer(12)}, {"Columns", Object::integer(5)}});
  Stream s =
      make_stream(dict_of({{"Filter", names({"Crypt", "FlateDecode"})},
                           {"DecodeParms", Object::array({Object::null(), Object::dictionary(parms)})}}),
                  deflate(rows));
  auto out = decode_stream(s, 1000);
  ASSERT_TRUE(out);
  EXPECT_EQ(str(*out), "abcdebcdef");
}

TEST(DecodeStream, ParameterValues) {
  const auto rows = bytes(
      "\x02"
      "ab"
      "\x02"
      "\x01\x01");
  struct Case {
    Object predictor;
    std::string out;
  } cases[] = {
      {Object::real(12.0), "abbc"},           // a whole Real counts
      {Object::real(12.5), rows_text(rows)},  // a fraction gives the default (no predictor)
      {Object::string("12"), rows_text(rows)},
      {Object::reference(9, 0), rows_text(rows)},  // references are not followed
  };
  for (const auto& c : cases) {
    Dictionary parms = dict_of({{"Predictor", c.predictor}, {"Columns", Object::integer(2)}});
    Stream s = make_stream(
        dict_of({{"Filter", Object::name("FlateDecode")}, {"DecodeParms", Object::dictionary(parms)}}),
        deflate(rows));
    auto out = decode_stream(s, 1000);
    ASSERT_TRUE(out);
    EXPECT_EQ(str(*out), c.out);
  }
}

TEST(DecodeStream, DamageShortensTheResultWithoutFailing) {
  // ASCIIHex with a bad character feeds its first bytes on to RunLength.
  Stream s =
      make_stream(dict_of({{"Filter", names({"ASCIIHexDecode", "RunLengthDecode"})}}), bytes("0141 42 zz"));
  auto out = decode_stream(s, 100);
  ASSERT_TRUE(out);
  EXPECT_EQ(str(*out), "AB");
  // A zlib header asking for a preset dictionary gives empty data.
  Stream dict_flate =
      make_stream(dict_of({{"Filter", Object::name("FlateDecode")}}), testing::hex("78bb0000"));
  auto empty = decode_stream(dict_flate, 100);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // An invalid predictor leaves the step with no data.
  Dictionary parms = dict_of({{"Predictor", Object::integer(7)}});
  Stream bad_pred = make_stream(
      dict_of({{"Filter", Object::name("FlateDecode")}, {"DecodeParms", Object::dictionary(parms)}}),
      deflate(bytes("data")));
  auto none = decode_stream(bad_pred, 100);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(DecodeStream, LimitInAnyStepFailsTheCall) {
  Stream s = make_stream(dict_of({{"Filter", names({"ASCIIHexDecode", "RunLengthDecode"})}}), bytes("8141"));
  EXPECT_EQ(decode_error(decode_stream(s, 127)),
            "stream data could not be decoded: decoded output exceeds the limit of 127 bytes");
  EXPECT_TRUE(decode_stream(s, 128));
}

// Whatever limit the caller gives, no stream decodes past 2^30 bytes. Seeing the cap takes an
// input longer than 2^30 bytes; a chain without filters checks its input's length before it
// copies anything, so the input is a read-only mapping whose pages are never touched and cost no
// memory.
TEST(DecodeStream, CallersLimitIsCappedAt2To30) {
  const std::size_t size = MAX_DECODE_LIMIT + 1;
  const quilo::platform::testing::ReservedZeroPages pages(size);
  const std::span<const std::uint8_t> input = pages.bytes();
  ASSERT_EQ(input.size(), size);
  for (std::uint64_t limit : {MAX_DECODE_LIMIT, MAX_DECODE_LIMIT + 1, std::uint64_t{1} << 40, UINT64_MAX}) {
    auto out = run_filter_chain({}, input, limit);
    ASSERT_FALSE(out) << "limit " << limit << ": " << out->size() << " bytes decoded";
    EXPECT_EQ(out.error().kind, CodecErrorKind::LimitExceeded);
    EXPECT_EQ(out.error().text(), "decoded output exceeds the limit of 1073741824 bytes") << limit;
  }
  // Below the cap the caller's own limit holds.
  auto below = run_filter_chain({}, input, MAX_DECODE_LIMIT - 1);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().limit, MAX_DECODE_LIMIT - 1);
}

// The largest limits must not overflow inside a decoder: each still decodes small data in full.
TEST(DecodeStream, LargestLimitsDecodeSmallData) {
  struct Case {
    const char* filter;
    std::vector<std::uint8_t> data;
    std::string decoded = "plain text";
  } cases[] = {
      {"FlateDecode", deflate(bytes("plain text"))},
      {"LZWDecode", testing::hex("800b6050220c0c8501"), "-----A---B"},
      {"ASCIIHexDecode", bytes("706c61696e2074657874>")},
      {"ASCII85Decode", bytes("<~E,8rsDBO%4G]W~>")},
      {"RunLengthDecode", bytes("\x09plain text\x80")},
  };
  for (const auto& c : cases) {
    FilterStep step;
    step.kind = filter_kind_from_name(c.filter);
    for (std::uint64_t limit : {MAX_DECODE_LIMIT, MAX_DECODE_LIMIT + 1, UINT64_MAX}) {
      auto out = decode_step(step, c.data, limit);
      ASSERT_TRUE(out) << c.filter << " " << limit << ": " << out.error().error.text();
      EXPECT_EQ(str(*out), c.decoded) << c.filter;
    }
  }
}

TEST(DecodeStream, RangeOutsideTheBufferIsEmpty) {
  auto buffer = std::make_shared<const Bytes>(bytes("abc"));
  Stream s(Dictionary(), buffer, 2, 10);
  auto out = decode_stream(s, 100);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
}

}  // namespace
}  // namespace tarvel
