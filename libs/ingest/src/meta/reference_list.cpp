// Cutting a reference section into entries, and keeping a source's stored list in step with
// its text.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "quilo/base/error.hpp"
#include "quilo/base/text.hpp"
#include "quilo/core/settings.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/meta/neighbours.hpp"
#include "quilo/ingest/meta/references.hpp"
#include "quilo/ingest/meta/regex.hpp"
#include "quilo/ingest/steps/chunking.hpp"
#include "quilo/ingest/steps/language.hpp"
#include "quilo/log/log.hpp"

namespace quilo::ingest::meta {

namespace {

constexpr std::string_view kLogTarget = "quilo_ingest::meta";
constexpr std::string_view kFailure = "references pattern";
constexpr std::size_t kMaxEntryBytes = 1200;
constexpr std::size_t kMaxRunningHeadChars = 80;
// An author-year entry longer than this is far past what it will be cut to; its "complete"
// test is then no longer recomputed on every continuation line, which keeps a hostile
// section of one endless entry linear.
constexpr std::size_t kLongEntryBytes = 16 * 1024;

const Regex& page_number_line() {
  static const Regex re(R"((?i)^[-–—\s]*(page\s+)?\d{1,4}(\s+of\s+\d{1,4})?[-–—\s]*$)", kFailure);
  return re;
}
const Regex& entry_marker_re() {
  static const Regex re(R"(^(?:\[(\d{1,4})\]|(\d{1,4})\.\s|(\d{1,4})\s+\p{Lu}))", kFailure);
  return re;
}
// A label such as «Smi19», «CPR+23», «O’S09» or «vdBdV16» (the last two as alpha-style
// labels print names with an apostrophe or a particle).
const Regex& bracket_label() {
  static const Regex re(R"((?:^|\s)\[(\p{L}[\p{L}+\-.'’]{0,12}\d{2}[a-z]?)\]\s)", kFailure);
  return re;
}
// A bracketed author-year label opening an entry: «[Brandt et al., 2019] Brandt, L., ...».
const Regex& author_year_label_re() {
  static const Regex re(R"((?:^|\s)\[(\p{L}[^\[\]]{0,80}?,\s(?:19|20)\d\d[a-z]?)\]\s)", kFailure);
  return re;
}
const Regex& author_break() {
  static const Regex re(
      R"([\d)][.,;]?\s+((?:[Vv]an |[Vv]on |[Dd]e )?\p{Lu}[\p{Ll}'’\-]+(?:\s\p{Lu}[\p{Ll}'’\-]+)?,\s(?:\p{Lu}\.\s?(?:-\p{Lu}\.)?)+[,&\s]))",
      kFailure);
  return re;
}
// The start of an author list. Names written given name first may hold a particle («Jan van
// der Berg and ...»), and a single such name may be followed by the title («Erik Andersson.
// Why researchers ...»), as author-year styles that print given names first set them.
const Regex& author_start() {
  static const Regex re(
      R"(^(?:(?:[Vv]an|[Vv]on|[Dd]e|[Dd]er|[Dd]el|[Dd]a|[Dd]i|[Ll]e|[Ll]a)\s+){0,2}\p{Lu}[\p{L}'’\-]+(?:,\s*(?:\p{Lu}\.|\p{Lu}[\p{Ll}]+[\s,.])|\s+\p{Lu}{1,3}[,.\s]|(?:\s+\p{Lu}\.)*(?:\s+(?:(?:[Vv]an|[Vv]on|[Dd]e|[Dd]er|[Dd]el|[Dd]a|[Dd]i|[Ll]e|[Ll]a)\s+){0,2}\p{Lu}[\p{L}'’\-]+){1,3}(?:,|\s+and\s|\s+&\s|\.\s+(?:19|20)\d\d|\.\s+\p{Lu})))",
      kFailure);
  return re;
}
// The one reference-list heading pattern, shared with the chunker (which leaves such sections out).
const Regex& references_heading() { return references_heading_pattern(); }

enum class Form : std::uint8_t { Bracket = 0, Dotted = 1, Bare = 2 };

struct ListLine {
  std::optional<std::int64_t> page;
  std::string text;
  bool paragraph_start = false;
};

struct Marker {
  Form form;
  std::uint32_t number;
};

[[nodiscard]] std::optional<Marker> entry_marker(std::string_view line) {
  auto m = entry_marker_re().find(line);
  if (!m) return std::nullopt;
  for (std::size_t g = 1; g <= 3; ++g) {
    if (!m->has(g)) continue;
    std::uint32_t n = 0;
    for (char c : m->str(line, g)) {
      if (c < '0' || c > '9') return std::nullopt;  // \d also admits other decimal digits
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return Marker{static_cast<Form>(g - 1), n};
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) { return text::trim_white_space(s); }

std::size_t alphabetic_count(std::string_view s) {
  std::size_t n = 0;
  for (char32_t c : text::code_points(s))
    if (text::is_alphabetic(c)) ++n;
  return n;
}

std::size_t char_boundary_at_or_below(std::string_view s, std::size_t at) {
  at = std::min(at, s.size());
  while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

// The kept lines of a section joined with single spaces, with where each line starts.
class Joined {
 public:
  explicit Joined(std::vector<ListLine> lines) : lines_(std::move(lines)) {
    for (const ListLine& l : lines_) {
      if (!text_.empty()) text_ += ' ';
      starts_.push_back(text_.size());
      text_ += l.text;
    }
  }
  const std::string& text() const { return text_; }
  const std::vector<ListLine>& lines() const { return lines_; }
  const std::vector<std::size_t>& starts() const { return starts_; }
  bool is_line_start(std::size_t at) const { return std::binary_search(starts_.begin(), starts_.end(), at); }
  [[nodiscard]] std::optional<std::int64_t> page_at(std::size_t at) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), at);
    if (it == starts_.begin()) return std::nullopt;
    return lines_[static_cast<std::size_t>(it - starts_.begin()) - 1].page;
  }
  // The text from a to b as one entry of at most 1200 bytes: a longer one ends at the last
  // paragraph that begins within its first 1200 bytes.
  std::string cut_entry(std::size_t a, std::size_t b) const {
    std::string_view stretch = std::string_view(text_).substr(a, b - a);
    std::string_view t = trim(stretch);
    if (t.size() <= kMaxEntryBytes) return std::string(t);
    const std::size_t t0 = a + static_cast<std::size_t>(t.data() - stretch.data());
    std::size_t cut = kMaxEntryBytes;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (!lines_[i].paragraph_start) continue;
      std::size_t s = starts_[i];
      if (s > t0 && s <= t0 + kMaxEntryBytes) best = s - t0;
    }
    if (best) cut = *best;
    cut = char_boundary_at_or_below(t, cut);
    return std::string(trim(t.substr(0, cut)));
  }

