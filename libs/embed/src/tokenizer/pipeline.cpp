#include "pipeline.hpp"

#include <fmt/format.h>
#include <unicode/ubrk.h>
#include <unicode/uregex.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>

#include "quilo/base/text.hpp"

namespace quilo::embed {
namespace detail {

// ---- normalized text ----

Normalized Normalized::from_original(std::string_view text, std::uint32_t offset) {
  Normalized out;
  out.text.assign(text);
  out.align.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = text::decode_at(text, i);
    const Range r{offset + static_cast<std::uint32_t>(i), offset + static_cast<std::uint32_t>(i + d.size)};
    for (std::size_t k = 0; k < d.size; ++k) out.align.push_back(r);
    i += d.size;
  }
  return out;
}

void Normalized::push(std::string_view chars, Range range) {
  text.append(chars);
  align.insert(align.end(), chars.size(), range);
}

Normalized Normalized::slice(std::size_t start, std::size_t end) const {
  Normalized out;
  out.text.assign(text, start, end - start);
  out.align.assign(align.begin() + static_cast<std::ptrdiff_t>(start),
                   align.begin() + static_cast<std::ptrdiff_t>(end));
  return out;
}

namespace {

std::size_t utf8_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  return 4;
}

// The range behind the character of `in` that starts at byte i.
Range char_range(const Normalized& in, std::size_t i, std::size_t len) { return in.original(i, i + len); }

// One grapheme-cluster iterator per thread, over UTF-8 text in place.
class Graphemes {
 public:
  Graphemes() {
    UErrorCode status = U_ZERO_ERROR;
    iter_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_FAILURE(status)) iter_ = nullptr;
  }
  ~Graphemes() {
    if (iter_) ubrk_close(iter_);
  }
  // The ends of the grapheme clusters of `text`, in order; each character alone when ICU fails.
  void ends(std::string_view text, std::vector<std::size_t>& out) {
    out.clear();
    UErrorCode status = U_ZERO_ERROR;
    UText ut = UTEXT_INITIALIZER;
    utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
    if (iter_ && U_SUCCESS(status)) ubrk_setUText(iter_, &ut, &status);
    if (iter_ && U_SUCCESS(status)) {
      for (int32_t b = ubrk_first(iter_); (b = ubrk_next(iter_)) != UBRK_DONE;)
        out.push_back(static_cast<std::size_t>(b));
    } else {
      for (std::size_t i = 0; i < text.size();)
        out.push_back(i += utf8_length(static_cast<unsigned char>(text[i])));
    }
    utext_close(&ut);
  }

 private:
  UBreakIterator* iter_ = nullptr;
};

// Made on a thread's first use; a thread that never meets such text never opens one.
Graphemes& thread_graphemes() {
  thread_local std::unique_ptr<Graphemes> graphemes;
  if (!graphemes) graphemes = std::make_unique<Graphemes>();
  return *graphemes;
}

}  // namespace

// ---- compiled normalisation rules ----

namespace {
std::uint32_t unit_offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }
bool unit_has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) == 1; }
std::uint32_t unit_value(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
std::uint32_t unit_label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
}  // namespace

std::optional<Precompiled> Precompiled::from_blob(std::vector<std::uint8_t> blob) {
  if (blob.size() < 4) return std::nullopt;
  std::uint32_t trie_size = 0;
  for (int i = 3; i >= 0; --i) trie_size = (trie_size << 8) | blob[static_cast<std::size_t>(i)];
  if (trie_size % 4 != 0 || trie_size > blob.size() - 4) return std::nullopt;
  Precompiled p;
  p.units_.resize(trie_size / 4);
  for (std::size_t k = 0; k < p.units_.size(); ++k) {
    const std::uint8_t* b = blob.data() + 4 + 4 * k;
    p.units_[k] = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                  std::uint32_t(b[3]) << 24;
  }
  p.pool_.assign(reinterpret_cast<const char*>(blob.data()) + 4 + trie_size, blob.size() - 4 - trie_size);
  if (!text::is_valid_utf8(p.pool_)) return std::nullopt;
  p.ascii_.resize(128);
  for (int c = 1; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    if (auto t = p.transform(std::string_view(&ch, 1)))
      p.ascii_[static_cast<std::size_t>(c)] = std::string(*t);
  }
  return p;
}

