#include "tarvel/render/fonts.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H
#include FT_TRUETYPE_TABLES_H

#include "quilo/base/text.hpp"
#include "quilo/platform/file.hpp"
#include "quilo/platform/fonts.hpp"
#include "tarvel/text/text_string.hpp"
#include "unicode.hpp"

namespace tarvel::render {

namespace {

using quilo::mupdf::FontAnswer;
using quilo::mupdf::FontRequest;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kMaxFile = 100663296;

struct Collection {
  char32_t probe;
  std::vector<std::string_view> words;
  const char* language;  // as fontconfig names it
};

const Collection& collection(int index) {
  static const Collection table[4] = {
      {0x7269, {"JP", "Japanese"}, "ja"},
      {0x6B22, {"SC", "GB"}, "zh-cn"},
      {0x8AAA, {"TC", "HK", "CNS"}, "zh-tw"},
      {0xD55C, {"KR", "Korean"}, "ko"},
  };
  return table[index];
}

using FaceKey = std::tuple<std::uint8_t, bool, std::uint8_t>;

std::mutex& face_mutex() {
  static std::mutex m;
  return m;
}
std::map<FaceKey, std::optional<FontAnswer>>& face_cache() {
  static std::map<FaceKey, std::optional<FontAnswer>> c;
  return c;
}
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::shared_ptr<const Bytes>>& file_cache() {
  static std::map<std::string, std::shared_ptr<const Bytes>> c;
  return c;
}

std::shared_ptr<const Bytes> load_file(const std::string& path) {
  auto bytes = quilo::platform::read_regular_file(path, kMaxFile);
  if (!bytes) return nullptr;
  return std::make_shared<const Bytes>(std::move(*bytes));
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}
std::uint16_t be16(const Bytes& b, std::size_t at) { return read_be_u16(b[at], b[at + 1]); }

std::string decode_name(const FT_SfntName& n) {
  return decode_font_name(n.platform_id, n.encoding_id,
                          std::span<const std::uint8_t>(n.string, n.string_len));
}

std::string joined_names(FT_Face face, FT_UShort id) {
  std::string out;
  bool first = true;
  const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  for (FT_UInt i = 0; i < count; ++i) {
    FT_SfntName n;
    if (FT_Get_Sfnt_Name(face, i, &n) != 0 || n.name_id != id) continue;
    if (!first) out += ' ';
    out += decode_name(n);
    first = false;
  }
  return out;
}

bool maps_probe(FT_Face face, char32_t probe) {
  for (int i = 0; i < face->num_charmaps; ++i) {
    FT_CharMap cm = face->charmaps[i];
    if (cm->encoding != FT_ENCODING_UNICODE) continue;
    const FT_Long format = FT_Get_CMap_Format(cm);
    if (format != 4 && format != 12) continue;
    if (FT_Set_Charmap(face, cm) != 0) continue;
    if (FT_Get_Char_Index(face, probe) != 0) return true;
  }
  return false;
}

}  // namespace

std::string decode_font_name(std::uint16_t platform, std::uint16_t encoding,
                             std::span<const std::uint8_t> bytes) {
  const bool utf16 =
      platform == TT_PLATFORM_APPLE_UNICODE ||
      (platform == TT_PLATFORM_MICROSOFT && (encoding == 0 || encoding == 1 || encoding == 10));
  if (utf16) return decode_utf16be(bytes);
  if (platform == TT_PLATFORM_MACINTOSH && encoding == TT_MAC_ID_ROMAN) {
    return quilo::text::decode_mac_roman(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return {};
}

std::uint8_t font_name_class(std::string_view raw) {
  std::string name(raw);
  const auto plus = name.find('+');
  if (plus == 6 && std::all_of(name.begin(), name.begin() + 6, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    name.erase(0, 7);
  }
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto contains = [&](std::string_view w) { return name.find(w) != std::string::npos; };
  auto starts = [&](std::string_view w) { return name.starts_with(w); };
  struct Rule {
    std::uint8_t cls;
    std::vector<std::string_view> contains, prefixes;
  };
  static const Rule rules[] = {
      {4, {"fangsong", "simfang", "\xE4\xBB\xBF\xE5\xAE\x8B"}, {"fzfs"}},
      {1, {"simsun", "stsong", "songti", "song", "\xE5\xAE\x8B"}, {"fzss", "fzbs", "fzxbs", "fzcs"}},
      {2, {"simhei", "stheiti", "stxihei", "heiti", "\xE9\xBB\x91"}, {"fzht", "fzhei", "fzlth", "fzdh"}},
      {3, {"kaiti", "stkaiti", "kai", "\xE6\xA5\xB7"}, {"fzkt", "fzkai"}},
  };
  for (const Rule& r : rules) {
    for (auto w : r.contains) {
      if (contains(w)) return r.cls;
    }
    for (auto w : r.prefixes) {
      if (starts(w)) return r.cls;
    }
  }
  return 0;
}

std::optional<std::uint32_t> choose_face(const Bytes& file, int coll, bool bold) {
  if (file.size() < 4) return std::nullopt;
  std::vector<std::uint32_t> faces;
  const std::uint32_t magic = be32(file, 0);
  if (magic == 0x00010000u || magic == 0x4F54544Fu /* OTTO */ || magic == 0x74727565u /* true */) {
    faces.push_back(0);
  } else if (magic == 0x74746366u /* ttcf */) {
    if (file.size() < 12) return std::nullopt;
    const std::uint32_t count = be32(file, 8);
    for (std::uint32_t i = 0; i < count && i < 32; ++i) {
      const std::size_t at = 12 + 4 * static_cast<std::size_t>(i);
      if (at + 4 > file.size()) break;
      const std::uint64_t off = be32(file, at);
      if (off + 12 > file.size()) continue;
      const std::uint64_t tables = be16(file, static_cast<std::size_t>(off + 4));
      if (off + 12 + tables * 16 > file.size()) continue;
      faces.push_back(i);
    }
  } else {
    return std::nullopt;
  }
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return std::nullopt;
  const Collection& c = collection(coll);
  int best_score = 0;
  std::optional<std::uint32_t> best;
  for (std::uint32_t index : faces) {
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(lib, file.data(), static_cast<FT_Long>(file.size()), static_cast<FT_Long>(index),
                           &face) != 0) {
      continue;
    }
    if (maps_probe(face, c.probe)) {
      int score = 1;
      const std::string family = joined_names(face, TT_NAME_ID_FONT_FAMILY);
      std::string word;
      bool matched = false;
      auto flush = [&] {
        if (!word.empty() && std::find(c.words.begin(), c.words.end(), word) != c.words.end()) matched = true;
        word.clear();
      };
      uni::each_char(family, [&](char32_t ch) {
        if (uni::is_white_space(ch)) {
          flush();
        } else {
          if (ch < 0x80) {
            word.push_back(static_cast<char>(ch));
          } else {
            word += "\x01";  // a non-ASCII char never matches the ASCII words
          }
        }
        return true;
      });
      flush();
      if (matched) score = 5;
      std::string sub = joined_names(face, TT_NAME_ID_FONT_SUBFAMILY);
      for (char& ch : sub) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      auto has = [&](std::string_view w) { return sub.find(w) != std::string::npos; };
      const bool bold_word = has("bold") || has("semibold") || has("heavy");
      const bool weight_match = (sub.empty() || has("regular") || has("normal") || has("medium"))
                                    ? bold_word == bold
                                    : (bold_word && bold);
      if (weight_match) score += 2;
      if (score > best_score) {
        best_score = score;
        best = index;
      }
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(lib);
  return best;
}

std::vector<std::filesystem::path> installed_font_files(const FontWish& wish) {
  if (wish.collection < 0 || wish.collection > 3) return {};
  const Collection& c = collection(wish.collection);
  // Song, kai and fangsong are brush and print forms closest to a serif face; hei and
  // unnamed fonts are asked of the sans-serif faces, as most documents' body fonts are.
  const bool serif = wish.name_class == 1 || wish.name_class == 3 || wish.name_class == 4;
  return quilo::platform::find_font_files({c.language, c.probe, serif ? "serif" : "sans-serif", wish.bold},
                                          4);
}

SystemFontSource::SystemFontSource(bool system_fonts, quilo::mupdf::FontSource builtin, FontFinder finder)
    : builtin_(std::move(builtin)),
      finder_(finder ? std::move(finder) : FontFinder(installed_font_files)),
      system_fonts_(system_fonts),
      shared_cache_(!finder) {}

std::optional<FontAnswer> SystemFontSource::builtin(const FontRequest& request) const {
  if (builtin_) return builtin_(request);
  return std::nullopt;
}

std::optional<FontAnswer> SystemFontSource::operator()(const FontRequest& request) const {
  if (request.standard || !system_fonts_) return builtin(request);
  const char* env = std::getenv("TARVEL_SYSTEM_FONTS");
  if (env != nullptr && std::string_view(env) == "0") return builtin(request);
  int coll;
  switch (request.collection) {
    case FontRequest::Collection::japanese: coll = 0; break;
    case FontRequest::Collection::simplified_chinese: coll = 1; break;
    case FontRequest::Collection::traditional_chinese: coll = 2; break;
    case FontRequest::Collection::korean: coll = 3; break;
    default: return builtin(request);
  }
  const bool bold = request.bold || request.weight >= 600;
  const std::uint8_t name_class = font_name_class(request.name.value_or(""));
  std::optional<FontAnswer> answer;
  {
    std::lock_guard lock(face_mutex());
    const FaceKey key{static_cast<std::uint8_t>(coll), bold, name_class};
    auto it = shared_cache_ ? face_cache().find(key) : face_cache().end();
    if (it != face_cache().end()) {
      answer = it->second;
    } else {
      for (const auto& file : finder_(FontWish{coll, bold, name_class})) {
        const std::string path = file.string();
        std::shared_ptr<const Bytes> bytes;
        {
          std::lock_guard flock(file_mutex());
          auto fit = file_cache().find(path);
          if (fit == file_cache().end()) fit = file_cache().emplace(path, load_file(path)).first;
          bytes = fit->second;
        }
        if (!bytes) continue;
        if (auto face = choose_face(*bytes, coll, bold)) {
          answer = FontAnswer{bytes, *face};
          break;
        }
      }
      if (shared_cache_) face_cache().emplace(key, answer);
    }
  }
  if (answer) return answer;
  return builtin(request);
}

}  // namespace tarvel::render
