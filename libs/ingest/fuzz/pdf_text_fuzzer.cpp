// Reads the input as the characters of a few PDF pages, as an engine might report them (code
// points, engine line ends and spaces, boxes, angles, sizes, fonts), and takes them through the
// whole text layout: page text, furniture and reading order, headings, captions and paragraphs.
// Whatever the bytes, each step ends with a value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quilo/ingest/pdf/layout.hpp"
#include "quilo/ingest/pdf/page_lines.hpp"
#include "quilo/ingest/pdf/text_layer.hpp"
#include "quilo/ingest/pdf/text_rules.hpp"

namespace {

using namespace quilo::ingest;

// Takes values from the input, zeros once it is used up.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  template <class T>
  T take() {
    T v{};
    const std::size_t n = std::min(sizeof(T), size - at);
    std::memcpy(&v, data + at, n);
    at += n;
    return v;
  }
  bool done() const { return at >= size; }
};

struct Char {
  std::uint32_t c = 0;
  int generated = 0;
  bool has_box = true;
  CharBox box;
  float angle = 0;
  double size = 0;
  bool has_d = true;
  float d = 1;
  int weight = 400;
  std::string font;
};

class Chars final : public PageCharacters {
 public:
  std::vector<Char> chars;
  int count() const override { return static_cast<int>(chars.size()); }
  std::uint32_t unicode(int i) const override { return chars[static_cast<std::size_t>(i)].c; }
  int generated(int i) const override { return chars[static_cast<std::size_t>(i)].generated; }
  std::optional<CharBox> loose_box(int i) const override {
    const Char& c = chars[static_cast<std::size_t>(i)];
    return c.has_box ? std::optional(c.box) : std::nullopt;
  }
  float angle(int i) const override { return chars[static_cast<std::size_t>(i)].angle; }
  double font_size(int i) const override { return chars[static_cast<std::size_t>(i)].size; }
  std::optional<float> matrix_d(int i) const override {
    const Char& c = chars[static_cast<std::size_t>(i)];
    return c.has_d ? std::optional(c.d) : std::nullopt;
  }
  int font_weight(int i) const override { return chars[static_cast<std::size_t>(i)].weight; }
  std::string font_name(int i) const override { return chars[static_cast<std::size_t>(i)].font; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r{data, size};
  std::vector<PageText> pages;
  while (!r.done() && pages.size() < 16) {
    Chars page;
    const float width = r.take<float>(), height = r.take<float>();
    const auto count = r.take<std::uint16_t>() % 2048;
    for (std::uint16_t i = 0; i < count && !r.done(); ++i) {
      Char c;
      const auto kind = r.take<std::uint8_t>();
      c.c = (kind & 1) ? r.take<std::uint32_t>() : U"aZ .-\r\n\u00AD"[r.take<std::uint8_t>() % 9];
      c.generated = (kind >> 1) % 3 - 1;
      c.has_box = (kind & 8) == 0;
      c.box = {r.take<float>(), r.take<float>(), r.take<float>(), r.take<float>()};
      c.angle = (kind & 16) ? r.take<float>() : 0;
      c.size = r.take<std::uint8_t>();
      c.has_d = (kind & 32) == 0;
      c.weight = (kind & 64) ? 700 : 400;
      c.font = (kind & 128) ? "CMBX10" : "CMR10";
      page.chars.push_back(std::move(c));
    }
    pages.push_back(read_page_characters(page, width, height));
  }
  for (const PageText& p : pages) {
    for (const TextLine& l : p.lines) {
      (void)is_heading(l, 10, true);
      (void)caption_label(l.text);
      std::string paragraph = "exam-";
      push_text_line(paragraph, l.text);
    }
  }
  (void)layout_pdf_text(build_page_lines(std::move(pages)));
  return 0;
}
