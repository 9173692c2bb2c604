// Author names: initials, the JSON and author-line readers, and the one-name parser.

#include "quilo/core/store/author_names.hpp"

#include <algorithm>
#include <array>

#include "common.hpp"

namespace quilo::core {

namespace sd = store_detail;

namespace {

constexpr std::array<std::string_view, 7> kSuffixes = {"jr", "jr.", "sr", "sr.", "ii", "iii", "iv"};
// Lower-case words that begin a family name ("van der Berg", "de la Cruz").
constexpr std::array<std::string_view, 24> kParticles = {
    "van", "von", "der", "den", "de",  "del", "della", "di",  "da", "du", "des", "la",
    "le",  "dos", "das", "do",  "ten", "ter", "bin",   "ibn", "al", "el", "zu",  "dalla"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool is_suffix(std::string_view token) {
  std::string lower = ascii_lower(token);
  return std::find(kSuffixes.begin(), kSuffixes.end(), lower) != kSuffixes.end();
}

bool is_particle(std::string_view token) {
  return std::find(kParticles.begin(), kParticles.end(), token) != kParticles.end();
}

bool has_letter(std::string_view text) {
  for (char32_t cp : sd::decode_utf8(text))
    if (sd::is_alphabetic(cp)) return true;
  return false;
}

std::vector<std::string> split_spaces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto sp = text.find(' ', start);
    if (sp == std::string_view::npos) sp = text.size();
    if (sp > start) out.emplace_back(text.substr(start, sp - start));
    start = sp + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& tokens, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (!out.empty()) out += ' ';
    out += tokens[i];
  }
  return out;
}

// Han, kana or Hangul with no Latin letters: family name first.
[[nodiscard]] std::optional<Author> parse_east_asian(const std::string& clean) {
  auto tokens = split_spaces(clean);
  if (tokens.size() >= 2) return Author{join(tokens, 1, tokens.size()), tokens[0]};
  auto cps = sd::decode_utf8(clean);
  if (cps.size() == 1) return Author{"", clean};
  // Written without a space: the first character is taken as the family name.
  std::string family, given;
  sd::append_utf8(family, cps[0]);
  for (std::size_t i = 1; i < cps.size(); ++i) sd::append_utf8(given, cps[i]);
  return Author{std::move(given), std::move(family)};
}

}  // namespace

bool looks_like_initials(std::string_view token) {
  std::size_t letters = 0;
  for (char32_t cp : sd::decode_utf8(token)) {
    if (!sd::is_alphabetic(cp)) continue;
    ++letters;
    if (!sd::is_uppercase(cp)) return false;
  }
  if (letters < 2) return false;
  if (token.find('.') != std::string_view::npos) return false;
  if (is_suffix(token)) return false;
  return true;
}

std::optional<Author> parse_author_names(std::string_view text) {
  std::string clean = sd::collapse_ws(text);
  if (clean.empty() || !has_letter(clean)) return std::nullopt;

  bool cjk = false, latin = false;
  for (char32_t cp : sd::decode_utf8(clean)) {
    if (sd::is_cjk(cp)) cjk = true;
    else if (sd::is_alphabetic(cp)) latin = true;
  }
  if (cjk && !latin) return parse_east_asian(clean);

  // "Family, Given" (and "Family, Given, Jr.").
  if (auto comma = clean.find(','); comma != std::string::npos) {
    std::string family(sd::trim_ws(std::string_view(clean).substr(0, comma)));
    std::string rest(sd::trim_ws(std::string_view(clean).substr(comma + 1)));
    std::string suffix;
    if (auto second = rest.find(','); second != std::string::npos) {
      suffix = std::string(sd::trim_ws(std::string_view(rest).substr(second + 1)));
      rest = std::string(sd::trim_ws(std::string_view(rest).substr(0, second)));
    }
    if (is_suffix(rest) && suffix.empty()) {  // "Varno, Jr." has no given name
      suffix = rest;
      rest.clear();
    }
    if (!family.empty() && has_letter(family)) {
      if (!suffix.empty()) family += " " + suffix;
      return Author{rest, family};
    }
    clean = rest;  // nothing usable before the comma
    if (clean.empty() || !has_letter(clean)) return std::nullopt;
  }

  auto tokens = split_spaces(clean);
  std::string suffix;
  while (tokens.size() > 1 && is_suffix(tokens.back())) {
    suffix = suffix.empty() ? tokens.back() : tokens.back() + " " + suffix;
    tokens.pop_back();
  }
  auto with_suffix = [&](std::string family) { return suffix.empty() ? family : family + " " + suffix; };
  if (tokens.size() == 1) return Author{"", with_suffix(tokens[0])};

  // "Varno KL": family name first, then the initials written without dots.
  if (looks_like_initials(tokens.back()) && !looks_like_initials(tokens.front()))
    return Author{tokens.back(), with_suffix(join(tokens, 0, tokens.size() - 1))};

  // The family name begins at the first particle after the given name, else it is the
  // last word.
  std::size_t family_start = tokens.size() - 1;
  for (std::size_t i = 1; i + 1 < tokens.size(); ++i) {
    if (is_particle(tokens[i])) {
      family_start = i;
      break;
    }
  }
  return Author{join(tokens, 0, family_start), with_suffix(join(tokens, family_start, tokens.size()))};
}

std::optional<Author> AuthorNamesFromJson::next() {
  if (!array_->is_array()) return std::nullopt;
  while (index_ < array_->size()) {
    const JsonValue& entry = (*array_)[index_++];
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!entry.is_object()) return std::nullopt;
      auto it = entry.find(key);
      if (it == entry.end() || !it->is_string()) return std::nullopt;
      return std::string(sd::trim_ws(it->get_ref<const std::string&>()));
    };
    std::string given = text("given").value_or("");
    if (auto family = text("family")) return Author{given, *family};
    if (auto name = text("name")) return Author{given, *name};
    if (auto parsed = parse_author_names(given)) return parsed;
  }
  return std::nullopt;
}

std::optional<Author> AuthorNamesFromPieces::next() {
  while (index_ < pieces_.size()) {
    std::string_view piece = sd::trim_ws(pieces_[index_++]);
    if (!has_letter(piece)) continue;
    if (auto parsed = parse_author_names(piece)) return parsed;
  }
  return std::nullopt;
}

}  // namespace quilo::core
