#include "quilo/ingest/pdf/text_layer.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "quilo/base/text.hpp"

namespace quilo::ingest {

namespace {

// One character of the line being built, in the page's top-down space.
struct CharRecord {
  char32_t c = 0;
  float x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  float size = 0;
};

// Smallest and largest of floats, passing over values that are not numbers.
void widen_min(float& into, float v) {
  if (!std::isnan(v) && (std::isnan(into) || v < into)) into = v;
}
void widen_max(float& into, float v) {
  if (!std::isnan(v) && (std::isnan(into) || v > into)) into = v;
}

class PageTextBuilder {
 public:
  PageTextBuilder(float width, float height) {
    page_.width = width;
    page_.height = height;
  }

  void line_end() { flush(); }

  void generated(char32_t c) {
    if (c != U' ') return;
    if (last_rotated_) {
      rotated_.push_back(' ');
    } else {
      pending_space_ = true;
    }
  }

  void rotated(char32_t c) {
    text::append_utf8(rotated_, c);
    last_rotated_ = true;
  }

  // A horizontal character; `bold` is asked only when it starts a line.
  template <class Bold>
  void horizontal(char32_t c, const CharBox& box, float size, Bold&& bold) {
    const bool white = text::is_white_space(c);
    if (!white) ++page_.visible_chars;
    if (white) {
      pending_space_ = true;
      last_rotated_ = false;
      return;
    }
    const float height = page_.height;
    CharRecord r{c,
                 std::min(box.left, box.right),
                 std::max(box.left, box.right),
                 height - std::max(box.top, box.bottom),
                 height - std::min(box.top, box.bottom),
                 size};
    if (!run_.empty()) {
      const CharRecord last = run_.back();
      const float u = std::max(last.size, size);
      const float gap = r.x0 - last.x1;
      const float centre_shift = std::abs((r.y0 + r.y1) / 2 - (last.y0 + last.y1) / 2);
      if (gap > u || gap < -u || centre_shift >= u / 2) {
        flush();
      } else if (gap > 0.2f * u || pending_space_) {
        run_.push_back({U' ', last.x1, std::max(r.x0, last.x1), last.y0, last.y1, last.size});
      }
    }
    pending_space_ = false;
    if (run_.empty()) line_bold_ = bold();
    run_.push_back(r);
    last_rotated_ = false;
  }

  PageText finish() {
    flush();
    page_.rotated_text = text::collapse_white_space(rotated_);
    return std::move(page_);
  }

 private:
  void flush() {
    pending_space_ = false;
    if (run_.empty()) return;
    std::string raw;
    for (const CharRecord& r : run_) text::append_utf8(raw, r.c);
    std::string_view trimmed = text::trim_white_space(raw);
    if (!trimmed.empty()) {
      TextLine line;
      line.text = std::string(trimmed);
      const float nan = std::nanf("");
      line.x0 = line.x1 = line.y0 = line.y1 = nan;
      sizes_.clear();
      for (const CharRecord& r : run_) {
        widen_min(line.x0, r.x0);
        widen_max(line.x1, r.x1);
        widen_min(line.y0, r.y0);
        widen_max(line.y1, r.y1);
        if (r.c != U' ') sizes_.push_back(r.size);
      }
      // A line of boxes that are all unreadable still has a place, at the corner.
      for (float* v : {&line.x0, &line.x1, &line.y0, &line.y1})
        if (std::isnan(*v)) *v = 0;
      if (!sizes_.empty()) {
        std::sort(sizes_.begin(), sizes_.end(), [](float a, float b) { return std::isless(a, b); });
        line.size = sizes_[sizes_.size() / 2];
      }
      line.bold = line_bold_;
      page_.lines.push_back(std::move(line));
    }
    line_bold_ = false;
    run_.clear();
  }

  PageText page_;
  std::vector<CharRecord> run_;
  std::vector<float> sizes_;
  std::string rotated_;
  bool pending_space_ = false;
  bool line_bold_ = false;
  bool last_rotated_ = false;
};

// The engine's text page of a loaded page, closed when released.
class PdfiumCharacters final : public PageCharacters {
 public:
  PdfiumCharacters(const PdfiumEngine& engine, FPDF_TEXTPAGE text) : e_(engine), text_(text) {}
  ~PdfiumCharacters() override { e_.call(&PdfiumApi::FPDFText_ClosePage, text_); }
  PdfiumCharacters(const PdfiumCharacters&) = delete;
  PdfiumCharacters& operator=(const PdfiumCharacters&) = delete;