 private:
  std::vector<ListLine> lines_;
  std::vector<std::size_t> starts_;
  std::string text_;
};

std::vector<ListLine> section_lines(const TextSection& section) {
  std::vector<ListLine> out;
  const std::string_view text = section.text;
  auto page_of = [&](std::size_t start) -> std::optional<std::int64_t> {
    if (section.pages.empty()) return std::nullopt;
    std::optional<std::int64_t> page = section.pages.front().second;
    for (const auto& [offset, p] : section.pages) {
      if (offset > start) break;
      page = p;
    }
    return page;
  };
  std::size_t start = 0;
  for (;;) {
    std::size_t sep = text.find("\n\n", start);
    std::string_view paragraph =
        text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    const auto page = page_of(start);
    std::size_t line_no = 0;
    for (std::size_t from = 0;; ++line_no) {
      std::size_t nl = paragraph.find('\n', from);
      std::string_view line =
          paragraph.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = trim(line);
      if (!line.empty()) out.push_back(ListLine{page, std::string(line), line_no == 0});
      if (nl == std::string_view::npos) break;
      from = nl + 1;
    }
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  return out;
}

struct Found {
  std::size_t start;
  std::size_t content;
};

[[nodiscard]] std::optional<Found> find_marker(const Joined& joined, Form form, std::uint64_t n,
                                               std::size_t pos) {
  const std::string& t = joined.text();
  std::string mark = form == Form::Bracket  ? fmt::format("[{}]", n)
                     : form == Form::Dotted ? fmt::format("{}.", n)
                                            : fmt::format("{} ", n);
  for (std::size_t occ = t.find(mark, pos); occ != std::string::npos; occ = t.find(mark, occ + 1)) {
    const std::size_t after = occ + mark.size();
    std::size_t content = after;
    char32_t next = 0;
    while (content < t.size()) {
      auto d = text::decode_at(t, content);
      if (!text::is_white_space(d.value)) {
        next = d.value;
        break;
      }
      content += d.size;
    }
    bool ok = false;
    switch (form) {
      case Form::Bracket: ok = joined.is_line_start(occ) || (occ > 0 && t[occ - 1] == ' '); break;
      case Form::Dotted: {
        if (after < t.size() && t[after] == ' ' && next != 0 && text::is_alphabetic(next)) {
          if (joined.is_line_start(occ)) {
            ok = true;
          } else if (occ > 0 && t[occ - 1] == ' ') {
            std::string_view before = text::trim_white_space(std::string_view(t).substr(0, occ));
            ok = !before.empty() && before.back() == '.';
          }
        }
        break;
      }
      case Form::Bare: ok = next != 0 && text::is_uppercase(next) && joined.is_line_start(occ); break;
    }
    if (ok) return Found{occ, content};
  }
  return std::nullopt;
}

std::vector<RawEntry> label_entries(const Joined& joined, const std::vector<Match>& items) {
  std::vector<RawEntry> out;
  const std::string& t = joined.text();
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::size_t start = items[i].group(1)->start - 1;
    std::size_t end = items[i].end();
    std::size_t next = i + 1 < items.size() ? items[i + 1].group(1)->start - 1 : t.size();
    out.push_back(RawEntry{joined.cut_entry(end, std::max(end, next)), std::string(items[i].str(t, 1)),
                           joined.page_at(start)});
  }
  return out;
}

std::vector<RawEntry> numbered_entries(const Joined& joined, Form form) {
  std::optional<std::uint64_t> first;
  for (const ListLine& l : joined.lines())
    if (auto m = entry_marker(l.text)) {
      first = m->number;
      break;
    }
  if (!first) return {};
  struct Recorded {
    Found at;
    std::uint64_t n;
  };
  std::vector<Recorded> markers;
  std::uint64_t n = *first;
  auto found = find_marker(joined, form, n, 0);
  while (found) {
    markers.push_back({*found, n});
    const std::size_t pos = found->content;
    found.reset();
    for (std::uint64_t step = 1; step <= 4; ++step) {
      if (auto next = find_marker(joined, form, n + step, pos)) {
        n += step;
        found = next;
        break;
      }
    }
  }
  std::vector<RawEntry> out;
  const std::size_t total = joined.text().size();
  for (std::size_t i = 0; i < markers.size(); ++i) {
    std::size_t end = i + 1 < markers.size() ? markers[i + 1].at.start : total;
    out.push_back(RawEntry{joined.cut_entry(markers[i].at.content, std::max(end, markers[i].at.content)),
                           fmt::format("{}", markers[i].n), joined.page_at(markers[i].at.start)});
  }
  return out;
}

bool has_year(std::string_view text) {
  return find_entry_year(strip_identifier_noise(text), false).has_value();
}

std::vector<RawEntry> author_year_entries(const Joined& joined) {
  std::vector<RawEntry> entries;
  bool frozen_year = false;  // the year test of an entry already past kLongEntryBytes
  for (const ListLine& line : joined.lines()) {
    std::vector<std::string_view> pieces;
    std::string_view l = line.text;
    std::size_t last = 0;
    for (const Match& m : author_break().find_all(l)) {
      std::size_t proposed = m.group(1)->start;
      if (proposed < last) continue;
      if (has_year(l.substr(last, proposed - last))) {
        pieces.push_back(l.substr(last, proposed - last));
        last = proposed;
      }
    }
    pieces.push_back(l.substr(last));
    for (std::string_view raw_piece : pieces) {
      std::string_view piece = trim(raw_piece);
      if (piece.empty()) continue;
      const bool starts_author = author_start().search(piece);
      if (entries.empty()) {
        if (starts_author) entries.push_back(RawEntry{std::string(piece), std::nullopt, line.page});
        continue;
      }
      RawEntry& cur = entries.back();
      bool complete = false;
      std::string_view cur_text = trim(cur.text);
      char last_char = cur_text.empty() ? 0 : cur_text.back();
      bool closes =
          last_char == ')' || last_char == '.' || last_char == ']' || (last_char >= '0' && last_char <= '9');
      if (closes) {
        bool dated = cur.text.size() > kLongEntryBytes
                         ? frozen_year
                         : (has_year(cur.text) || find_entry_doi(cur.text).has_value());
        complete = dated;
      }
      if (complete && starts_author) {
        entries.push_back(RawEntry{std::string(piece), std::nullopt, line.page});
        frozen_year = false;
      } else {
        if (cur.text.size() <= kLongEntryBytes) {
          std::string appended = cur.text + " " + std::string(piece);
          if (appended.size() > kLongEntryBytes)
            frozen_year = has_year(appended) || find_entry_doi(appended).has_value();
          cur.text = std::move(appended);
        } else {
          cur.text += ' ';
          cur.text += piece;
        }
      }
    }
  }
  for (RawEntry& e : entries)
    if (e.text.size() > kMaxEntryBytes) e.text.resize(char_boundary_at_or_below(e.text, kMaxEntryBytes));
  return entries;
}

}  // namespace

