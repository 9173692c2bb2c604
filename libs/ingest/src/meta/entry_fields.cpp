// The fields of one reference-list entry: authors, year, title and DOI, read with fixed
// patterns and word lists. Nothing here fails; what cannot be found stays empty.

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "quilo/base/text.hpp"
#include "quilo/ingest/meta/references.hpp"
#include "quilo/ingest/meta/regex.hpp"

namespace quilo::ingest::meta {

namespace {

constexpr std::string_view kFailure = "references pattern";

const Regex& doi_host_gap() {
  static const Regex re(R"((?i)doi\.\s+org)", kFailure);
  return re;
}
const Regex& doi_split() {
  static const Regex re(
      R"((\b10\.\d{4,9}/(?:[^\s"<>]*[./\-_])?)\s+([a-z0-9][^\s"<>]*|[A-Z][^\s"<>]*\d[^\s"<>]*))", kFailure);
  return re;
}
const Regex& doi_pattern() {
  static const Regex re(R"((?i)\b10\.\d{4,9}/[^\s"<>]{2,})", kFailure);
  return re;
}
const Regex& identifier_noise() {
  static const Regex re(
      R"((?i)\b10\.\d{4,9}/\S+|https?://\S+|arxiv:\s*\S+|\b\d{4}\.\d{4,5}(v\d+)?\b|abs/\S+|[a-z\-]+/\d{7})",
      kFailure);
  return re;
}
const Regex& paren_year() {
  static const Regex re(R"(\(((?:19|20)\d\d)[a-z]?\))", kFailure);
  return re;
}
const Regex& bare_year() {
  static const Regex re(R"((?:^|[\s,(])((?:19|20)\d\d)[a-z]?(?:[\s.,;:)]|$))", kFailure);
  return re;
}
const Regex& quoted_title() {
  static const Regex re(R"([“"]([^”"]{8,300})[”"])", kFailure);
  return re;
}
const Regex& paren_year_mark() {
  static const Regex re(R"(\((?:19|20)\d\d[a-z]?\))", kFailure);
  return re;
}
constexpr std::string_view kInitialsName =
    R"((?:\p{Lu}\.\s?(?:-?\p{Lu}\.\s?)*)\s*(?:(?:[Vv]an|[Vv]on|[Dd]e|[Dd]er|[Dd]a|[Dd]i|[Ll]e)\s+)*\p{Lu}[\p{L}'’\-]+(?:\s\p{Lu}[\p{L}'’\-]+)?)";
const Regex& author_piece() {
  static const Regex re(fmt::format(R"(^(?:(?:and\s+)?{0}(?:\s+and\s+{0})?|et al\.?)$)", kInitialsName),
                        kFailure);
  return re;
}
const Regex& author_continues() {
  static const Regex re(R"(^\s*(?:and\s|&|\p{Lu}[\p{L}'’\-]+,|\p{Lu}\.))", kFailure);
  return re;
}
const Regex& venue_markers() {
  static const Regex re(
      R"((?i)^(in\s|proc\b|proceedings|arxiv|journal\b|j\.\s|ieee|acm\b|advances in|corr\b|phys\.|vol\b|pp\b|available|retrieved|url|doi)|\bpp\.|\bvol\.|\d+\s*\(\d+\)|:\s*\d+|https?:|\bet al\b)",
      kFailure);
  return re;
}

constexpr std::string_view kAbbreviations[] = {"j",  "vs", "ed", "eds", "no",  "pp",   "st",
                                               "dr", "jr", "sr", "vol", "int", "proc", "conf"};
constexpr std::string_view kLowercaseNameWords[] = {"e",   "y",   "et",  "al",  "de",  "da",
                                                    "di",  "le",  "la",  "and", "van", "von",
                                                    "der", "den", "del", "dos", "und"};

bool is_letter(char32_t c) { return text::is_alphabetic(c); }
bool is_lower(char32_t c) {
  return c < 0x80 ? (c >= 'a' && c <= 'z') : u_isULowercase(static_cast<UChar32>(c));
}