std::optional<std::string_view> Precompiled::transform(std::string_view chunk) const {
  if (units_.empty()) return std::nullopt;
  std::size_t node = unit_offset(units_[0]);
  for (char ch : chunk) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) return std::nullopt;
    node ^= c;
    if (node >= units_.size()) return std::nullopt;
    const std::uint32_t unit = units_[node];
    if (unit_label(unit) != c) return std::nullopt;
    node ^= unit_offset(unit);
    if (unit_has_leaf(unit)) {
      if (node >= units_.size()) return std::nullopt;
      const std::size_t start = unit_value(units_[node]);
      if (start >= pool_.size()) return std::nullopt;
      const std::size_t end = pool_.find('\0', start);
      std::string_view out(pool_.data() + start, (end == std::string::npos ? pool_.size() : end) - start);
      // A start inside a character of the pool is a broken rule, not a replacement.
      if (start > 0 && (static_cast<unsigned char>(pool_[start]) & 0xC0) == 0x80) return std::nullopt;
      return out;
    }
  }
  return std::nullopt;
}

Normalized Precompiled::apply(Normalized in) const {
  Normalized out;
  out.text.reserve(in.text.size());
  out.align.reserve(in.text.size());
  const std::string_view text = in.text;
  const std::size_t n = text.size();
  std::vector<std::size_t> ends;

  // Each character alone, as the rules see it.
  auto one_char = [&](std::size_t i, std::size_t len) {
    const Range r = char_range(in, i, len);
    if (len == 1 && static_cast<unsigned char>(text[i]) < 0x80) {
      const auto& t = ascii_[static_cast<unsigned char>(text[i])];
      if (t) out.push(*t, r);
      else out.push(text.substr(i, 1), r);
      return;
    }
    if (auto t = transform(text.substr(i, len))) out.push(*t, r);
    else out.push(text.substr(i, len), r);
  };
  // A grapheme cluster: short clusters are looked up whole first (the published format's rule),
  // then character by character.
  auto cluster = [&](std::size_t start, std::size_t end) {
    if (end - start < 6 && end - start > 1) {
      if (auto t = transform(text.substr(start, end - start))) {
        out.push(*t, in.original(start, end));
        return;
      }
    }
    for (std::size_t i = start; i < end;) {
      const std::size_t len = std::min(utf8_length(static_cast<unsigned char>(text[i])), end - i);
      one_char(i, len);
      i += len;
    }
  };

  auto ascii = [&](std::size_t i) { return i < n && static_cast<unsigned char>(text[i]) < 0x80; };
  for (std::size_t pos = 0; pos < n;) {
    // Between two ASCII characters there is always a cluster boundary, except inside CR LF.
    if (ascii(pos) && (pos + 1 == n || ascii(pos + 1))) {
      if (text[pos] == '\r' && pos + 1 < n && text[pos + 1] == '\n') {
        cluster(pos, pos + 2);
        pos += 2;
      } else {
        one_char(pos, 1);
        pos += 1;
      }
      continue;
    }
    // A stretch with other characters goes to ICU up to the next certain boundary.
    std::size_t end = pos + 1;
    while (end < n && !(ascii(end - 1) && ascii(end) && !(text[end - 1] == '\r' && text[end] == '\n'))) ++end;
    thread_graphemes().ends(text.substr(pos, end - pos), ends);
    std::size_t start = pos;
    for (std::size_t e : ends) {
      cluster(start, pos + e);
      start = pos + e;
    }
    pos = end;
  }
  return out;
}

