#include "quilo/ingest/pdf/layout.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "quilo/base/text.hpp"
#include "quilo/ingest/meta/regex.hpp"
#include "quilo/ingest/pdf/page_lines.hpp"
#include "quilo/ingest/pdf/text_rules.hpp"

namespace quilo::ingest {

namespace {

const meta::Regex& caption_line_pattern() {
  static const meta::Regex re(
      "^(?i:figure|fig\\.?|table)\\s*(\\d{1,3}|[IVX]{1,6})(\\s*[.:|\u2014\u2013]|\\s*$)",
      "caption line pattern");
  return re;
}

const meta::Regex& section_number_pattern() {
  static const meta::Regex re("^\\d{1,2}(\\.\\d{1,2}){0,3}\\.?\\s+\\p{Lu}", "section number pattern");
  return re;
}

bool matches(const meta::Regex& re, const TextLine& line) {
  return re.search(text::trim_white_space(line.text));
}

float max_of(std::initializer_list<float> values) {
  float out = std::numeric_limits<float>::quiet_NaN();
  for (float v : values)
    if (!std::isnan(v) && (std::isnan(out) || v > out)) out = v;
  return out;
}
float min_of(std::initializer_list<float> values) {
  float out = std::numeric_limits<float>::quiet_NaN();
  for (float v : values)
    if (!std::isnan(v) && (std::isnan(out) || v < out)) out = v;
  return out;
}

// Twice the size rounded half away from zero, saturating; not a number gives 0.
std::int32_t size_key(float size) {
  if (std::isnan(size)) return 0;
  const float r = std::round(size * 2);
  if (r >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// Whether line `next` goes on the caption whose last line so far is `cur`.
bool continues_caption(const TextLine& cur, const TextLine& next) {
  if (!(next.y0 >= cur.y0)) return false;
  if (!(next.y0 - cur.y1 < 0.8f * max_of({cur.size, 1.0f}))) return false;
  if (!(min_of({next.x1, cur.x1}) > max_of({next.x0, cur.x0}))) return false;
  if (!(std::abs(next.size - cur.size) < 0.6f)) return false;
  return !matches(caption_line_pattern(), next);
}

// The heading as kept: white space collapsed, full stops at its end removed.
std::string heading_text(std::string_view text) {
  std::string h = text::collapse_white_space(text);
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

bool ends_sentence(std::string_view text) {
  std::string_view t = text::trim_white_space(text);
  if (t.empty()) return false;
  const char c = t.back();
  return c == '.' || c == '!' || c == '?' || c == ':';
}

}  // namespace

float body_font_size(const std::vector<PageLines>& pages) {
  std::map<std::int32_t, std::uint64_t> totals;
  for (const PageLines& page : pages) {
    for (const TextLine& l : page.lines) {
      if (!(l.size > 0)) continue;
      totals[size_key(l.size)] += count_visible_chars(l.text);
    }
  }
  if (totals.empty()) return 10.0f;
  std::int32_t best = 0;
  std::uint64_t most = 0;
  bool any = false;
  for (auto [key, total] : totals) {  // ascending keys: the smaller wins a tie
    if (!any || total > most) {
      best = key;
      most = total;
      any = true;
    }
  }
  return static_cast<float>(best) / 2.0f;
}

std::vector<core::Segment> layout_pdf_text(const std::vector<PageLines>& pages) {
  const float body = body_font_size(pages);
  std::optional<std::string> current_heading;
  std::vector<core::Segment> out;

  for (std::size_t index = 0; index < pages.size(); ++index) {
    const PageLines& page = pages[index];
    const std::vector<TextLine>& lines = page.lines;
    const bool first_page = index == 0;
    float first_max = std::numeric_limits<float>::max();
    if (first_page) {
      first_max = 0;
      for (const TextLine& l : lines) first_max = max_of({first_max, l.size});
    }
    bool front_matter = first_page;

    // Caption ranges: a caption's first line and the lines that go on below it.
    std::vector<std::pair<std::size_t, std::size_t>> captions;
    std::vector<bool> in_caption(lines.size(), false);
    for (std::size_t j = 0; j < lines.size();) {
      if (!matches(caption_line_pattern(), lines[j])) {
        ++j;
        continue;
      }
      std::size_t m = j + 1;
      while (m < lines.size() && m - j < 8 && continues_caption(lines[m - 1], lines[m])) ++m;
      captions.emplace_back(j, m);
      for (std::size_t k = j; k < m; ++k) in_caption[k] = true;
      j = m;
    }

    std::vector<std::string> paragraphs;
    std::string building;
    const TextLine* prev = nullptr;
    bool heading_fixed = false;
    std::optional<std::string> page_heading;
    auto by_size = [&] { return !front_matter && page.from_text_layer; };

    for (std::size_t j = 0; j < lines.size(); ++j) {
      if (in_caption[j]) continue;
      const TextLine& line = lines[j];
      if (matches_section_name(line.text) || matches(section_number_pattern(), line)) front_matter = false;
      const bool title = 1.3f * body < line.size && first_max <= line.size;
      const bool heading = !title && is_heading(line, body, by_size());
      if (heading) current_heading = heading_text(line.text);
      if (!heading_fixed && !title) {
        page_heading = current_heading;
        heading_fixed = true;
      }
      bool new_paragraph = prev == nullptr || heading || is_heading(*prev, body, by_size());
      if (!new_paragraph) {
        const float s = max_of({prev->size, line.size, 1.0f});
        if (line.y0 < prev->y0 - s) {
          new_paragraph = ends_sentence(prev->text);
        } else {
          new_paragraph = line.y0 - prev->y1 > 0.8f * s;
        }
      }
      if (new_paragraph && !building.empty()) {
        paragraphs.push_back(std::move(building));
        building.clear();
      }
      push_text_line(building, line.text);
      prev = &line;
    }
    if (!building.empty()) paragraphs.push_back(std::move(building));

    for (auto [from, to] : captions) {
      std::string caption;
      for (std::size_t k = from; k < to; ++k) push_text_line(caption, lines[k].text);
      paragraphs.push_back(std::move(caption));
    }

    std::string text;
    for (const std::string& p : paragraphs) {
      if (!text.empty()) text += "\n\n";
      text += p;
    }
    if (text::is_blank(text)) continue;
    core::Segment s;
    s.kind = core::SegmentKind::Page;
    s.page = static_cast<std::int64_t>(index) + 1;
    s.heading = page_heading;
    s.text = std::move(text);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quilo::ingest