bool is_references_heading(std::string_view heading) { return references_heading().search(trim(heading)); }

std::vector<core::SourceReference> parse_reference_section(const TextSection& section) {
  std::vector<ListLine> lines = section_lines(section);
  // Lines repeated on several pages (a journal's running head) that are not entries.
  std::unordered_map<std::string, std::size_t> counts;
  for (const ListLine& l : lines) ++counts[l.text];
  std::vector<ListLine> kept;
  for (ListLine& l : lines) {
    const bool running_head = counts[l.text] >= 2 &&
                              text::count_code_points(l.text) <= kMaxRunningHeadChars &&
                              !entry_marker(l.text);
    if (running_head || alphabetic_count(l.text) < 3 || page_number_line().search(l.text)) continue;
    kept.push_back(std::move(l));
  }
  Joined joined(std::move(kept));
  const std::string& t = joined.text();

  std::vector<RawEntry> raw;
  bool markers = true;
  auto labels = bracket_label().find_all(t);
  std::vector<Match> author_year_labels;
  for (Match& m : author_year_label_re().find_all(t))
    if (joined.is_line_start(m.group(1)->start - 1)) author_year_labels.push_back(std::move(m));
  if (labels.size() >= 3) {
    raw = label_entries(joined, labels);
  } else if (author_year_labels.size() >= 3) {
    raw = label_entries(joined, author_year_labels);
  } else {
    std::array<std::size_t, 3> run{0, 0, 0};
    std::array<std::uint64_t, 3> last{0, 0, 0};
    for (const ListLine& l : joined.lines()) {
      auto m = entry_marker(l.text);
      if (!m) continue;
      auto f = static_cast<std::size_t>(m->form);
      if (last[f] < m->number && m->number <= last[f] + 4) ++run[f];
      last[f] = m->number;
    }
    if (t.find("[1]") != std::string::npos && t.find("[2]") != std::string::npos &&
        t.find("[3]") != std::string::npos)
      run[0] = std::max<std::size_t>(run[0], 3);
    // Equal runs go to the bracket form, then the dotted one.
    std::optional<Form> form;
    std::size_t best = 0;
    for (std::size_t f = 0; f < 3; ++f)
      if (run[f] >= 3 && run[f] > best) {
        best = run[f];
        form = static_cast<Form>(f);
      }
    if (form) {
      raw = numbered_entries(joined, *form);
    } else {
      markers = false;
      raw = author_year_entries(joined);
    }
  }
  std::vector<core::SourceReference> out;
  for (const RawEntry& e : raw)
    if (auto r = parse_reference_entry(e, markers)) out.push_back(std::move(*r));
  return out;
}

