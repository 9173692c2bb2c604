#include "quilo/ingest/steps/title.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>

#include "quilo/base/text.hpp"
#include "quilo/ingest/steps/chunking.hpp"

namespace quilo::ingest {

namespace {

constexpr std::array<std::string_view, 13> kDocumentExtensions = {
    ".pdf", ".docx", ".doc", ".odt", ".rtf",      ".pptx", ".ppsx",
    ".ppt", ".pps",  ".odp", ".txt", ".markdown", ".md"};

// Words of banners, running heads and affiliations, never of a title.
constexpr std::array<std::string_view, 32> kStopWords = {"journal",
                                                         "vol",
                                                         "volume",
                                                         "doi",
                                                         "http",
                                                         "www",
                                                         "issn",
                                                         "\u00a9",
                                                         "copyright",
                                                         "received",
                                                         "accepted",
                                                         "available online",
                                                         "page",
                                                         "proceedings",
                                                         "contents lists",
                                                         "keywords",
                                                         "department",
                                                         "university",
                                                         "school of",
                                                         "institute",
                                                         "college",
                                                         "laboratory",
                                                         " lab",
                                                         "chapter",
                                                         "a r t i c l e",
                                                         "experience",
                                                         "introduction",
                                                         "abstract",
                                                         "nomenclature",
                                                         "contents",
                                                         "corresponding author",
                                                         "e-mail"};

constexpr std::array<std::string_view, 14> kSmallWords = {"a",  "an", "and", "as", "at",  "by", "for",
                                                          "in", "of", "on",  "or", "the", "to", "with"};

constexpr std::array<std::string_view, 3> kArticleLabels = {"full length article ", "research article ",
                                                            "article "};

constexpr std::array<std::string_view, 6> kRejectedBeginnings = {"untitled", "microsoft word", "powerpoint",
                                                                 "slide 1",  "title",          "arxiv:"};
constexpr std::array<std::string_view, 8> kRejectedEndings = {".doc", ".docx", ".pdf", ".dvi",
                                                              ".tex", ".indd", ".ps",  ".rtf"};

bool is_numeral(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return c >= 0xB2 && text::is_numeric(c);
}

bool is_combining_mark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

bool ends_with_ascii_nocase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  std::string_view tail = s.substr(s.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

std::string join(const std::vector<std::string_view>& words, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

// The full upper-case form of one character (which may be several).
std::string upper_of(char32_t c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  UChar in[2];
  int32_t in_len = 0;
  U16_APPEND_UNSAFE(in, in_len, static_cast<UChar32>(c));
  UChar out[16];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToUpper(out, 16, in, in_len, "", &status);
  std::string result;
  if (U_FAILURE(status)) {
    text::append_utf8(result, c);
    return result;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U16_NEXT(out, i, n, cp);
    text::append_utf8(result, static_cast<char32_t>(cp));
  }
  return result;
}

std::string capitalised(std::string_view word) {
  if (word.empty()) return {};
  const text::Decoded first = text::decode_at(word, 0);
  return upper_of(first.value) + std::string(word.substr(first.size));
}

bool is_shouted_letter_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return c >= 0xC0 && text::is_uppercase(c);
}

std::size_t ascii_digits(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

}  // namespace

std::string fold_text(std::string_view input) {
  const std::string decomposed = text::normalize(input, text::NormalForm::Nfkd);
  std::string kept;
  kept.reserve(decomposed.size());
  for (char32_t c : text::code_points(decomposed))
    if (!is_combining_mark(c)) text::append_utf8(kept, c);
  const std::string lower = text::to_lower(kept);
  std::string out;
  out.reserve(lower.size());
  bool gap = false;
  for (char32_t c : text::code_points(lower)) {
    if (is_letter(c) || is_numeral(c)) {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      text::append_utf8(out, c);
    } else {
      gap = true;
    }
  }
  return out;
}

bool contains_word(std::string_view haystack, std::string_view needle) {
  std::string h;
  h.reserve(haystack.size() + 2);
  h += ' ';
  h += haystack;
  h += ' ';
  std::string n;
  n.reserve(needle.size() + 2);
  n += ' ';
  n += needle;
  n += ' ';
  return h.find(n) != std::string::npos;
}

std::string guess_title(std::string_view name) {
  std::string_view stem = name;
  for (std::string_view ext : kDocumentExtensions) {
    if (ends_with_ascii_nocase(name, ext)) {
      stem = name.substr(0, name.size() - ext.size());
      break;
    }
  }
  std::string spaced(stem);
  std::replace_if(
      spaced.begin(), spaced.end(), [](char c) { return c == '-' || c == '.' || c == '_'; }, ' ');
  std::string out = text::collapse_white_space(spaced);
  if (out.empty()) return std::string(name);
  return out;
}

bool looks_like_title(std::string_view input) {
  const std::string_view t = text::trim_white_space(input);
  const std::size_t chars = text::count_code_points(t);
  if (chars < 8 || chars > 300) return false;
  if (const std::size_t mark = t.find_first_of(".)"); mark != std::string_view::npos) {
    const std::string_view before = t.substr(0, mark);
    const std::size_t n = text::count_code_points(before);
    if (n >= 1 && n <= 2 && before.find(' ') == std::string_view::npos && mark + 1 < t.size() &&
        t[mark + 1] == ' ')
      return false;
  }
  if (t.find('\\') != std::string_view::npos || t.find("://") != std::string_view::npos ||
      std::count(t.begin(), t.end(), '/') > 1)
    return false;
  const std::size_t words = text::split_white_space(t).size();
  if (words < 2 || words > 40) return false;
  if (t.ends_with(':')) return false;
  if (count_letters(t) * 2 < chars) return false;
  const std::string lower = text::to_lower(t);
  for (std::string_view p : kRejectedBeginnings)
    if (lower.starts_with(p)) return false;
  for (std::string_view s : kRejectedEndings)
    if (lower.ends_with(s)) return false;
  return true;
}

std::string clean_title(std::string_view title, std::optional<std::string_view> owner) {
  std::string dashed;
  dashed.reserve(title.size());
  for (std::size_t i = 0; i < title.size(); ++i) {
    if (title[i] != '\x02') {
      dashed += title[i];
      continue;
    }
    dashed += '-';
    if (i + 1 < title.size() && title[i + 1] == ' ') ++i;
  }
  std::string kept;
  kept.reserve(dashed.size());
  for (auto it = text::code_points(dashed).begin(); it != text::code_points(dashed).end(); ++it) {
    const char32_t c = *it;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    kept.append(dashed, it.offset(), it.size());
  }
  if (owner) {
    std::vector<std::string> owner_words;
    const std::string folded_owner = fold_text(*owner);
    for (std::string_view w : text::split_white_space(folded_owner))
      if (w.size() >= 2) owner_words.emplace_back(w);
    auto owner_index = [&](std::string_view word) -> std::optional<std::size_t> {
      const std::string f = fold_text(word);
      for (std::size_t k = 0; k < owner_words.size(); ++k)
        if (owner_words[k] == f) return k;
      return std::nullopt;
    };
    const std::vector<std::string_view> words = text::split_white_space(kept);
    if (words.size() > 2) {
      for (std::size_t i = 2; i + 1 < words.size(); ++i) {
        const auto a = owner_index(words[i]);
        if (!a) continue;
        const auto b = owner_index(words[i + 1]);
        if (!b || *a == *b) continue;
        std::string candidate = join(words, i);
        if (looks_like_title(candidate)) kept = std::move(candidate);
        break;
      }
    }
  }
  return text::collapse_white_space(kept);
}

std::vector<std::string> title_candidate_lines(std::string_view input) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= input.size() && out.size() < 10) {
    const std::size_t nl = input.find('\n', from);
    std::string_view line =
        input.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_white_space(line);
    while (!line.empty() && line.front() >= '0' && line.front() <= '9') line.remove_prefix(1);
    line = text::trim_white_space(line);
    for (std::string_view label : kArticleLabels) {
      if (line.size() >= label.size() &&
          std::equal(label.begin(), label.end(), line.begin(),
                     [](char l, char c) { return l == (c >= 'A' && c <= 'Z' ? c + 32 : c); })) {
        line.remove_prefix(label.size());
        break;
      }
    }
    std::string collapsed = text::collapse_white_space(line);
    if (!collapsed.empty()) out.push_back(std::move(collapsed));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return out;
}

bool is_title_line(std::string_view line) {
  if (ascii_digits(line) * 8 >= line.size()) return false;
  if (!looks_like_title(line)) return false;
  if (std::count(line.begin(), line.end(), ',') > 1) return false;
  if (line.ends_with('?')) return false;
  const std::string spaced = " " + text::to_lower(line);
  for (std::string_view stop : kStopWords)
    if (spaced.find(stop) != std::string::npos) return false;
  return true;
}

std::string title_case(std::string_view input) {
  std::string out;
  bool first = true;
  for (std::string_view word : text::split_white_space(input)) {
    const std::string lower = text::to_lower(word);
    if (!first) out += ' ';
    const bool small =
        !first && std::find(kSmallWords.begin(), kSmallWords.end(), lower) != kSmallWords.end();
    out += small ? lower : capitalised(lower);
    first = false;
  }
  return out;
}

std::optional<std::string> title_from_text(std::string_view input) {
  const std::vector<std::string> lines = title_candidate_lines(input);
  std::size_t i = 0;
  while (i < lines.size() && !is_title_line(lines[i])) ++i;
  if (i == lines.size()) return std::nullopt;
  std::string title = lines[i];
  const bool wrapped = text::split_white_space(title).size() > 5 &&
                       std::string_view("!.:?").find(title.back()) == std::string_view::npos;
  if (wrapped && i + 1 < lines.size()) {
    const std::string& next = lines[i + 1];
    const std::size_t words = text::split_white_space(next).size();
    if (words >= 3 && words <= 12 && next.find_first_of("*,@") == std::string::npos &&
        ascii_digits(next) == 0 && is_title_line(next))
      title += " " + next;
  }
  std::size_t letters = 0;
  bool all_upper = true;
  for (char32_t c : text::code_points(title)) {
    if (!is_letter(c)) continue;
    ++letters;
    all_upper = all_upper && is_shouted_letter_upper(c);
  }
  if (letters > 8 && all_upper) return title_case(title);
  return title;
}

}  // namespace quilo::ingest
