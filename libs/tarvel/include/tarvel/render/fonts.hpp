#pragma once
// The font source handed to the interpreter: Chinese, Japanese and Korean fonts that a PDF does
// not embed are looked up in the Windows fonts folder; everything else goes to the
// interpreter's built-in fonts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quilo/mupdf/mupdf.hpp"

namespace tarvel::render {

class SystemFontSource {
 public:
  // builtin: the interpreter's own source; an empty one answers nothing, which lets the
  // interpreter use its built-in fonts.
  explicit SystemFontSource(bool system_fonts, quilo::mupdf::FontSource builtin = {});
  std::optional<quilo::mupdf::FontAnswer> operator()(const quilo::mupdf::FontRequest& request) const;

 private:
  std::optional<quilo::mupdf::FontAnswer> builtin(const quilo::mupdf::FontRequest& request) const;
  quilo::mupdf::FontSource builtin_;
  bool system_fonts_;
};

// The text of a font name-table record: UTF-16BE for Unicode and Windows records, Mac OS Roman
// for Macintosh Roman ones, and nothing for other encodings.
std::string decode_font_name(std::uint16_t platform, std::uint16_t encoding,
                             std::span<const std::uint8_t> bytes);
// 0 none, 1 song, 2 hei, 3 kai, 4 fangsong; the subset prefix is dropped first.
std::uint8_t font_name_class(std::string_view name);
// The best face of a font file for a collection (0 Japanese, 1 simplified Chinese,
// 2 traditional Chinese, 3 Korean), or none.
std::optional<std::uint32_t> choose_face(const std::vector<std::uint8_t>& file, int collection, bool bold);

}  // namespace tarvel::render
