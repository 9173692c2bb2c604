// Minimal forms of the intake jobs' and the PDF extraction's text services.

#include "quilo/ingest/meta/neighbours.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "quilo/base/fs.hpp"
#include "quilo/base/text.hpp"
#include "quilo/ingest/meta/regex.hpp"
#include "quilo/ingest/steps/title.hpp"

namespace quilo::ingest::meta {

namespace {

// Headings after which a reference list has ended.
const Regex& closing_heading() {
  static const Regex re(
      R"((?i)^((\d+(\.\d+)*|[A-Z]|[IVX]{1,5})\.?\s+)?(appendix|appendices|acknowledg(e)?ments?|supplementary material|supporting information)(\s+[A-Z0-9]{1,3})?\b[^.]{0,60}$)",
      "section pattern");
  return re;
}

bool is_heading_line(std::string_view line) {
  if (line.size() > 120) return false;
  return is_references_heading(line) || closing_heading().search(line);
}

}  // namespace

std::vector<TextSection> split_sections(const std::vector<core::Segment>& pages) {
  std::vector<TextSection> out;
  TextSection current;
  std::vector<std::string> paragraph_lines;
  std::optional<std::int64_t> paragraph_page;

  auto flush_paragraph = [&] {
    std::string joined;
    for (const std::string& l : paragraph_lines) {
      if (!joined.empty()) joined += '\n';
      joined += l;
    }
    paragraph_lines.clear();
    std::string_view p = text::trim_white_space(joined);
    if (p.empty()) return;
    if (!current.text.empty()) current.text += "\n\n";
    const std::size_t at = current.text.size();
    if (paragraph_page && (current.pages.empty() || current.pages.back().second != *paragraph_page))
      current.pages.emplace_back(at, *paragraph_page);
    current.text += p;
  };
  auto start_section = [&](std::optional<std::string> heading, std::optional<std::string> anchor) {
    flush_paragraph();
    if (!text::is_blank(current.text)) out.push_back(std::move(current));
    current = TextSection{};
    current.heading = std::move(heading);
    current.anchor = std::move(anchor);
  };

  for (const core::Segment& seg : pages) {
    if (seg.heading && !text::is_blank(*seg.heading) && seg.heading != current.heading)
      start_section(seg.heading, seg.anchor);
    flush_paragraph();
    paragraph_page = seg.page;
    std::string_view text = seg.text;
    for (std::size_t from = 0;;) {
      std::size_t nl = text.find('\n', from);
      std::string_view line =
          text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
      std::string_view trimmed = text::trim_white_space(line);
      if (trimmed.empty()) {
        flush_paragraph();
      } else if (is_heading_line(trimmed)) {
        start_section(std::string(trimmed), std::nullopt);
      } else {
        paragraph_lines.emplace_back(trimmed);
      }
      if (nl == std::string_view::npos) break;
      from = nl + 1;
    }
  }
  start_section(std::nullopt, std::nullopt);
  return out;
}

bool looks_like_title(std::string_view input) { return ingest::looks_like_title(input); }

std::string normalize_for_match(std::string_view input) { return fold_text(input); }

void push_text_line(std::string& buffer, std::string_view line) {
  std::string_view t = text::trim_white_space(line);
  if (buffer.empty()) {
    buffer = t;
    return;
  }
  // A hyphen-minus, a soft hyphen, U+0002 or the Unicode hyphen at the end of the buffer.
  std::size_t hyphen = 0;
  for (std::string_view h : {std::string_view("-"), std::string_view("\u00AD"), std::string_view("\x02"),
                             std::string_view("\u2010")})
    if (buffer.ends_with(h)) hyphen = h.size();
  if (hyphen > 0 && !t.empty()) {
    std::string_view head = std::string_view(buffer).substr(0, buffer.size() - hyphen);
    auto words = text::split_white_space(head);
    const char32_t first = text::decode_at(t, 0).value;
    const bool lower =
        first < 0x80 ? (first >= 'a' && first <= 'z') : u_isULowercase(static_cast<UChar32>(first));
    if (!words.empty() && lower) {
      std::string_view word = words.back();
      std::size_t at = word.size();
      while (at > 0 && (static_cast<unsigned char>(word[at - 1]) & 0xC0) == 0x80) --at;
      if (at > 0) --at;
      if (text::is_alphabetic(text::decode_at(word, at).value)) {
        const bool compound = word.find('-') != std::string_view::npos;
        buffer.resize(buffer.size() - hyphen);
        if (compound) buffer += '-';
        buffer += t;
        return;
      }
    }
  }
  buffer += ' ';
  buffer += t;
}

std::string safe_file_name(std::string_view name, std::string_view extension) {
  std::size_t slash = name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::string kept;
  for (auto it = text::code_points(last).begin(); it != text::code_points(last).end(); ++it) {
    char32_t c = *it;
    if (c < 0x20 || c == 0x7F || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos)
      continue;
    text::append_utf8(kept, c);
  }
  std::string stem(text::trim_white_space(kept));
  const std::string dotted_ext = fmt::format(".{}", extension);
  if (text::to_lower(stem).ends_with(text::to_lower(dotted_ext)))
    stem.resize(stem.size() - dotted_ext.size());
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.pop_back();
  // Long names are cut at a character boundary.
  if (stem.size() > 150) stem = std::string(text::first_code_points(stem, 100));
  std::string base_upper;
  for (char c : stem.substr(0, stem.find('.')))
    base_upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  static constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
  bool reserved =
      std::find(kDevices.begin(), kDevices.end(), base_upper) != kDevices.end() ||
      (base_upper.size() == 4 && (base_upper.starts_with("COM") || base_upper.starts_with("LPT")) &&
       base_upper[3] >= '1' && base_upper[3] <= '9');
  if (reserved) stem.insert(stem.begin(), '_');
  if (stem.empty()) stem = "paper";
  return stem + dotted_ext;
}

std::string guess_title(std::string_view file_name) {
  std::size_t slash = file_name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  if (std::size_t dot = last.rfind('.'); dot != std::string_view::npos && dot > 0) last = last.substr(0, dot);
  std::string spaced(last);
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  if (spaced.find(' ') == std::string::npos) std::replace(spaced.begin(), spaced.end(), '-', ' ');
  return text::collapse_white_space(spaced);
}

core::Result<void> write_source_file(const std::filesystem::path& folder, std::string_view name,
                                     std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(core::CoreError::from_io(ec));
  if (auto written = base::write_atomic(folder / std::string(name), bytes); !written)
    return std::unexpected(core::CoreError::from_io(written.error()));
  return {};
}

}  // namespace quilo::ingest::meta
