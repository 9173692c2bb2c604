// The system font source: the name class of a requested CJK font, and the installed fonts
// that answer for fonts a document does not embed.

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "quilo/base/text.hpp"
#include "tarvel/render/fonts.hpp"

namespace tarvel::render {
namespace {

TEST(SystemFonts, NameClassDropsOnlyASixCapitalSubsetPrefixAndTriesRowsInOrder) {
  struct Case {
    const char* name;
    std::uint8_t cls;
  };
  const Case cases[] = {
      {"ABCDEF+SimSun-Bold", 1},
      {"abcdef+SimSun", 1},         // lower-case prefix is kept, the name still holds "simsun"
      {"ABCDE+SimSun", 1},          // five letters: kept
      {"ABCDEF+FZFSK--GBK1-0", 4},  // the prefix goes, so the name starts with "fzfs"
      {"ABCDEFFZFSK", 0},           // no "+": nothing is dropped and "fzfs" is not at the start
      {"Song-FangSong", 4},         // fangsong wins over song
      {"FZSSheiti", 1},             // the song row's prefix wins over the hei row's word
      {"STHeiti", 2},
      {"KaiTi_GB2312", 3},
      {"\xE9\xBB\x91\xE4\xBD\x93", 2},  // 黑体
      {"", 0},
      {"MS-Mincho", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(font_name_class(c.name), c.cls) << c.name;
}

// Family names are matched word by word, words ending at Unicode white space. Macintosh Roman
// records spell a no-break space as 0xCA, which must split words as the UTF-16 records' U+00A0
// does.
TEST(SystemFonts, FontNamesDecodeEveryEncodingTheyUseAndSplitAtWhiteSpace) {
  struct Case {
    std::uint16_t platform, encoding;
    std::string_view bytes;
    std::string_view text;
    std::vector<std::string_view> words;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {1,
       0,
       "Hiragino\xCAKaku\xCAGothic\xCAPro",
       "Hiragino\u00A0Kaku\u00A0Gothic\u00A0Pro",
       {"Hiragino", "Kaku", "Gothic", "Pro"}},
      {1, 0, "Noto\xCASans\xCAJP", "Noto\u00A0Sans\u00A0JP", {"Noto", "Sans", "JP"}},
      {1, 0, "Caf\x8E Serif", "Caf\u00E9 Serif", {"Caf\u00E9", "Serif"}},
      {1, 0, "\xA5 Dot\xC9", "\u2022 Dot\u2026", {"\u2022", "Dot\u2026"}},
      // UTF-16BE records: Windows Unicode BMP, and Unicode
      {3, 1, "\0N\0o\0t\0o\0\xA0\0K\0R"sv, "Noto\u00A0KR", {"Noto", "KR"}},
      {0, 3, "\0A\0 \0B"sv, "A B", {"A", "B"}},
      // other Macintosh scripts (here Japanese) are not read
      {1, 1, "\x83\x71\x83\x89", "", {}},
  };
  for (const Case& c : cases) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                              c.bytes.size());
    const std::string text = decode_font_name(c.platform, c.encoding, bytes);
    EXPECT_EQ(text, c.text) << c.bytes;
    EXPECT_EQ(quilo::text::split_white_space(text), c.words) << c.bytes;
  }
}

using quilo::mupdf::FontAnswer;
using quilo::mupdf::FontRequest;

FontRequest cjk(FontRequest::Collection collection, std::string name = "") {
  FontRequest r;
  r.collection = collection;
  if (!name.empty()) r.name = std::move(name);
  return r;
}

TEST(SystemFonts, InstalledFontsServeEachCollectionWithItsOwnFace) {
  // The development packages install Noto CJK, whose collection files hold one face per
  // language: each request must get the face of its own language.
  SystemFontSource source(true);
  using C = FontRequest::Collection;
  std::set<std::pair<const void*, std::uint32_t>> faces;
  for (C c : {C::japanese, C::simplified_chinese, C::traditional_chinese, C::korean}) {
    auto answer = source(cjk(c));
    ASSERT_TRUE(answer && answer->data && !answer->data->empty()) << static_cast<int>(c);
    faces.emplace(answer->data.get(), answer->index);
    auto again = source(cjk(c));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data, answer->data) << "a font file is read once";
  }
  EXPECT_EQ(faces.size(), 4u);
  // A song name asks for the serif form, which lives in another file than the sans form.
  auto sans = source(cjk(C::simplified_chinese, "ABCDEF+SimHei"));
  auto song = source(cjk(C::simplified_chinese, "SimSun"));
  ASSERT_TRUE(sans && song);
  EXPECT_NE(sans->data, song->data);
}

TEST(SystemFonts, UnusableFilesAreSkippedAndNothingFoundFallsBackToTheBuiltinSource) {
  const auto installed = installed_font_files({0, false, 0});
  ASSERT_FALSE(installed.empty());
  auto marker = std::make_shared<const std::vector<std::uint8_t>>(1, 7);
  quilo::mupdf::FontSource builtin = [&](const FontRequest&) {
    return std::optional<FontAnswer>(FontAnswer{marker, 0});
  };

  SystemFontSource skipping(true, builtin, [&](const FontWish&) {
    return std::vector<std::filesystem::path>{"/nonexistent/font.ttc", QUILO_TEST_DATA, installed[0]};
  });
  auto found = skipping(cjk(FontRequest::Collection::japanese));
  ASSERT_TRUE(found);
  EXPECT_NE(found->data, marker) << "the installed font after the unusable paths answers";

  SystemFontSource empty(true, builtin, [](const FontWish&) { return std::vector<std::filesystem::path>{}; });
  EXPECT_EQ(empty(cjk(FontRequest::Collection::korean))->data, marker);
  SystemFontSource off(false, builtin);
  EXPECT_EQ(off(cjk(FontRequest::Collection::korean))->data, marker);
  FontRequest standard = cjk(FontRequest::Collection::japanese);
  standard.standard = true;
  EXPECT_EQ(SystemFontSource(true, builtin)(standard)->data, marker);
}

}  // namespace
}  // namespace tarvel::render