core::Result<std::size_t> parse_reference_list(const core::Db& db, std::string_view source_id,
                                               const std::vector<core::Segment>& segments) {
  std::vector<core::Segment> pages;
  for (const core::Segment& s : segments)
    if (s.kind == core::SegmentKind::Page) pages.push_back(s);
  std::vector<TextSection> sections;
  for (TextSection& s : split_sections(pages))
    if (s.heading && is_references_heading(*s.heading)) sections.push_back(std::move(s));
  for (const core::Segment& s : segments) {
    if (s.kind != core::SegmentKind::Section && s.kind != core::SegmentKind::Caption &&
        s.kind != core::SegmentKind::Table)
      continue;
    if (!s.heading || !is_references_heading(*s.heading)) continue;
    TextSection section{s.text, {}, s.heading, s.anchor};
    if (s.page) section.pages.emplace_back(0, *s.page);
    sections.push_back(std::move(section));
  }
  std::vector<core::SourceReference> entries;
  for (const TextSection& s : sections) {
    auto parsed = parse_reference_section(s);
    entries.insert(entries.end(), std::make_move_iterator(parsed.begin()),
                   std::make_move_iterator(parsed.end()));
  }
  QUILO_TRY_VOID(core::resolve_cited_sources(db, source_id, entries));
  return core::replace_source_references(db, source_id, entries);
}

