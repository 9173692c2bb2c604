#include "quilo/ingest/pdf/text_rules.hpp"

#include <unicode/uchar.h>

#include "quilo/base/text.hpp"
#include "quilo/ingest/meta/regex.hpp"

namespace quilo::ingest {

namespace {

const meta::Regex& caption_pattern() {
  static const meta::Regex re("^(?i:(figure|fig\\.?|table))\\s*(\\d{1,3}|[IVX]{1,6})\\b", "caption pattern");
  return re;
}

const meta::Regex& section_pattern() {
  static const meta::Regex re(
      "(?i)^((\\d+(\\.\\d+)*|[IVX]{1,5})\\.?\\s+)?(abstract|introduction|related work|background|"
      "preliminaries|methods?|methodology|materials and methods|experiments?|experimental setup|results|"
      "results and discussion|discussion|conclusions?|summary|references|bibliography|acknowledge?ments?|"
      "appendix( [A-Z])?)$",
      "section pattern");
  return re;
}

const meta::Regex& numbered_heading_pattern() {
  static const meta::Regex re("^(\\d{1,2}(\\.\\d{1,2}){0,3}|[IVX]{1,5}|[A-H])\\.?\\s+\\p{Lu}",
                              "numbered heading pattern");
  return re;
}

bool is_letter(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return c >= 0xAA && text::is_alphabetic(c);
}

bool is_lowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE) != 0; }

// The last code point of a text and where it starts.
std::pair<char32_t, std::size_t> last_code_point(std::string_view s) {
  std::size_t at = s.size();
  while (at > 0) {
    --at;
    if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80) break;
  }
  return {text::decode_at(s, at).value, at};
}

constexpr std::size_t kLongestWord = 256;  // bytes

bool is_join_hyphen(char32_t c) { return c == U'-' || c == 0x00AD || c == 0x0002 || c == 0x2010; }

}  // namespace

std::optional<std::string> caption_label(std::string_view text) {
  std::string_view t = text::trim_white_space(text);
  auto m = caption_pattern().find(t);
  if (!m) return std::nullopt;
  std::string_view kind = m->str(t, 1);
  const bool table =
      kind.size() >= 3 && (kind[0] | 0x20) == 't' && (kind[1] | 0x20) == 'a' && (kind[2] | 0x20) == 'b';
  return std::string(table ? "Table " : "Figure ") + std::string(m->str(t, 2));
}

bool matches_section_name(std::string_view text) {
  return section_pattern().search(text::trim_white_space(text));
}

bool matches_numbered_heading(std::string_view text) {
  return numbered_heading_pattern().search(text::trim_white_space(text));
}

bool is_heading(const TextLine& line, float body_size, bool by_size) {
  std::string_view t = text::trim_white_space(line.text);
  const std::size_t chars = text::count_code_points(t);
  if (chars < 3 || chars >= 91) return false;
  if (text::split_white_space(t).size() >= 13) return false;
  if (t.back() == ',') return false;
  if (t.back() == '.') {
    std::string_view rest = t;
    while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    if (!matches_section_name(rest)) return false;
  }
  bool has_letter = false;
  for (char32_t c : text::code_points(t)) {
    if (is_letter(c)) {
      has_letter = true;
      break;
    }
  }
  if (!has_letter) return false;
  if (caption_label(t)) return false;
  if (matches_section_name(t)) return true;
  if (by_size && line.size >= 1.15f * body_size) return true;
  if (line.bold) return matches_numbered_heading(t);
  return false;
}

void push_text_line(std::string& paragraph, std::string_view line) {
  std::string_view l = text::trim_white_space(line);
  if (paragraph.empty()) {
    paragraph.append(l);
    return;
  }
  auto [last, at] = last_code_point(paragraph);
  if (is_join_hyphen(last) && !l.empty()) {
    // The word the hyphen ends, found from the end so that a long paragraph is not walked
    // again for every line. A hyphen standing alone after a space is a dash, not a break in a
    // word: "results -" and "then" stay two words.
    std::string_view before = std::string_view(paragraph).substr(0, at);
    std::size_t start = before.size();
    // A "word" longer than any real one (a hostile run of joined pieces) is looked at only in
    // its last part.
    const std::size_t limit = before.size() > kLongestWord ? before.size() - kLongestWord : 0;
    while (start > limit) {
      auto [c, from] = last_code_point(before.substr(0, start));
      if (text::is_white_space(c)) break;
      start = from;
    }
    std::string_view word = before.substr(start);
    const bool next_lower = is_lowercase(text::decode_at(l, 0).value);
    if (!word.empty() && next_lower) {
      if (is_letter(last_code_point(word).first)) {
        const bool keep_hyphen = word.find('-') != std::string_view::npos;
        paragraph.resize(at);
        if (keep_hyphen) paragraph.push_back('-');
        paragraph.append(l);
        return;
      }
    }
  }
  paragraph.push_back(' ');
  paragraph.append(l);
}

}  // namespace quilo::ingest
