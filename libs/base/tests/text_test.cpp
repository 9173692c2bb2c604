// Unicode text: decoding of well-formed and ill-formed UTF-8, properties, case, normalisation,
// white space and Mac OS Roman.

#include "quilo/base/text.hpp"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace text = quilo::text;

std::string utf8_of(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) text::append_utf8(out, c);
  return out;
}

TEST(TextDecoding, EachMaximalSubpartOfIllFormedInputIsOneReplacement) {
  constexpr char32_t R = text::kReplacementCharacter;
  struct Case {
    std::string_view bytes;
    std::u32string decoded;
    std::optional<std::size_t> first_error;  // none: well-formed
  };
  const Case cases[] = {
      {"", U"", std::nullopt},
      {"A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"A\u00E9\u20AC\U0001F600", std::nullopt},
      // the edges of the well-formed ranges
      {"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80", U"\u007F\u0080\u07FF\u0800", std::nullopt},
      {"\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", U"\uD7FF\uE000\uFFFF", std::nullopt},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", U"\U00010000\U0010FFFF", std::nullopt},
      // overlong forms: the lead byte cannot start them, so every byte stands alone
      {"\xC0\xAF", {R, R}, 0},
      {"\xC1\xBF", {R, R}, 0},
      {"\xE0\x80\xAF", {R, R, R}, 0},
      {"\xF0\x80\x80\xAF", {R, R, R, R}, 0},
      // surrogates, encoded on their own or as a pair
      {"x\xED\xA0\x80", {U'x', R, R, R}, 1},
      {"\xED\xA0\xBD\xED\xB8\x80", {R, R, R, R, R, R}, 0},
      // past U+10FFFF
      {"\xF4\x90\x80\x80", {R, R, R, R}, 0},
      {"\xF5\x80\x80\x80", {R, R, R, R}, 0},
      {"\xFF", {R}, 0},
      // cut short: the started sequence is one replacement, what follows is read anew
      {"\xE2\x82", {R}, 0},
      {"\xE2\x82"
       "A",
       {R, U'A'},
       0},
      {"ab\xF0\x9F\x98", {U'a', U'b', R}, 2},
      {"\xF0\x9F\xE2\x82\xAC", {R, U'\u20AC'}, 0},
      // stray continuation bytes
      {"\x80", {R}, 0},
      {"\xC3\xA9\xA9", {U'\u00E9', R}, 2},
      // the mixed example the Unicode Standard gives for this practice
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", {U'a', R, R, R, U'b', R, U'c', R, R, U'd'}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(text::decode_utf8(c.bytes), c.decoded);
    EXPECT_EQ(text::to_valid_utf8(c.bytes), utf8_of(c.decoded));
    EXPECT_EQ(text::count_code_points(c.bytes), c.decoded.size());
    EXPECT_EQ(text::is_valid_utf8(c.bytes), !c.first_error.has_value());
    auto strict = text::decode_utf8_strict(c.bytes);
    if (c.first_error) {
      ASSERT_FALSE(strict.has_value());
      EXPECT_EQ(strict.error().offset, *c.first_error);
    } else {
      ASSERT_TRUE(strict.has_value());
      EXPECT_EQ(*strict, c.decoded);
    }
    // The iterator visits every byte exactly once, in order.
    std::size_t next = 0;
    std::u32string iterated;
    for (auto it = text::code_points(c.bytes).begin(); it != text::code_points(c.bytes).end(); ++it) {
      EXPECT_EQ(it.offset(), next);
      EXPECT_EQ(it.valid(), *it != R);
      next += it.size();
      iterated.push_back(*it);
    }
    EXPECT_EQ(next, c.bytes.size());
    EXPECT_EQ(iterated, c.decoded);
  }
}

TEST(TextDecoding, LongAsciiRunsAroundOneBadByteAreFoundAndKept) {
  const std::string ascii(1000, 'a');
  for (std::size_t at : {0, 7, 8, 9, 500, 999}) {
    std::string bytes = ascii;
    bytes[at] = '\x80';
    EXPECT_FALSE(text::is_valid_utf8(bytes)) << at;
    std::string expected = ascii.substr(0, at) + "\uFFFD" + ascii.substr(at + 1);
    EXPECT_EQ(text::to_valid_utf8(bytes), expected) << at;
    EXPECT_EQ(text::count_code_points(bytes), 1000u) << at;
  }
  EXPECT_TRUE(text::is_valid_utf8(ascii + "\u00E9" + ascii));
}

TEST(TextDecoding, FirstCodePointsNeverCutASequence) {
  struct Case {
    std::string_view bytes;
    std::size_t n;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"a\u00F1b", 2, "a\u00F1"},
      {"\U0001F600\U0001F600", 1, "\U0001F600"},
      {"\xE2\x82x", 1, "\xE2\x82"},  // a cut-short sequence is one code point
      {"abc", 0, ""},
      {"abc", 10, "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::first_code_points(c.bytes, c.n), c.prefix) << c.bytes;
}

TEST(TextProperties, FollowTheUnicodeCharacterDatabase) {
  struct Case {
    char32_t c;
    bool white, alphabetic, numeric, upper, nsm;
  };
  const Case cases[] = {
      // White_Space, ASCII and beyond
      {U' ', true, false, false, false, false},
      {U'\t', true, false, false, false, false},
      {U'\r', true, false, false, false, false},
      {0x85, true, false, false, false, false},
      {0xA0, true, false, false, false, false},
      {0x1680, true, false, false, false, false},
      {0x2003, true, false, false, false, false},
      {0x200A, true, false, false, false, false},
      {0x2028, true, false, false, false, false},
      {0x202F, true, false, false, false, false},
      {0x3000, true, false, false, false, false},
      // lookalikes that are not white space
      {0x1C, false, false, false, false, false},    // information separator
      {0x180E, false, false, false, false, false},  // Mongolian vowel separator, a format character now
      {0x200B, false, false, false, false, false},  // zero width space
      {0x2060, false, false, false, false, false},  // word joiner
      {0xFEFF, false, false, false, false, false},  // zero width no-break space
      // letters, digits and numbers
      {U'a', false, true, false, false, false},
      {U'Z', false, true, false, true, false},
      {U'@', false, false, false, false, false},
      {U'[', false, false, false, false, false},
      {U'7', false, false, true, false, false},
      {0xC9, false, true, false, true, false},     // É
      {0x3C3, false, true, false, false, false},   // σ
      {0x915, false, true, false, false, false},   // Devanagari ka
      {0x4E00, false, true, false, false, false},  // 一: a letter with a numeric value, not a number
      {0x663, false, false, true, false, false},   // Arabic-Indic three
      {0xB2, false, false, true, false, false},    // superscript two
      {0x2160, false, true, true, true, false},    // Roman numeral one
      {0x2460, false, false, true, false, false},  // circled one
      {0x1D400, false, true, false, true, false},  // mathematical bold A
      // marks
      {0x301, false, false, false, false, true},  // combining acute
      {0x64B, false, true, false, false, true},   // Arabic fathatan
      {0x903, false, true, false, false, false},  // Devanagari visarga: a spacing mark
      // not characters
      {0xFFFD, false, false, false, false, false},
      {0x110000, false, false, false, false, false},
      {0xFFFFFFFF, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(text::is_white_space(c.c), c.white);
    EXPECT_EQ(text::is_alphabetic(c.c), c.alphabetic);
    EXPECT_EQ(text::is_numeric(c.c), c.numeric);
    EXPECT_EQ(text::is_uppercase(c.c), c.upper);
    EXPECT_EQ(text::is_bidi_nonspacing_mark(c.c), c.nsm);
  }
}

TEST(TextCase, LowerCasingAndFoldingUseTheFullMappings) {
  struct Case {
    std::string_view text, lower, folded;
  };
  const Case cases[] = {
      {"Hello WORLD 42", "hello world 42", "hello world 42"},
      {"Stra\u00DFe", "stra\u00DFe", "strasse"},
      {"STRASSE", "strasse", "strasse"},
      // no language: the dotted capital I keeps its dot as a combining mark, and I gives i
      {"\u0130stanbul", "i\u0307stanbul", "i\u0307stanbul"},
      {"DIYARBAKIR \u0131", "diyarbakir \u0131", "diyarbakir \u0131"},
      // a capital sigma at the end of a word lowers to the final form; folding is contextless
      {"\u039F\u0394\u039F\u03A3 \u03A3", "\u03BF\u03B4\u03BF\u03C2 \u03C3",
       "\u03BF\u03B4\u03BF\u03C3 \u03C3"},
      {"\u03C2", "\u03C2", "\u03C3"},
      {"\uFB03", "\uFB03", "ffi"},                 // ligature ffi
      {"\u212A", "k", "k"},                        // Kelvin sign
      {"\u01C5", "\u01C6", "\u01C6"},              // title-case dz with caron
      {"\U00010400", "\U00010428", "\U00010428"},  // Deseret, beyond the BMP
      {"A\xFF", "a\uFFFD", "a\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::to_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(text::fold_case(c.text), c.folded) << c.text;
  }
}

TEST(TextNormalisation, ComposesDecomposesAndReordersMarks) {
  struct Case {
    std::string_view text, nfc, nfd, nfkc, nfkd;
  };
  const Case cases[] = {
      {"plain", "plain", "plain", "plain", "plain"},
      {"e\u0301", "\u00E9", "e\u0301", "\u00E9", "e\u0301"},
      {"\u00E9", "\u00E9", "e\u0301", "\u00E9", "e\u0301"},
      {"\u212B", "\u00C5", "A\u030A", "\u00C5", "A\u030A"},  // Angstrom sign
      // dot above and dot below come out in canonical order, composed with the d
      {"\u1E0B\u0323", "\u1E0D\u0307", "d\u0323\u0307", "\u1E0D\u0307", "d\u0323\u0307"},
      {"\uD55C", "\uD55C", "\u1112\u1161\u11AB", "\uD55C", "\u1112\u1161\u11AB"},  // Hangul syllable
      // compatibility forms change only under NFKC and NFKD
      {"\uFB01", "\uFB01", "\uFB01", "fi", "fi"},
      {"x\u00B2 \u2460", "x\u00B2 \u2460", "x\u00B2 \u2460", "x2 1", "x2 1"},
      {"\xC3", "\uFFFD", "\uFFFD", "\uFFFD", "\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(text::normalize(c.text, text::NormalForm::Nfc), c.nfc);
    EXPECT_EQ(text::normalize(c.text, text::NormalForm::Nfd), c.nfd);
    EXPECT_EQ(text::normalize(c.text, text::NormalForm::Nfkc), c.nfkc);
    EXPECT_EQ(text::normalize(c.text, text::NormalForm::Nfkd), c.nfkd);
  }
}

TEST(TextWhiteSpace, TrimCollapseAndSplitAtUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view text, trimmed, collapsed;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"", "", "", {}},
      {" \u00A0\u2028\t ", "", "", {}},
      {"plain", "plain", "plain", {"plain"}},
      {"\u00A0\u2003 Hello\u3000\u3000World\t\n\u2029",
       "Hello\u3000\u3000World",
       "Hello World",
       {"Hello", "World"}},
      {"a\u1680b\u202Fc\u205Fd\u0085e",
       "a\u1680b\u202Fc\u205Fd\u0085e",
       "a b c d e",
       {"a", "b", "c", "d", "e"}},
      // zero-width and format characters are text
      {"\u200BWord\u200B", "\u200BWord\u200B", "\u200BWord\u200B", {"\u200BWord\u200B"}},
      {"a\u180Eb  c", "a\u180Eb  c", "a\u180Eb c", {"a\u180Eb", "c"}},
      {"\x1C x \x1C", "\x1C x \x1C", "\x1C x \x1C", {"\x1C", "x", "\x1C"}},
      // ill-formed bytes are text and are kept as they are, even where they look like the
      // start or the end of a white-space character
      {" \xE2\x80 x \xA8 ", "\xE2\x80 x \xA8", "\xE2\x80 x \xA8", {"\xE2\x80", "x", "\xA8"}},
      {"x \xE2\x80", "x \xE2\x80", "x \xE2\x80", {"x", "\xE2\x80"}},
      {"x\x80\x80\x80\x80 ", "x\x80\x80\x80\x80", "x\x80\x80\x80\x80", {"x\x80\x80\x80\x80"}},
      {"\xC2\xA0\xA0", "\xA0", "\xA0", {"\xA0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(text::trim_white_space(c.text), c.trimmed);
    EXPECT_EQ(text::collapse_white_space(c.text), c.collapsed);
    EXPECT_EQ(text::split_white_space(c.text), c.pieces);
    EXPECT_EQ(text::is_blank(c.text), c.pieces.empty());
  }
}

TEST(TextMacRoman, DecodesEveryByteAsTheSystemConverterDoes) {
  struct Case {
    std::string_view bytes, utf8;
  };
  const Case cases[] = {
      {"Times", "Times"},
      {"Caf\x8E", "Caf\u00E9"},
      {"Hiragino\xCAKaku", "Hiragino\u00A0Kaku"},
      {"\xA5\xDB\xBD\xDE\xF0", "\u2022\u20AC\u03A9\uFB01\uF8FF"},
      {"\x80\xFF", "\u00C4\u02C7"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::decode_mac_roman(c.bytes), c.utf8);

  // Every byte against ICU's own Mac OS Roman converter.
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open("macintosh", &status);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    UChar unit[2] = {};
    status = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(converter, unit, 2, &byte, 1, &status);
    ASSERT_TRUE(U_SUCCESS(status) && n == 1) << b;
    std::string expected;
    text::append_utf8(expected, unit[0]);
    EXPECT_EQ(text::decode_mac_roman(std::string_view(&byte, 1)), expected) << b;
  }
  ucnv_close(converter);
}

TEST(TextNumbers, PlainDecimalsWithinSixtyFourBits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  for (const Case& c : {Case{"0", 0}, Case{"+42", 42}, Case{"007", 7},
                        Case{"18446744073709551615", UINT64_MAX}, Case{"18446744073709551616", std::nullopt},
                        Case{"", std::nullopt}, Case{"+", std::nullopt}, Case{"-1", std::nullopt},
                        Case{" 1", std::nullopt}, Case{"1e3", std::nullopt}, Case{"++1", std::nullopt}}) {
    EXPECT_EQ(text::parse_plain_u64(c.text), c.value) << c.text;
  }
}

}  // namespace
