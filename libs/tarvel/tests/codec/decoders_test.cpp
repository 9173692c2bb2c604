#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <string>

#include "tarvel/codecs/decoders.hpp"
#include "test_util.hpp"

namespace tarvel {
namespace {

using testing::bytes;
using testing::hex;
using testing::str;

std::string limit_text(std::uint64_t n) {
  return "decoded output exceeds the limit of " + std::to_string(n) + " bytes";
}

std::vector<std::uint8_t> zlib_compress(const std::vector<std::uint8_t>& data) {
  uLongf len = compressBound(data.size());
  std::vector<std::uint8_t> out(len);
  EXPECT_EQ(compress2(out.data(), &len, data.data(), data.size(), 9), Z_OK);
  out.resize(len);
  return out;
}

std::vector<std::uint8_t> sample_text(std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(static_cast<std::uint8_t>("tarvel stream "[i % 14] + i / 997));
  return out;
}

// ---- FlateDecode

TEST(Flate, ZlibStreamIgnoresTrailerAndTrailingData) {
  const auto plain = sample_text(20000);
  auto z = zlib_compress(plain);
  z[z.size() - 1] ^= 0xFF;  // break the Adler-32
  z.push_back('\n');        // and add junk after the stream
  auto out = flate_decode(z, 1 << 20);
  ASSERT_TRUE(out) << out.error().error.text();
  EXPECT_EQ(*out, plain);
}

TEST(Flate, RawDeflateWithoutHeader) {
  const auto plain = sample_text(3000);
  const auto z = zlib_compress(plain);
  const std::vector<std::uint8_t> raw(z.begin() + 2, z.end() - 4);
  auto out = flate_decode(raw, 1 << 20);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, plain);
}

TEST(Flate, PresetDictionaryIsCorruptWithoutOutput) {
  // 0x78 0xBB: window 32K, FDICT set, check bits valid.
  const auto in = hex("78bb00000000");
  ASSERT_EQ((0x78 * 256 + 0xBB) % 31, 0);
  auto out = flate_decode(in, 1000);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().error.text(),
            "FlateDecode: corrupt data: zlib preset dictionary is not allowed in PDF");
  EXPECT_TRUE(out.error().partial.empty());
}

TEST(Flate, TruncatedStreamKeepsWhatWasInflated) {
  const auto plain = sample_text(50000);
  auto z = zlib_compress(plain);
  z.resize(z.size() / 2);
  auto out = flate_decode(z, 1 << 20);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().error.kind, CodecErrorKind::Corrupt);
  EXPECT_EQ(out.error().error.message, "unexpected end of deflate data");
  const auto& partial = out.error().partial;
  ASSERT_FALSE(partial.empty());
  EXPECT_LT(partial.size(), plain.size());
  EXPECT_TRUE(std::equal(partial.begin(), partial.end(), plain.begin()));
}

TEST(Flate, GarbageGivesInflaterMessage) {
  auto out = inflate_limited(hex("ffffffffffff"), 100);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().error.kind, CodecErrorKind::Corrupt);
  EXPECT_EQ(out.error().error.message.rfind("deflate decompression error", 0), 0u)
      << out.error().error.message;
}

TEST(Flate, LimitIsExactAndOverrunFails) {
  const auto plain = sample_text(5000);
  const auto z = zlib_compress(plain);
  auto exact = flate_decode(z, plain.size());
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), plain.size());
  auto over = flate_decode(z, plain.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().error.text(), limit_text(plain.size() - 1));
}

TEST(Flate, HighlyCompressedDataStopsAtTheLimit) {
  const std::vector<std::uint8_t> zeros(4 << 20, 0);
  const auto z = zlib_compress(zeros);
  auto out = flate_decode(z, 1000);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().error.text(), limit_text(1000));
  EXPECT_TRUE(out.error().partial.empty());
}

TEST(Flate, EmptyStoredStreamIsEmpty) {
  const auto z = zlib_compress({});
  auto out = flate_decode(z, 0);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
}

// ---- LZWDecode

// A plain LZW encoder (most significant bit first) for round trips. Each code is written in the
// width the decoder will read it with: 9 bits for the first code after a Clear, then the width of
// the decoder's next free code (one earlier with early change).
std::vector<std::uint8_t> lzw_encode(const std::vector<std::uint8_t>& in, bool early) {
  std::vector<std::uint8_t> out;
  std::uint64_t acc = 0;
  int bits = 0;
  unsigned emitted = 0;  // codes written since the last Clear
  auto put = [&](unsigned code) {
    const unsigned n = 258 + (emitted == 0 ? 0 : emitted - 1) + (early ? 1 : 0);
    const int width = emitted == 0 ? 9 : n < 512 ? 9 : n < 1024 ? 10 : n < 2048 ? 11 : 12;
    acc = (acc << width) | code;
    bits += width;
    while (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc >> (bits - 8)));
      bits -= 8;
    }
    ++emitted;
  };
  std::map<std::string, unsigned> table;
  unsigned next = 258;
  auto clear = [&] {
    put(256);
    emitted = 0;
    table.clear();
    for (unsigned i = 0; i < 256; ++i) table[std::string(1, static_cast<char>(i))] = i;
    next = 258;
  };
  clear();
  std::string w;
  for (std::uint8_t c : in) {
    std::string wc = w + static_cast<char>(c);
    if (table.count(wc)) {
      w = wc;
      continue;
    }
    put(table[w]);
    table[wc] = next++;
    if (next == 4000) clear();
    w = std::string(1, static_cast<char>(c));
  }
  if (!w.empty()) put(table[w]);
  put(257);
  if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - bits)));
  return out;
}