// ---- replacement ----

namespace {
// Steps of ICU's match engine for one search, in the order of a second of work.
constexpr int32_t kRegexTimeLimit = 2000;
}  // namespace

Replace::~Replace() {
  if (regex_) uregex_close(static_cast<URegularExpression*>(regex_));
}

std::expected<std::unique_ptr<Replace>, std::string> Replace::literal(std::string pattern,
                                                                      std::string content) {
  std::unique_ptr<Replace> r(new Replace());
  r->literal_ = std::move(pattern);
  r->content_ = std::move(content);
  return r;
}

std::expected<std::unique_ptr<Replace>, std::string> Replace::regex(std::string pattern,
                                                                    std::string content) {
  std::unique_ptr<Replace> r(new Replace());
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  UText ut = UTEXT_INITIALIZER;
  utext_openUTF8(&ut, pattern.data(), static_cast<int64_t>(pattern.size()), &status);
  auto* re = U_SUCCESS(status) ? uregex_openUText(&ut, 0, &where, &status) : nullptr;
  utext_close(&ut);
  if (U_FAILURE(status) || !re) {
    return std::unexpected(
        fmt::format("the pattern {} is not a usable regular expression ({})", pattern, u_errorName(status)));
  }
  r->regex_ = re;
  r->content_ = std::move(content);
  return r;
}

Normalized Replace::apply(Normalized in) const {
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  const std::string_view text = in.text;
  if (!regex_) {
    if (literal_.empty()) return in;
    for (std::size_t at = text.find(literal_); at != std::string_view::npos;
         at = text.find(literal_, at + literal_.size())) {
      matches.emplace_back(at, at + literal_.size());
    }
  } else {
    UErrorCode status = U_ZERO_ERROR;
    URegularExpression* re = uregex_clone(static_cast<const URegularExpression*>(regex_), &status);
    // A pattern from the file must not hold an encoding up: a match that runs too long ends the
    // replacements there.
    if (U_SUCCESS(status)) uregex_setTimeLimit(re, kRegexTimeLimit, &status);
    UText ut = UTEXT_INITIALIZER;
    utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_SUCCESS(status)) uregex_setUText(re, &ut, &status);
    while (U_SUCCESS(status) && uregex_findNext(re, &status)) {
      const auto s = uregex_start64(re, 0, &status);
      const auto e = uregex_end64(re, 0, &status);
      if (U_FAILURE(status) || e <= s) continue;
      matches.emplace_back(static_cast<std::size_t>(s), static_cast<std::size_t>(e));
    }
    if (re) uregex_close(re);
    utext_close(&ut);
  }
  if (matches.empty()) return in;
  Normalized out;
  std::size_t at = 0;
  for (auto [s, e] : matches) {
    out.text.append(text.substr(at, s - at));
    out.align.insert(out.align.end(), in.align.begin() + static_cast<std::ptrdiff_t>(at),
                     in.align.begin() + static_cast<std::ptrdiff_t>(s));
    out.push(content_, in.original(s, e));
    at = e;
  }
  out.text.append(text.substr(at));
  out.align.insert(out.align.end(), in.align.begin() + static_cast<std::ptrdiff_t>(at), in.align.end());
  return out;
}

Normalized SequenceNormalizer::apply(Normalized in) const {
  for (const auto& part : parts_) in = part->apply(std::move(in));
  return in;
}

// ---- word boundaries ----

