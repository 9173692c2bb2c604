#include <gtest/gtest.h>

#include "tarvel/text/page_labels.hpp"
#include "tarvel/text/pdfdoc_encoding.hpp"
#include "tarvel/text/text_string.hpp"
#include "test_util.hpp"

namespace tarvel {
namespace {

using testing::hex;

TEST(TextString, Decodings) {
  struct Case {
    std::string in_hex;
    std::string out;
  } cases[] = {
      {"", ""},
      {"fe", "\u00fe"},  // a lone FE is PDFDocEncoding
      {"feff", ""},
      {"feff0041d83dde00", "A\U0001F600"},  // surrogate pair
      {"feffd83d0041", "\uFFFDA"},          // high surrogate without a low one
      {"feffde000041", "\uFFFDA"},          // lone low surrogate
      {"feff004100", "A"},                  // odd byte ignored
      {"fefffeff0041", "A"},                // leading mark dropped
      {"feff0041feff", "A\uFEFF"},          // a later mark stays
      {"efbbbf41ff42", "A\uFFFDB"},         // UTF-8 with mark, lossy
      {"efbbbfe282", "\uFFFD"},             // truncated sequence: one replacement
      {"c3a9", "\u00e9"},                   // valid UTF-8 without mark
      {"e9", "\u00e9"},                     // not UTF-8: PDFDocEncoding
      {"4118", "A\u02d8"},                  // ASCII still goes through PDFDocEncoding
      {"9f", "\uFFFD"},
      {"80", "\u2022"},
      {"a0", "\u20ac"},
      {"ad", "\u00ad"},
      {"8d8e", "\u201c\u201d"},
      {"4142434445464748494a4b4c4d4e4f50c3a9", "ABCDEFGHIJKLMNOP\u00e9"},  // high byte past the first word
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text_string(hex(c.in_hex)), c.out) << c.in_hex;
}

TEST(TextString, LongAsciiWithOneHighByteLate) {
  std::string s(200, 'x');
  s += "\xe2\x82\xac";  // valid UTF-8 euro sign
  EXPECT_EQ(decode_text_string(std::string_view(s)), std::string(200, 'x') + "\u20ac");
  s.back() = 'y';  // now invalid UTF-8: every byte by PDFDocEncoding
  EXPECT_EQ(decode_text_string(std::string_view(s)), std::string(200, 'x') + "\u00e2\u2021" + "y");
}

TEST(PdfDocEncoding, EncodeIsTheInverseOfDecode) {
  int representable = 0;
  for (int b = 0; b < 256; ++b) {
    const char32_t c = pdfdoc_decode_byte(static_cast<std::uint8_t>(b));
    if (b == 0x9F) {
      EXPECT_EQ(c, U'\uFFFD');
      EXPECT_FALSE(encode_pdfdoc_char(c));
      continue;
    }
    auto back = encode_pdfdoc_char(c);
    ASSERT_TRUE(back) << b;
    EXPECT_EQ(*back, b);
    ++representable;
  }
  EXPECT_EQ(representable, 255);
}

TEST(PdfDocEncoding, CharactersWithoutCode) {
  for (char32_t c :
       {U'\u0018', U'\u001f', U'\u0080', U'\u009f', U'\u00a0', U'\u0100', U'\u4e2d', U'\U0001F600'}) {
    EXPECT_FALSE(encode_pdfdoc_char(c)) << static_cast<unsigned>(c);
  }
  EXPECT_EQ(encode_pdfdoc_char(U'\u20ac'), 0xA0);
  EXPECT_EQ(encode_pdfdoc_char(U'\u02d8'), 0x18);
  EXPECT_EQ(encode_pdfdoc_char(U'\u017e'), 0x9E);
}

TEST(PageLabels, Roman) {
  struct Case {
    std::uint64_t n;
    const char* text;
  } cases[] = {{0, ""},    {1, "i"},    {4, "iv"},         {9, "ix"},           {14, "xiv"},   {40, "xl"},
               {90, "xc"}, {400, "cd"}, {1994, "mcmxciv"}, {3999, "mmmcmxcix"}, {4000, "mmmm"}};
  for (const auto& c : cases) EXPECT_EQ(roman_page_label(c.n, 1024), c.text) << c.n;
}

TEST(PageLabels, RomanBudget) {
  EXPECT_FALSE(roman_page_label(2000, 1));
  EXPECT_EQ(roman_page_label(2000, 2), "mm");
  EXPECT_FALSE(roman_page_label(14, 2));  // "xiv" needs 3
  EXPECT_EQ(roman_page_label(1024000, 5000), std::string(1024, 'm'));
  EXPECT_FALSE(roman_page_label(1025000, 5000));
  EXPECT_FALSE(roman_page_label(UINT64_MAX, UINT64_MAX));
}

TEST(PageLabels, Letters) {
  struct Case {
    std::uint64_t n;
    std::string text;
  } cases[] = {
      {0, "a"}, {1, "a"}, {26, "z"}, {27, "aa"}, {52, "zz"}, {53, "aaa"}, {702, std::string(27, 'z')}};
  for (const auto& c : cases) EXPECT_EQ(letters_page_label(c.n, 1024), c.text) << c.n;
  EXPECT_FALSE(letters_page_label(1, 0));
  EXPECT_FALSE(letters_page_label(0, 0));
  EXPECT_FALSE(letters_page_label(27, 1));
  EXPECT_EQ(letters_page_label(26 * 1024, 5000), std::string(1024, 'z'));
  EXPECT_FALSE(letters_page_label(26 * 1024 + 1, 5000));
  EXPECT_FALSE(letters_page_label(UINT64_MAX, UINT64_MAX));
}

}  // namespace
}  // namespace tarvel
