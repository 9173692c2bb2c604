#pragma once
// The font source handed to the interpreter: Chinese, Japanese and Korean fonts that a PDF does
// not embed are looked up among the fonts installed on the system; everything else goes to
// the interpreter's built-in fonts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/mupdf/mupdf.hpp"

namespace tarvel::render {

// What a missing font asks of the installed ones: its collection (0 Japanese, 1 simplified
// Chinese, 2 traditional Chinese, 3 Korean), weight and name class (see font_name_class).
struct FontWish {
  int collection = 0;
  bool bold = false;
  std::uint8_t name_class = 0;
};
// The font files that may serve a wish, best first.
using FontFinder = std::function<std::vector<std::filesystem::path>(const FontWish&)>;
// The installed fonts through the system's font configuration: files that cover the
// collection's language, serif forms for song, kai and fangsong names, sans-serif otherwise.
std::vector<std::filesystem::path> installed_font_files(const FontWish& wish);

class SystemFontSource {
 public:
  // builtin: the interpreter's own source; an empty one answers nothing, which lets the
  // interpreter use its built-in fonts. finder: where fonts are looked up (empty: the
  // installed fonts, with answers shared by every source of the process).
  explicit SystemFontSource(bool system_fonts, quilo::mupdf::FontSource builtin = {}, FontFinder finder = {});
  [[nodiscard]] std::optional<quilo::mupdf::FontAnswer> operator()(
      const quilo::mupdf::FontRequest& request) const;

 private:
  [[nodiscard]] std::optional<quilo::mupdf::FontAnswer> builtin(
      const quilo::mupdf::FontRequest& request) const;
  quilo::mupdf::FontSource builtin_;
  FontFinder finder_;
  bool system_fonts_;
  bool shared_cache_;
};

// The text of a font name-table record: UTF-16BE for Unicode and Windows records, Mac OS Roman
// for Macintosh Roman ones, and nothing for other encodings.
std::string decode_font_name(std::uint16_t platform, std::uint16_t encoding,
                             std::span<const std::uint8_t> bytes);
// 0 none, 1 song, 2 hei, 3 kai, 4 fangsong; the subset prefix is dropped first.
std::uint8_t font_name_class(std::string_view name);
// The best face of a font file for a collection (0 Japanese, 1 simplified Chinese,
// 2 traditional Chinese, 3 Korean), or none.
[[nodiscard]] std::optional<std::uint32_t> choose_face(const std::vector<std::uint8_t>& file, int collection,
                                                       bool bold);

}  // namespace tarvel::render
