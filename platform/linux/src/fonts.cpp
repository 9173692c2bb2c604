#include "quilo/platform/fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace quilo::platform {
namespace fs = std::filesystem;

namespace {
// One configuration for the process, loaded on first use; calls into it are serialised.
std::mutex g_fc_mutex;

FcConfig* config() {
  static FcConfig* loaded = [] {
    FcConfig* c = FcInitLoadConfigAndFonts();
    // Fontconfig keeps parts of its tables where a leak checker cannot see them: they are
    // released at exit so that only real leaks are reported.
    std::atexit([] {
      std::lock_guard lock(g_fc_mutex);
      if (loaded) FcConfigDestroy(loaded);
      FcFini();
    });
    return c;
  }();
  return loaded;
}

struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FontSetFree {
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
struct CharSetFree {
  void operator()(FcCharSet* c) const { FcCharSetDestroy(c); }
};
}  // namespace

std::vector<fs::path> find_font_files(const FontQuery& query, std::size_t limit) {
  std::vector<fs::path> out;
  std::lock_guard lock(g_fc_mutex);
  FcConfig* fc = config();
  if (!fc) return out;
  std::unique_ptr<FcPattern, PatternFree> pattern(FcPatternCreate());
  if (!pattern) return out;
  if (!query.family.empty())
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(query.family.c_str()));
  if (!query.language.empty()) {
    FcLangSet* langs = FcLangSetCreate();
    FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>(query.language.c_str()));
    FcPatternAddLangSet(pattern.get(), FC_LANG, langs);
    FcLangSetDestroy(langs);
  }
  std::unique_ptr<FcCharSet, CharSetFree> wanted;
  if (query.covers != 0) {
    wanted.reset(FcCharSetCreate());
    FcCharSetAddChar(wanted.get(), static_cast<FcChar32>(query.covers));
    FcPatternAddCharSet(pattern.get(), FC_CHARSET, wanted.get());
  }
  FcPatternAddInteger(pattern.get(), FC_WEIGHT, query.bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
  FcConfigSubstitute(fc, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcFontSet, FontSetFree> sorted(FcFontSort(fc, pattern.get(), FcFalse, nullptr, &result));
  if (!sorted) return out;
  for (int i = 0; i < sorted->nfont && out.size() < limit; ++i) {
    FcPattern* font = sorted->fonts[i];
    FcChar8* file = nullptr;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file) continue;
    // The sorted list runs on into fonts that merely come closest: keep those that have
    // the character asked for.
    if (query.covers != 0) {
      FcCharSet* has = nullptr;
      if (FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch || !has ||
          !FcCharSetHasChar(has, static_cast<FcChar32>(query.covers)))
        continue;
    }
    fs::path path(reinterpret_cast<const char*>(file));
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace quilo::platform
