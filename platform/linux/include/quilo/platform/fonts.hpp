#pragma once
// The fonts installed on the system, found through fontconfig.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace quilo::platform {

struct FontQuery {
  std::string language;  // an RFC 3066 tag as fontconfig knows them: "ja", "zh-cn", "zh-tw", "ko"
  char32_t covers = 0;   // a character the font must have (0: any)
  std::string family;    // a family name or a generic one: "serif", "sans-serif", "monospace"
  bool bold = false;
};

// The files of the installed fonts that suit `query`, best first, each file once, at most
// `limit`. Empty when fontconfig knows no such font.
std::vector<std::filesystem::path> find_font_files(const FontQuery& query, std::size_t limit = 8);

}  // namespace quilo::platform