std::size_t count_chars(std::string_view s) { return text::count_code_points(s); }

char32_t first_char(std::string_view s) { return s.empty() ? 0 : text::decode_at(s, 0).value; }

// The last code point of `s` and where it starts.
std::pair<char32_t, std::size_t> last_char(std::string_view s) {
  std::size_t at = s.size();
  while (at > 0) {
    --at;
    if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80) break;
  }
  return {s.empty() ? 0 : text::decode_at(s, at).value, at};
}

std::string_view trim(std::string_view s) { return text::trim_white_space(s); }

std::string_view trim_trailing(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> ws_words(std::string_view s) { return text::split_white_space(s); }

bool ends_with_str(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

std::int64_t default_year_bound() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return static_cast<std::int64_t>(local.tm_year) + 1900 + 1;
}

[[nodiscard]] std::optional<std::int64_t> read_year(std::string_view digits) {
  std::int64_t v = 0;
  if (digits.size() != 4) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::string strip_identifier_noise(std::string_view s) { return identifier_noise().replace_all(s, " "); }

std::optional<std::string> find_entry_doi(std::string_view input) {
  std::string t = doi_host_gap().replace_all(input, "doi.org");
  t = doi_split().replace_all(t,
                              [&](const Match& m) { return fmt::format("{}{}", m.str(t, 1), m.str(t, 2)); });
  auto m = doi_pattern().find(t);
  if (!m) return std::nullopt;
  std::string doi = text::to_lower(m->str(t));
  for (bool changed = true; changed;) {
    changed = false;
    for (;;) {
      if (!doi.empty() && std::string_view(".,;:]>'").find(doi.back()) != std::string_view::npos) {
        doi.pop_back();
        changed = true;
      } else if (ends_with_str(doi, "’") || ends_with_str(doi, "”")) {
        doi.resize(doi.size() - 3);
        changed = true;
      } else {
        break;
      }
    }
    if (!doi.empty() && doi.back() == ')' &&
        std::count(doi.begin(), doi.end(), '(') < std::count(doi.begin(), doi.end(), ')')) {
      doi.pop_back();
      changed = true;
    }
  }
  if (doi.size() <= 8) return std::nullopt;
  return doi;
}

std::optional<EntryYear> find_entry_year(std::string_view s, bool last_year_wins, std::int64_t bound) {
  if (auto m = paren_year().find(s)) {
    auto y = read_year(m->str(s, 1));
    if (!y || *y > bound) return std::nullopt;
    return EntryYear{*y, m->group(1)->start, m->group(1)->end};
  }
  std::optional<EntryYear> out;
  for (const Match& m : bare_year().find_all(s)) {
    auto y = read_year(m.str(s, 1));
    if (!y || *y > bound) continue;
    out = EntryYear{*y, m.group(1)->start, m.group(1)->end};
    if (!last_year_wins) break;
  }
  return out;
}

std::optional<EntryYear> find_entry_year(std::string_view s, bool last_year_wins) {
  return find_entry_year(s, last_year_wins, default_year_bound());
}

std::vector<std::size_t> sentence_ends(std::string_view s) {
  std::vector<std::size_t> out;
  for (auto it = text::code_points(s).begin(), end = text::code_points(s).end(); it != end; ++it) {
    char32_t c = *it;
    if (c != '.' && c != '?' && c != '!') continue;
    const std::size_t at = it.offset();
    if (at + 1 < s.size() && s[at + 1] != ' ') continue;
    // The word before the mark: letters, digits and hyphens directly before it.
    std::size_t word_start = at;
    std::size_t chars = 0;
    char32_t only = 0;
    while (word_start > 0) {
      auto [prev, prev_at] = last_char(s.substr(0, word_start));
      if (!(text::is_alphabetic(prev) || text::is_numeric(prev) || prev == '-')) break;
      word_start = prev_at;
      only = prev;
      ++chars;
    }
    if (chars == 1 && text::is_uppercase(only)) continue;
    if (c == '.') {
      std::string word = text::to_lower(s.substr(word_start, at - word_start));
      if (std::find(std::begin(kAbbreviations), std::end(kAbbreviations), word) != std::end(kAbbreviations))
        continue;
      if (at >= 3) {
        std::string three = text::to_lower(s.substr(at - 3, 3));
        if (three == "e.g" || three == "i.e") {
          bool letter_before = false;
          if (at > 3) {
            char32_t before = last_char(s.substr(0, at - 3)).first;
            letter_before = text::is_alphabetic(before) || text::is_numeric(before);
          }
          if (!letter_before) continue;
        }
      }
    }
    out.push_back(at + 1);
  }
  return out;
}

bool is_initials(std::string_view s) {
  auto words = ws_words(s);
  if (words.empty()) return false;
  for (std::string_view w : words) {
    std::size_t letters = 0;
    for (char32_t c : text::code_points(w)) {
      if (text::is_alphabetic(c)) {
        if (!text::is_uppercase(c)) return false;
        ++letters;
      } else if (c != '-' && c != '.') {
        return false;
      }
    }
    if (letters == 0 || letters > 3) return false;
  }
  return true;
}

std::optional<std::string> clean_author_block(std::string_view input) {
  std::string_view t = trim(input);
  t = trim(trim_trailing(t, ",. (:;"));
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t comma = t.find(',', start);
    pieces.push_back(
        trim(t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  while (pieces.size() >= 2) {
    std::string_view last = pieces.back();
    if (last.find(' ') != std::string_view::npos) break;
    if (count_chars(trim_trailing(last, ".")) < 4) break;
    std::string_view before = pieces[pieces.size() - 2];
    if (!before.empty() && before.back() == '.') break;
    pieces.pop_back();
  }
  std::string block;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) block += ", ";
    block += pieces[i];
  }
  for (std::size_t end : sentence_ends(block)) {
    if (end >= block.size()) continue;
    std::string_view before = std::string_view(block).substr(0, end);
    if (before.ends_with("al.") || before.ends_with("Jr.")) continue;
    return std::nullopt;
  }
  auto words = ws_words(block);
  bool has_lower_word = std::any_of(words.begin(), words.end(), [](std::string_view w) {
    if (count_chars(w) < 2) return false;
    for (char32_t c : text::code_points(w))
      if (is_lower(c)) return true;
    return false;
  });
  if (!has_lower_word) return std::nullopt;
  if (count_chars(block) < 3 || block.size() > 500) return std::nullopt;
  if (std::any_of(block.begin(), block.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  for (std::string_view w : words) {
    if (!is_lower(first_char(w))) continue;
    std::string_view bare = trim_trailing(w, ".,");
    if (std::find(std::begin(kLowercaseNameWords), std::end(kLowercaseNameWords), bare) ==
        std::end(kLowercaseNameWords))
      return std::nullopt;
  }
  if (words.empty()) return std::nullopt;
  char32_t first = first_char(words.front());
  if (!(text::is_alphabetic(first) && text::is_uppercase(first))) return std::nullopt;
  return block;
}

std::optional<std::string> title_candidate(std::string_view input) {
  std::string_view t = trim(input);
  constexpr std::string_view kQuotes[] = {"'", "\"", "‘", "’", "“", "”"};
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view q : kQuotes) {
      if (t.starts_with(q)) {
        t.remove_prefix(q.size());
        changed = true;
      }
      if (t.ends_with(q)) {
        t.remove_suffix(q.size());
        changed = true;
      }
    }
  }
  t = trim(trim_trailing(t, ":;,."));
  auto words = ws_words(t);
  if (words.size() < 2 || words.size() > 40) return std::nullopt;
  std::size_t chars = 0, letters = 0;
  for (char32_t c : text::code_points(t)) {
    ++chars;
    if (is_letter(c)) ++letters;
  }
  if (chars < 8 || chars > 300 || letters * 10 < chars * 7) return std::nullopt;
  if (venue_markers().search(t)) return std::nullopt;
  if (auto comma = t.find(", "); comma != std::string_view::npos) {
    std::string_view after = t.substr(comma + 2);
    char32_t c = first_char(after);
    if (after.find(' ') == std::string_view::npos && text::is_alphabetic(c) && text::is_uppercase(c))
      return std::nullopt;
  }
  if (clean_author_block(t)) {
    std::size_t commas = 0;
    for (std::size_t at = t.find(", "); at != std::string_view::npos; at = t.find(", ", at + 2)) ++commas;
    if (commas > 1) return std::nullopt;
  }
  return std::string(t);
}

std::optional<std::string> title_after_authors(std::string_view s, std::size_t offset) {
  std::size_t start = std::min(offset, s.size());
  while (start < s.size() && std::string_view(",. ):").find(s[start]) != std::string_view::npos) ++start;
  std::optional<std::size_t> end;
  for (std::size_t e : sentence_ends(s))
    if (e >= start + 2) {
      end = e;
      break;
    }
  if (!end) return std::nullopt;
  std::size_t letters = 0;
  for (char32_t c : text::code_points(trim(s.substr(*end))))
    if (is_letter(c)) ++letters;
  if (letters < 2) return std::nullopt;
  return title_candidate(s.substr(start, *end - start));
}

std::vector<std::string> author_name_pieces(std::string_view authors) {
  std::vector<std::string> out;
  std::size_t start = 0;
  auto take = [&](std::string_view part) {
    for (std::size_t from = 0;;) {
      std::size_t at = part.find(" and ", from);
      std::string_view piece =
          trim(part.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
      while (piece.starts_with("and ")) piece = trim(piece.substr(4));
      if (!piece.empty()) out.emplace_back(piece);
      if (at == std::string_view::npos) break;
      from = at + 5;
    }
  };
  for (std::size_t i = 0; i <= authors.size(); ++i) {
    if (i == authors.size() || authors[i] == ',' || authors[i] == ';' || authors[i] == '&') {
      take(authors.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::optional<std::string> author_year_label(std::string_view authors, std::optional<std::int64_t> year) {
  const bool et_al = authors.find("et al") != std::string_view::npos;
  std::string rest(authors);
  for (std::string_view needle : {std::string_view("et al."), std::string_view("et al")})
    for (std::size_t at = rest.find(needle); at != std::string::npos; at = rest.find(needle, at))
      rest.erase(at, needle.size());
  auto pieces = author_name_pieces(rest);
  std::vector<std::string> surnames;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (is_initials(pieces[i])) continue;
    if (i + 1 < pieces.size() && is_initials(pieces[i + 1])) {
      surnames.push_back(pieces[i]);
      continue;
    }
    auto words = ws_words(pieces[i]);
    for (auto w = words.rbegin(); w != words.rend(); ++w)
      if (!is_initials(*w)) {
        surnames.emplace_back(*w);
        break;
      }
  }
  std::string label;
  if (surnames.empty()) return std::nullopt;
  if (surnames.size() == 1 && !et_al) label = surnames[0];
  else if (surnames.size() == 2 && !et_al) label = surnames[0] + " and " + surnames[1];
  else label = surnames[0] + " et al.";
  if (year) label += fmt::format(" {}", *year);
  return label;
}

std::optional<core::SourceReference> parse_reference_entry(const RawEntry& entry, bool last_year_wins) {
  std::string t;
  for (std::string_view piece : ws_words(entry.text)) {
    if (!t.empty()) t += ' ';
    t += piece;
  }
  {
    std::string kept;
    kept.reserve(t.size());
    for (auto it = text::code_points(t).begin(); it != text::code_points(t).end(); ++it) {
      char32_t c = *it;
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
      kept.append(t, it.offset(), it.size());
    }
    t = std::move(kept);
  }
  std::size_t letters = 0;
  for (char32_t c : text::code_points(t))
    if (is_letter(c)) ++letters;
  if (letters < 8) return std::nullopt;

  core::SourceReference r;
  r.raw = t;
  r.page = entry.page;
  r.doi = find_entry_doi(t);
  const std::string stripped = strip_identifier_noise(t);
  const std::optional<EntryYear> year = find_entry_year(stripped, last_year_wins);
  if (year) r.year = year->year;
  std::optional<std::string> quoted;
  if (auto m = quoted_title().find(t)) quoted = title_candidate(m->str(t, 1));

  bool decided = false;
  // The author block before the year.
  if (year && year->start != 0) {
    if (auto block = clean_author_block(std::string_view(stripped).substr(0, year->start))) {
      r.authors = std::move(block);
      r.title = quoted ? quoted : title_after_authors(stripped, year->end);
      decided = true;
    }
  }
  // A quoted title, with the authors before the quote.
  if (!decided && quoted) {
    std::size_t straight = t.find('"'), curly = t.find("“");
    std::size_t quote = std::min(straight, curly);
    if (quote != std::string::npos) {
      r.authors = clean_author_block(std::string_view(t).substr(0, quote));
      r.title = quoted;
      decided = true;
    }
  }
  // Authors written initials first, then the title up to a comma before a year in brackets.
  if (!decided) {
    std::size_t n = 0;
    for (std::size_t from = 0;;) {
      std::size_t at = stripped.find(", ", from);
      std::string_view piece =
          std::string_view(stripped).substr(from, at == std::string::npos ? std::string::npos : at - from);
      if (!author_piece().search(trim(piece))) break;
      n += piece.size() + 2;
      if (at == std::string::npos) break;
      from = at + 2;
    }
    if (n > 0) {
      auto authors =
          clean_author_block(std::string_view(stripped).substr(0, std::min(n - 2, stripped.size())));
      std::string_view rest = n < stripped.size() ? std::string_view(stripped).substr(n) : std::string_view();
      if (auto mark = paren_year_mark().find(rest)) {
        std::size_t comma = rest.substr(0, mark->start()).find(", ");
        if (comma != std::string_view::npos) {
          r.authors = std::move(authors);
          r.title = title_candidate(rest.substr(0, comma));
          decided = true;
        }
      }
      // Without a year in brackets («J. Moreau, Personal information management. PhD thesis,
      // ..., 2010.», as numbered styles print books and theses): the title is the sentence
      // after the authors, when more follows it. The full-stop route below would take the
      // title for one more author, or find nothing.
      if (!decided && authors) {
        if (auto title = title_after_authors(stripped, n)) {
          r.authors = std::move(authors);
          r.title = std::move(title);
          decided = true;
        }
      }
    }
  }
  // The last full stop whose text before it reads as an author list.
  if (!decided) {
    std::optional<std::string> block;
    std::size_t block_cut = 0;
    // A title that opens with a capitalised word and a comma («Readers, notes and ...») reads
    // like one more author; such a cut is taken only when no other one reads as authors.
    std::optional<std::string> doubtful;
    std::size_t doubtful_cut = 0;
    for (std::size_t at = stripped.find(". "); at != std::string::npos; at = stripped.find(". ", at + 1)) {
      const std::size_t cut = at + 1;
      const bool continues = author_continues().search(std::string_view(stripped).substr(cut));
      if (continues && doubtful) continue;
      if (auto b = clean_author_block(std::string_view(stripped).substr(0, cut))) {
        if (continues) {
          doubtful = std::move(b);
          doubtful_cut = cut;
        } else {
          block = std::move(b);
          block_cut = cut;
        }
      }
    }
    if (!block && doubtful) {
      block = std::move(doubtful);
      block_cut = doubtful_cut;
    }
    if (block) {
      r.authors = std::move(block);
      r.title = title_after_authors(stripped, block_cut);
    }
  }
  if (entry.label) r.label = entry.label;
  else if (r.authors) r.label = author_year_label(*r.authors, r.year);
  return r;
}

}  // namespace quilo::ingest::meta