std::vector<Normalized> Metaspace::pre_tokenize(Normalized in) const {
  // Blanks are replaced first; the mark is put in front only of text that does not begin with
  // one already.
  Normalized spaced;
  spaced.text.reserve(in.text.size() + replacement.size());
  spaced.align.reserve(in.text.size() + replacement.size());
  const bool at_start = !in.align.empty() && in.align.front().first == 0;
  for (std::size_t i = 0; i < in.text.size(); ++i) {
    if (in.text[i] == ' ') {
      spaced.push(replacement, in.align[i]);
    } else {
      spaced.text.push_back(in.text[i]);
      spaced.align.push_back(in.align[i]);
    }
  }
  const bool mark = !spaced.text.empty() && !std::string_view(spaced.text).starts_with(replacement) &&
                    (prepend == PrependScheme::Always || (prepend == PrependScheme::First && at_start));
  if (mark) {
    const std::size_t first =
        std::min(utf8_length(static_cast<unsigned char>(spaced.text[0])), spaced.text.size());
    const detail::Range r = spaced.original(0, first);
    spaced.text.insert(0, replacement);
    spaced.align.insert(spaced.align.begin(), replacement.size(), r);
  }
  std::vector<Normalized> out;
  if (!split || replacement.empty()) {
    if (!spaced.text.empty()) out.push_back(std::move(spaced));
    return out;
  }
  std::size_t start = 0;
  const std::string_view text = spaced.text;
  for (std::size_t at = text.find(replacement); at != std::string_view::npos;
       at = text.find(replacement, at + 1)) {
    if (at > start) out.push_back(spaced.slice(start, at));
    start = at;
  }
  if (text.size() > start) out.push_back(spaced.slice(start, text.size()));
  return out;
}

std::string Metaspace::decode(const std::vector<std::string>& tokens) const {
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string piece;
    const std::string_view t = tokens[i];
    for (std::size_t at = 0; at < t.size();) {
      if (!replacement.empty() && t.substr(at).starts_with(replacement)) {
        piece.push_back(' ');
        at += replacement.size();
      } else {
        piece.push_back(t[at++]);
      }
    }
    if (i == 0 && prepend != PrependScheme::Never && !piece.empty() && piece[0] == ' ') piece.erase(0, 1);
    out += piece;
  }
  return out;
}

// ---- added tokens ----

void TokenMatcher::add(std::string_view content, std::uint32_t index) {
  std::uint32_t node = 0;
  for (char ch : content) {
    const auto c = static_cast<unsigned char>(ch);
    std::int64_t found = -1;
    for (auto [label, next] : nodes_[node].next) {
      if (label == c) found = next;
    }
    if (found < 0) {
      found = static_cast<std::int64_t>(nodes_.size());
      nodes_[node].next.emplace_back(c, static_cast<std::uint32_t>(found));
      nodes_.emplace_back();
    }
    node = static_cast<std::uint32_t>(found);
  }
  nodes_[node].index = index;
}

