// A page's characters through MuPDF's structured-text device. The device puts characters into
// lines in the order it is given them and adds a space where a gap between two characters is
// wide enough; it does not say which spaces it added. The glyphs handed to it are therefore
// tapped on their way in, and its characters are matched against them in order: a character
// that matches the next glyph is the page's own, any other space is one the device added. Line
// ends ("\r\n") are added between the device's lines.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_map>

#include "internal.hpp"

namespace quilo::pdfium {

namespace {

constexpr float kSamePlace = 0.01f;  // points: a glyph's origin and its character's agree this well

// The device's space is page space upside down: (x, y) to (x, −y), its own inverse.
const fz_matrix kFlip = fz_make_matrix(1, 0, 0, -1, 0, 0);

FS_RECTF page_box_of(const fz_quad& q) {
  const float xs[4] = {q.ul.x, q.ur.x, q.ll.x, q.lr.x};
  const float ys[4] = {-q.ul.y, -q.ur.y, -q.ll.y, -q.lr.y};
  FS_RECTF r;
  r.left = *std::min_element(xs, xs + 4);
  r.right = *std::max_element(xs, xs + 4);
  r.bottom = *std::min_element(ys, ys + 4);
  r.top = *std::max_element(ys, ys + 4);
  return r;
}

float angle_of(fz_point dir) {
  // The device's direction, turned back into page space (y up).
  float a = std::atan2(-dir.y, dir.x);
  if (a < 0) a += 2 * std::numbers::pi_v<float>;
  if (a >= 2 * std::numbers::pi_v<float>) a = 0;
  return a;
}

// The glyph's matrix in page space, without its size (size × d is the glyph's height there),
// placed at the character's origin (a character that continues a glyph, the "i" of an "fi",
// starts where the glyph ends).
FS_MATRIX char_matrix(const fz_matrix& trm_device, float size, fz_point origin) {
  const fz_matrix m = fz_concat(trm_device, kFlip);
  const float s = size > 0 ? size : 1;
  return FS_MATRIX{m.a / s, m.b / s, m.c / s, m.d / s, origin.x, -origin.y};
}

int font_flags(fz_context* ctx, fz_font* font) {
  int flags = 0;
  if (fz_font_is_monospaced(ctx, font)) flags |= 1;
  if (fz_font_is_serif(ctx, font)) flags |= 2;
  flags |= 32;  // nonsymbolic
  if (fz_font_is_italic(ctx, font)) flags |= 64;
  if (fz_font_is_bold(ctx, font)) flags |= 1 << 18;  // force bold
  return flags;
}

int font_index(fz_context* ctx, fz_font* font, TextPage* out, std::unordered_map<fz_font*, int>& seen) {
  if (font == nullptr) return -1;
  auto it = seen.find(font);
  if (it != seen.end()) return it->second;
  TextFont f;
  const char* name = fz_font_name(ctx, font);
  f.name = name != nullptr ? name : "";
  f.flags = font_flags(ctx, font);
  f.weight = fz_font_is_bold(ctx, font) ? 700 : 400;
  out->fonts.push_back(std::move(f));
  const int index = static_cast<int>(out->fonts.size()) - 1;
  seen.emplace(font, index);
  return index;
}

bool near(fz_point a, fz_point b) {
  return std::fabs(a.x - b.x) < kSamePlace && std::fabs(a.y - b.y) < kSamePlace;
}

// The device skips glyphs with no character and, when a glyph is printed twice in the same
// place (fake bold), the second one; a skipped glyph is passed over by looking a little ahead.
constexpr std::size_t kLookAhead = 64;

// Builds the characters from the device's page and the tapped glyphs. Plain reads of MuPDF's
// structures only: nothing here can throw into MuPDF.
void build(fz_context* ctx, fz_stext_page* stext, const TextTap& tap, TextPage* out) {
  std::unordered_map<fz_font*, int> fonts;
  const std::vector<TapGlyph>& glyphs = tap.glyphs;
  std::size_t next = 0;  // the next tapped glyph still to match
  FS_MATRIX last_matrix{1, 0, 0, 1, 0, 0};
  bool first_line = true;
  for (fz_stext_block* block = stext->first_block; block != nullptr; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next) {
      if (line->first_char == nullptr) continue;
      const float angle = angle_of(line->dir);
      if (!first_line && !out->chars.empty()) {
        // The line end sits where the line before it ended.
        const TextChar prev = out->chars.back();
        for (unsigned int c : {0x0Du, 0x0Au}) {
          TextChar end;
          end.unicode = c;
          end.generated = true;
          end.box = FS_RECTF{prev.box.right, prev.box.top, prev.box.right, prev.box.bottom};
          end.angle = prev.angle;
          end.size = prev.size;
          end.matrix = prev.matrix;
          end.font = prev.font;
          out->chars.push_back(end);
        }
      }
      first_line = false;
      for (fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
        TextChar tc;
        tc.unicode = ch->c < 0 ? 0u : static_cast<unsigned int>(ch->c);
        tc.box = page_box_of(ch->quad);
        tc.angle = angle;
        tc.size = ch->size;
        tc.font = font_index(ctx, ch->font, out, fonts);
        // Find the glyph this character came from.
        std::size_t match = glyphs.size();
        for (std::size_t k = next; k < glyphs.size() && k < next + kLookAhead; ++k) {
          if (glyphs[k].ucs == -1) continue;
          if (glyphs[k].ucs != ch->c) continue;
          // A space the device added sits where the character before it ended, not at a glyph.
          if (ch->c == ' ' && line->wmode == 0 &&
              !near(ch->origin, fz_make_point(glyphs[k].trm.e, glyphs[k].trm.f)))
            break;
          match = k;
          break;
        }
        if (match < glyphs.size()) {
          tc.generated = false;
          tc.matrix = char_matrix(glyphs[match].trm, ch->size, ch->origin);
          next = match + 1;
        } else if (ch->c == ' ') {
          tc.generated = true;
          tc.matrix = last_matrix;
        } else {
          tc.generated = false;  // the page's own, from a glyph the tap could not place
          tc.matrix = last_matrix;
        }
        last_matrix = tc.matrix;
        out->chars.push_back(tc);
      }
    }
  }
}

}  // namespace