TEST(Lzw, DecodesTheClassicExample) {
  auto out = lzw_decode(hex("800b6050220c0c8501"), 100, 1);
  ASSERT_TRUE(out);
  EXPECT_EQ(str(*out), "-----A---B");
}

TEST(Lzw, RoundTripsAcrossWidthChangesForBothEarlyChangeValues) {
  const auto plain = sample_text(60000);
  for (const bool early : {true, false}) {
    auto out = lzw_decode(lzw_encode(plain, early), 1 << 20, early ? 1 : 0);
    ASSERT_TRUE(out) << early;
    EXPECT_EQ(*out, plain) << early;
  }
}

TEST(Lzw, EarlyChangeDecidesWhenCodesWiden) {
  // Data encoded without early change is misread with it once the table reaches 511 entries.
  const auto plain = sample_text(4000);
  const auto late = lzw_encode(plain, false);
  auto misread = lzw_decode(late, 1 << 20, 1);
  EXPECT_TRUE(!misread || *misread != plain);
}

TEST(Lzw, CorruptCodes) {
  // Code 300 (9 bits: 100101100) with no previous code.
  auto before = lzw_decode(hex("9600"), 100, 1);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().error.text(), "LZWDecode: corrupt data: code 300 before any table entry");
  // 65 then 300 while the next free code is 258: 001000001 100101100.
  auto beyond = lzw_decode(hex("20cb00"), 100, 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().error.message, "code 300 not in table (next 258)");
  EXPECT_EQ(str(beyond.error().partial), "A");
}

TEST(Lzw, LimitOverrun) {
  const auto plain = sample_text(1000);
  auto out = lzw_decode(lzw_encode(plain, true), 999, 1);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().error.text(), limit_text(999));
}

// ---- ASCIIHexDecode

TEST(AsciiHex, Cases) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"48 65\n6c6C6f>", "Hello"}, {"616", "a`"}, {"61>62", "a"}, {"", ""}, {">", ""},
  };
  for (const auto& c : cases) {
    auto out = ascii_hex_decode(bytes(c.in), 100);
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(str(*out), c.out) << c.in;
  }
}

TEST(AsciiHex, InvalidCharacterStopsWithWhatCameBefore) {
  auto out = ascii_hex_decode(bytes("41 6G"), 100);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().error.text(), "ASCIIHexDecode: corrupt data: invalid character 0x47 at offset 4");
  EXPECT_EQ(str(out.error().partial), "A");
}

TEST(AsciiHex, LimitCountsTheFinalHalfByte) {
  EXPECT_TRUE(ascii_hex_decode(bytes("41424"), 3));
  auto out = ascii_hex_decode(bytes("41424"), 2);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().error.text(), limit_text(2));
}

// ---- ASCII85Decode

TEST(Ascii85, Cases) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"87cURD_*#Q@<-O&C`r~>", "Hello, tarvel!"},
      {"  <~87cURD_*#Q@<-O&C`r~>", "Hello, tarvel!"},
      {"87cUR D_*#Q\n@<-O&C`r", "Hello, tarvel!"},
      {"z@:E^~>", std::string("\0\0\0\0abc", 7)},
      {"@:E_W~>", "abcd"},
      {"~>", ""},
  };
  for (const auto& c : cases) {
    auto out = ascii85_decode(bytes(c.in), 100);
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(str(*out), c.out) << c.in;
  }
}

TEST(Ascii85, CorruptData) {
  struct Case {
    std::string in;
    std::string message;
    std::string partial;
  } cases[] = {
      {"@:E_W@z~>", "'z' inside a group at 6", "abcd"},
      {"@:E_W@~>", "final group has a single character", "abcd"},
      {"@:E_Ws8W-\"~>", "group ending at 9 exceeds 2^32", "abcd"},
      {"<~@:E_Wv", "invalid character 0x76 at 5", "abcd"},
      {"@:E_Wuuu~>", "final group exceeds 2^32", "abcd"},
  };
  for (const auto& c : cases) {
    auto out = ascii85_decode(bytes(c.in), 100);
    ASSERT_FALSE(out) << c.in;
    EXPECT_EQ(out.error().error.message, c.message) << c.in;
    EXPECT_EQ(str(out.error().partial), c.partial) << c.in;
  }
}

TEST(Ascii85, Limit) {
  EXPECT_TRUE(ascii85_decode(bytes("z"), 4));
  auto out = ascii85_decode(bytes("zz"), 7);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().error.text(), limit_text(7));
}

// ---- RunLengthDecode

TEST(RunLength, Cases) {
  auto out = run_length_decode(hex("02616263 fe78 80 41"), 100);
  ASSERT_TRUE(out);
  EXPECT_EQ(str(*out), "abcxxx");  // 128 ends the data
  auto no_end = run_length_decode(hex("0041"), 100);
  ASSERT_TRUE(no_end);
  EXPECT_EQ(str(*no_end), "A");
}

TEST(RunLength, TruncatedRuns) {
  auto literal = run_length_decode(hex("026162"), 100);
  ASSERT_FALSE(literal);
  EXPECT_EQ(literal.error().error.text(), "RunLengthDecode: corrupt data: truncated literal run");
  EXPECT_EQ(str(literal.error().partial), "ab");
  auto repeat = run_length_decode(hex("0061ff"), 100);
  ASSERT_FALSE(repeat);
  EXPECT_EQ(repeat.error().error.message, "truncated repeat run");
  EXPECT_EQ(str(repeat.error().partial), "a");
}

TEST(RunLength, Limit) {
  EXPECT_TRUE(run_length_decode(hex("8161"), 128));
  auto out = run_length_decode(hex("8161"), 127);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().error.text(), limit_text(127));
}

}  // namespace
}  // namespace tarvel