  int count() const override { return e_.call(&PdfiumApi::FPDFText_CountChars, text_); }
  std::uint32_t unicode(int i) const override { return e_.call(&PdfiumApi::FPDFText_GetUnicode, text_, i); }
  int generated(int i) const override { return e_.call(&PdfiumApi::FPDFText_IsGenerated, text_, i); }
  std::optional<CharBox> loose_box(int i) const override {
    FS_RECTF r{};
    if (!e_.call(&PdfiumApi::FPDFText_GetLooseCharBox, text_, i, &r)) return std::nullopt;
    return CharBox{r.left, r.top, r.right, r.bottom};
  }
  float angle(int i) const override { return e_.call(&PdfiumApi::FPDFText_GetCharAngle, text_, i); }
  double font_size(int i) const override { return e_.call(&PdfiumApi::FPDFText_GetFontSize, text_, i); }
  std::optional<float> matrix_d(int i) const override {
    FS_MATRIX m{};
    if (!e_.call(&PdfiumApi::FPDFText_GetMatrix, text_, i, &m)) return std::nullopt;
    return m.d;
  }
  int font_weight(int i) const override { return e_.call(&PdfiumApi::FPDFText_GetFontWeight, text_, i); }
  std::string font_name(int i) const override {
    const unsigned long length = e_.call(&PdfiumApi::FPDFText_GetFontInfo, text_, i, nullptr, 0ul, nullptr);
    // A name is short; a length past any real font's is an engine fault, read as no name.
    if (length == 0 || length > 4096) return {};
    std::string name(length, '\0');
    const unsigned long written =
        e_.call(&PdfiumApi::FPDFText_GetFontInfo, text_, i, name.data(), length, nullptr);
    if (written == 0 || written > length) return {};
    name.resize(written - 1);
    if (auto zero = name.find('\0'); zero != std::string::npos) name.resize(zero);
    return name;
  }

 private:
  const PdfiumEngine& e_;
  FPDF_TEXTPAGE text_;
};

}  // namespace

PageText read_page_characters(const PageCharacters& chars, float width, float height) {
  PageTextBuilder b(width, height);
  const int n = std::max(0, chars.count());
  for (int i = 0; i < n; ++i) {
    const std::uint32_t c = chars.unicode(i);
    // 0 is the engine's answer for a character it cannot read.
    if (c == 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) continue;
    const auto cp = static_cast<char32_t>(c);
    if (cp == U'\r' || cp == U'\n') {
      b.line_end();
      continue;
    }
    if (chars.generated(i) == 1) {
      b.generated(cp);
      continue;
    }
    auto box = chars.loose_box(i);
    if (!box) continue;
    float radians = chars.angle(i);
    if (radians < 0) radians = 0;
    const float degrees = std::fmod(radians * 57.29578f, 360.0f);
    if (degrees >= 10 && degrees < 350) {
      b.rotated(cp);
      continue;
    }
    float size = static_cast<float>(chars.font_size(i)) * chars.matrix_d(i).value_or(0.0f);
    if (!(size >= 2)) {
      size = std::abs(box->top - box->bottom);
      if (!(size >= 1)) size = 1;
    }
    b.horizontal(cp, *box, size, [&] { return is_bold_font(chars.font_weight(i), chars.font_name(i)); });
  }
  return b.finish();
}

core::Result<PageText> read_page_text(const PdfiumPage& page) {
  const PdfiumEngine& e = page.engine();
  const float width = page.width();
  const float height = page.height();
  FPDF_TEXTPAGE text = e.call(&PdfiumApi::FPDFText_LoadPage, page.handle());
  if (text == nullptr) {
    return std::unexpected(core::CoreError::invalid(
        "a PDF page's text could not be read: the engine could not lay out the page's characters"));
  }
  PdfiumCharacters chars(e, text);
  return read_page_characters(chars, width, height);
}

bool is_bold_font(int weight, std::string_view name) {
  if (weight >= 600) return true;
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view part : {"bold", "black", "heavy", "semibold", "cmbx", "-bd", ",bd"})
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace quilo::ingest
