// The system font source: the name class of a requested CJK font.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvel::render
