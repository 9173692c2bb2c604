#include "quilo/ingest/steps/chunking.hpp"

#include <algorithm>
#include <unordered_set>

#include "quilo/base/text.hpp"
#include "quilo/embed/model.hpp"
#include "quilo/embed/pace.hpp"
#include "quilo/ingest/meta/regex.hpp"

namespace quilo::ingest {

namespace {

// The model's input limit, its passage prefix and header included.
constexpr float kModelLimit = 510.0f;
constexpr float kTargetTokens = 400.0f;
constexpr float kSmallestTokens = 100.0f;
constexpr std::size_t kMostSlack = 40;
constexpr std::size_t kOverlapPieces = 60;
// A transcript window spans less than three minutes.
constexpr std::int64_t kLongestWindowMs = 179'999;
constexpr std::size_t kTranscriptOverlapCost = 61;

std::size_t truncate(float value) { return value > 0.0f ? static_cast<std::size_t>(value) : 0; }
std::size_t minus(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

bool has_white_space(std::string_view text) {
  for (char32_t c : text::code_points(text))
    if (text::is_white_space(c)) return true;
  return false;
}

// Whether `p` may stand as a heading line of its own.
bool is_heading_line(std::string_view p, bool heading_like, bool front_matter) {
  const std::size_t chars = text::count_code_points(p);
  if (chars < 3 || chars > 90 || p.find('\n') != std::string_view::npos) return false;
  if (text::split_white_space(p).size() > 12) return false;
  if (p.ends_with(',') || p.ends_with(':')) return false;
  if (p.ends_with('.')) {
    std::string_view bare = p;
    while (bare.ends_with('.')) bare.remove_suffix(1);
    if (!section_heading_pattern().search(text::trim_white_space(bare))) return false;
  }
  if (count_letters(p) == 0) return false;
  return heading_like || (!front_matter && section_number_pattern().search(p));
}

// The page of the last mark at or before `offset`; the first mark when none is.
[[nodiscard]] std::optional<std::int64_t> page_at(const Section& section, std::size_t offset) {
  if (section.marks.empty()) return std::nullopt;
  std::int64_t page = section.marks.front().second;
  for (const auto& [at, p] : section.marks) {
    if (at > offset) break;
    page = p;
  }
  return page;
}

}  // namespace

bool is_letter(char32_t c) noexcept {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return c >= 0xAA && text::is_alphabetic(c);
}

std::size_t count_letters(std::string_view text) noexcept {
  std::size_t n = 0;
  for (char32_t c : text::code_points(text)) n += is_letter(c);
  return n;
}

const meta::Regex& blank_line_pattern() {
  static const meta::Regex re(R"(\r?\n[ \t]*\r?\n)", "blank line pattern");
  return re;
}

const meta::Regex& section_heading_pattern() {
  static const meta::Regex re(
      R"((?i)^((\d+(\.\d+)*|[IVX]{1,5}|[A-H])\.?\s+)?(abstract|introduction|related work|background|preliminaries|methods?|methodology|materials and methods|experiments?|experimental setup|results|results and discussion|discussion|conclusions?|summary|references|bibliography|works cited|literature cited|acknowledge?ments?|appendix( [A-Z])?|appendices)$)",
      "section pattern");
  return re;
}

const meta::Regex& section_number_pattern() {
  static const meta::Regex re(R"(^[1-9]\d?(\.\d{1,2}){0,3}\.?\s+\p{Lu})", "section number pattern");
  return re;
}

const meta::Regex& references_heading_pattern() {
  static const meta::Regex re(
      R"((?i)^((\d+(\.\d+)*|[IVX]{1,5})\.?\s+)?(references|bibliography|works cited|literature cited|reference list|references and notes)\.?$)",
      "references pattern");
  return re;
}

std::string normalize_heading(std::string_view heading) {
  std::string_view t = text::trim_white_space(heading);
  while (t.ends_with('.')) t.remove_suffix(1);
  return text::to_lower(text::collapse_white_space(t));
}

std::vector<Section> build_sections(const std::vector<core::Segment>& pages) {
  std::unordered_set<std::string> known;
  for (const core::Segment& s : pages)
    if (s.heading) known.insert(normalize_heading(*s.heading));

  std::vector<Section> out;
  std::optional<Section> current;
  bool front_matter = true;
  auto close = [&] {
    if (current && !text::is_blank(current->text)) out.push_back(std::move(*current));
    current.reset();
  };
  auto open = [&](std::string heading) {
    close();
    current.emplace();
    current->heading = std::move(heading);
  };

  for (const core::Segment& seg : pages) {
    const std::int64_t page = seg.page.value_or(0);
    if (seg.heading && (!current || !current->heading ||
                        normalize_heading(*current->heading) != normalize_heading(*seg.heading))) {
      open(*seg.heading);
      front_matter = false;
    }
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (const meta::Match& m : blank_line_pattern().find_all(seg.text)) {
      parts.push_back(std::string_view(seg.text).substr(from, m.start() - from));
      from = m.end();
    }
    parts.push_back(std::string_view(seg.text).substr(from));

    for (std::string_view part : parts) {
      const std::string_view p = text::trim_white_space(part);
      if (p.empty()) continue;
      const bool heading_like = section_heading_pattern().search(p) || known.contains(normalize_heading(p));
      front_matter = front_matter && page < 2 && !heading_like;
      if (is_heading_line(p, heading_like, front_matter)) {
        open(std::string(p));
        continue;
      }
      if (!current) current.emplace();
      if (!current->text.empty()) current->text += "\n\n";
      if (current->marks.empty() || current->marks.back().second != page)
        current->marks.emplace_back(current->text.size(), page);
      current->text += p;
    }
  }
  close();
  return out;
}

std::string context_header(std::string_view source_title, const Chunk& chunk) {
  // The embedding side writes the same header before every passage it embeds.
  core::Chunk stored;
  stored.heading = chunk.heading;
  stored.page_start = chunk.page_start;
  stored.start_ms = chunk.start_ms;
  return embed::chunk_header(source_title, stored);
}

Window chunk_window(std::string_view header, const TokenCounter& counter) {
  const float x = std::max(counter.tokens_per_piece(), 1.0f);
  // What the model reads before the header of every passage.
  std::string probe(embed::kPassagePrefix);
  probe += header;
  const std::size_t h = counter.count(probe);
  const std::size_t budget = minus(truncate(kModelLimit / x), h);
  const std::size_t size =
      std::max(std::min(budget, truncate(kTargetTokens / x)), truncate(kSmallestTokens / x));
  return {size, std::min(minus(budget, size), kMostSlack)};
}

void chunk_section(const Section& section, std::string_view source_title, const TokenCounter& counter,
                   std::vector<Chunk>& out) {
  const std::string_view text = section.text;
  const std::vector<Piece> pieces = counter.pieces(text);
  const std::size_t n = pieces.size();
  if (n == 0) return;
  auto gap = [&](std::size_t e) {
    return text.substr(pieces[e - 1].second, pieces[e].first - pieces[e - 1].second);
  };
  auto boundary = [&](std::size_t e) { return e == 0 || e >= n || has_white_space(gap(e)); };
  auto sentence_end = [&](std::size_t e) {
    const Piece& before = pieces[e - 1];
    if (before.first == before.second) return false;
    const char last = text[before.second - 1];
    return last == '.' || last == '!' || last == '?';
  };

  Chunk probe;
  probe.heading = section.heading;
  if (!section.marks.empty()) {
    std::int64_t largest = section.marks.front().second;
    for (const auto& mark : section.marks) largest = std::max(largest, mark.second);
    probe.page_start = largest;
  }
  const Window window = chunk_window(context_header(source_title, probe), counter);
  const std::size_t size = window.size;

  auto emit = [&](std::size_t s, std::size_t e) {
    Chunk c;
    const std::size_t first = pieces[s].first;
    const std::size_t last_end = pieces[e - 1].second;
    c.text = std::string(text.substr(first, last_end - first));
    c.heading = section.heading;
    c.anchor = section.anchor;
    c.page_start = page_at(section, first);
    c.page_end = page_at(section, last_end > first ? last_end - 1 : first);
    c.token_count = e - s;
    out.push_back(std::move(c));
  };

  std::size_t start = 0;
  while (start < n) {
    if (n - start <= size + window.slack) {
      emit(start, n);
      break;
    }
    const std::size_t end = start + size;
    const std::size_t lo = std::max(start + 3 * size / 4, start + 1);
    std::optional<std::size_t> cut;
    for (std::size_t e = end; e >= lo && !cut; --e)
      if (gap(e).find('\n') != std::string_view::npos) cut = e;
    for (std::size_t e = end; e >= lo && !cut; --e)
      if (boundary(e) && sentence_end(e)) cut = e;
    for (std::size_t e = end; e >= lo && !cut; --e)
      if (boundary(e)) cut = e;
    const std::size_t at = cut.value_or(end);
    emit(start, at);
    std::size_t next = std::max(minus(at, kOverlapPieces), start + 1);
    while (next < at && !boundary(next)) ++next;
    start = next;
  }
}

std::vector<Chunk> chunk_transcript(const std::vector<core::Segment>& cues, std::string_view source_title,
                                    const TokenCounter& counter) {
  std::vector<Chunk> out;
  if (cues.empty()) return out;
  Chunk probe;
  for (const core::Segment& cue : cues)
    if (cue.start_ms) probe.start_ms = std::max(probe.start_ms.value_or(*cue.start_ms), *cue.start_ms);
  const std::size_t size = chunk_window(context_header(source_title, probe), counter).size;
  std::vector<std::size_t> cost(cues.size());
  for (std::size_t i = 0; i < cues.size(); ++i)
    cost[i] = std::max<std::size_t>(counter.count(cues[i].text), 1);

  std::size_t i = 0;
  while (i < cues.size()) {
    const std::int64_t t0 = cues[i].start_ms.value_or(0);
    std::size_t total = cost[i];
    std::size_t j = i + 1;
    // Caption times come from outside: the difference is taken wide enough not to overflow.
    auto within_window = [&](const core::Segment& cue) {
      return static_cast<__int128>(cue.start_ms.value_or(t0)) - t0 <= kLongestWindowMs;
    };
    while (j < cues.size() && within_window(cues[j]) && total + cost[j] <= size) total += cost[j++];
    Chunk c;
    for (std::size_t k = i; k < j; ++k) {
      if (k > i) c.text += ' ';
      c.text += text::trim_white_space(cues[k].text);
    }
    c.start_ms = t0;
    c.end_ms = cues[j - 1].end_ms ? cues[j - 1].end_ms : cues[j - 1].start_ms;
    c.token_count = total;
    out.push_back(std::move(c));
    if (j >= cues.size()) break;
    std::size_t k = j;
    std::size_t acc = 0;
    while (k > i + 1) {
      acc += cost[k - 1];
      if (acc >= kTranscriptOverlapCost) break;
      --k;
    }
    i = k;
  }
  return out;
}

}  // namespace quilo::ingest