std::vector<std::tuple<std::size_t, std::size_t, std::uint32_t>> TokenMatcher::find(
    std::string_view text) const {
  std::vector<std::tuple<std::size_t, std::size_t, std::uint32_t>> out;
  if (empty()) return out;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t node = 0;
    std::int64_t best_index = -1;
    std::size_t best_end = i;
    for (std::size_t j = i; j < text.size(); ++j) {
      const auto c = static_cast<unsigned char>(text[j]);
      std::int64_t next = -1;
      for (auto [label, n] : nodes_[node].next) {
        if (label == c) next = n;
      }
      if (next < 0) break;
      node = static_cast<std::uint32_t>(next);
      if (nodes_[node].index >= 0) {
        best_index = nodes_[node].index;
        best_end = j + 1;
      }
    }
    if (best_index >= 0) {
      out.emplace_back(i, best_end, static_cast<std::uint32_t>(best_index));
      i = best_end;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace detail

// ---- the tokenizer ----

using detail::Normalized;

Tokenizer::Tokenizer(UnigramModel model, std::unique_ptr<detail::Pipeline> pipeline)
    : model_(std::move(model)), pipeline_(std::move(pipeline)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  for (const auto& a : pipeline_->added) {
    if (a.content == token) return a.id;
  }
  return model_.token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  for (const auto& a : pipeline_->added) {
    if (a.id == id) return a.content;
  }
  if (auto t = model_.id_to_token(id)) return std::string(*t);
  return std::nullopt;
}

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  if (!text::is_valid_utf8(text)) {
    auto bad = text::decode_utf8_strict(text);
    return std::unexpected(fmt::format("the text is not valid UTF-8 ({})", bad ? "" : bad.error().message()));
  }
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string("the text is too long to encode"));
  }
  const auto& p = *pipeline_;
  Encoding enc;
  auto push = [&](std::uint32_t id, std::string token, detail::Range r, bool special) {
    enc.ids.push_back(id);
    enc.tokens.push_back(std::move(token));
    enc.offsets.emplace_back(r.first, r.second);
    enc.special.push_back(special ? 1 : 0);
  };
  auto model_words = [&](Normalized piece) {
    std::vector<Normalized> words;
    if (p.pre_tokenizers) {
      words.push_back(std::move(piece));
      for (const auto& pre : *p.pre_tokenizers) {
        std::vector<Normalized> next;
        for (auto& w : words) {
          for (auto& part : pre.pre_tokenize(std::move(w))) next.push_back(std::move(part));
        }
        words = std::move(next);
      }
    } else if (!piece.text.empty()) {
      words.push_back(std::move(piece));
    }
    for (const auto& w : words) {
      for (auto& t : model_.tokenize(w.text))
        push(t.id, std::move(t.value), w.original(t.start, t.end), false);
    }
  };
  auto normal_part = [&](std::string_view raw, std::size_t offset) {
    Normalized n = Normalized::from_original(raw, static_cast<std::uint32_t>(offset));
    if (p.normalizer) n = p.normalizer->apply(std::move(n));
    std::size_t at = 0;
    for (auto [s, e, index] : p.normal_matcher.find(n.text)) {
      if (s > at) model_words(n.slice(at, s));
      const auto& a = p.added[index];
      push(a.id, a.content, n.original(s, e), a.special);
      at = e;
    }
    if (n.text.size() > at) model_words(n.slice(at, n.text.size()));
  };
  std::size_t at = 0;
  for (auto [s, e, index] : p.special_matcher.find(text)) {
    if (s > at) normal_part(text.substr(at, s - at), at);
    const auto& a = p.added[index];
    push(a.id, a.content, {static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e)}, true);
    at = e;
  }
  if (text.size() > at) normal_part(text.substr(at), at);

  if (!add_special_tokens || !p.single) return enc;
  Encoding framed;
  for (const auto& item : *p.single) {
    if (item.is_sequence) {
      framed.ids.insert(framed.ids.end(), enc.ids.begin(), enc.ids.end());
      framed.tokens.insert(framed.tokens.end(), enc.tokens.begin(), enc.tokens.end());
      framed.offsets.insert(framed.offsets.end(), enc.offsets.begin(), enc.offsets.end());
      framed.special.insert(framed.special.end(), enc.special.begin(), enc.special.end());
      continue;
    }
    const auto& sp = p.special_tokens.at(item.special);
    for (std::size_t k = 0; k < sp.ids.size(); ++k) {
      framed.ids.push_back(sp.ids[k]);
      framed.tokens.push_back(k < sp.tokens.size() ? sp.tokens[k] : std::string());
      framed.offsets.emplace_back(0, 0);
      framed.special.push_back(1);
    }
  }
  return framed;
}

std::string Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  std::vector<std::string> tokens;
  for (auto id : ids) {
    bool special = false;
    for (const auto& a : pipeline_->added) {
      if (a.id == id && a.special) special = true;
    }
    if (special && skip_special_tokens) continue;
    if (auto t = id_to_token(id)) tokens.push_back(std::move(*t));
  }
  if (pipeline_->decoder) return pipeline_->decoder->decode(tokens);
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += ' ';
    out += tokens[i];
  }
  return out;
}

}  // namespace quilo::embed