void detect_library_languages(const core::Db& db, const LanguageDetector& detect_language) {
  auto languages = [&]() -> core::Result<void> {
    auto ids = QUILO_TRY(db.read([](core::Conn& c) { return core::sources_without_language(c); }));
    for (const std::string& id : ids) {
      auto chunks = QUILO_TRY(core::load_chunks(db, id));
      auto language = detect_language ? detect_language(chunks) : std::nullopt;
      if (language) QUILO_TRY_VOID(core::set_source_language(db, id, *language));
    }
    return {};
  }();
  if (!languages) QLOG_WARN("telling the library's languages: {}", languages.error().display());

  auto version = db.read([](core::Conn& c) { return core::get_references_parsed_version(c); });
  if (!version) {
    QLOG_WARN("parsing the library's reference lists: {}", version.error().display());
    return;
  }
  if (*version >= 1) return;
  auto references = [&]() -> core::Result<void> {
    auto ids = QUILO_TRY(db.read([](core::Conn& c) { return core::sources_without_references(c); }));
    for (const std::string& id : ids) {
      auto segments = QUILO_TRY(core::load_segments(db, id));
      QUILO_TRY_VOID(parse_reference_list(db, id, segments));
    }
    return core::write_alone(
        db, [](core::Tx& tx) { return core::put_setting(tx, "references.parsed_version", "1"); });
  }();
  if (!references) QLOG_WARN("parsing the library's reference lists: {}", references.error().display());
}

void detect_library_languages(const core::Db& db) {
  detect_library_languages(db,
                           [](const std::vector<core::Chunk>& chunks) { return detect_language(chunks); });
}

}  // namespace quilo::ingest::meta