namespace {

// Runs the page's list through the guard into the text device; false when it failed or stopped.
bool run_text_device(fz_context* ctx, Page* page, Run* run, fz_stext_page* stext) {
  fz_device* text_dev = nullptr;
  fz_device* guard = nullptr;
  bool ok = true;
  fz_var(text_dev);
  fz_var(guard);
  fz_var(ok);
  fz_try(ctx) {
    fz_stext_options options{};
    options.flags = FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE;
    text_dev = fz_new_stext_device(ctx, stext, &options);
    guard = new_guard_device(ctx, run, text_dev);
    fz_run_display_list(ctx, page->list, guard, kFlip, fz_infinite_rect, &run->cookie);
    fz_close_device(ctx, guard);
    fz_close_device(ctx, text_dev);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, guard);
    fz_drop_device(ctx, text_dev);
  }
  fz_catch(ctx) { ok = false; }
  return ok && run->outcome() == Stop::none;
}

fz_stext_page* new_stext_page(fz_context* ctx, const fz_rect& box) {
  fz_stext_page* volatile stext = nullptr;
  fz_try(ctx) { stext = fz_new_stext_page(ctx, fz_transform_rect(box, kFlip)); }
  fz_catch(ctx) { stext = nullptr; }
  return stext;
}

}  // namespace

TextPage* load_text_page(Page* page) noexcept {
  Document* d = page->document;
  fz_context* ctx = d->ctx;
  std::unique_ptr<TextPage> out;
  std::unique_ptr<TextTap> tap;
  std::unique_ptr<Run> run;
  try {
    out = std::make_unique<TextPage>();
    tap = std::make_unique<TextTap>();
    run = std::make_unique<Run>(ctx, d->gauge);
  } catch (...) { return nullptr; }
  run->tap = tap.get();
  fz_stext_page* stext = new_stext_page(ctx, page->box);
  bool ok = stext != nullptr && run_text_device(ctx, page, run.get(), stext);
  if (ok) {
    try {
      build(ctx, stext, *tap, out.get());
    } catch (...) { ok = false; }
  }
  fz_drop_text(ctx, tap->last);
  fz_drop_stext_page(ctx, stext);
  return ok ? out.release() : nullptr;
}

}  // namespace quilo::pdfium
