#include "tarvel/parser.hpp"
#include "tarvel/text/text_string.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace tarvel {
namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::string_view view_of(ByteView b, std::size_t from, std::size_t to) {
  return std::string_view(reinterpret_cast<const char*>(b.data()) + from, to - from);
}

bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }

int hex_value(std::uint8_t b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

// Text of a token for a message; invalid UTF-8 becomes U+FFFD.
std::string lossy_text(std::string_view s) {
  return utf8_lossy(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

double parse_real_token(std::string_view token) {
  std::string t(token);
  std::size_t k = 0;
  while (k < t.size() && t[k] == '+') ++k;
  t.erase(0, k);
  if (t.size() > 1) {
    std::string r;
    for (std::size_t i = 0; i < t.size();) {
      if (i + 1 < t.size() && t[i] == '-' && t[i + 1] == '-') {
        r.push_back('-');
        i += 2;
      } else {
        r.push_back(t[i++]);
      }
    }
    t = std::move(r);
  }
  // Longest prefix: sign? digits* (. digits*)? ([eE] sign? digits+)?
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  std::size_t body = i;
  bool digit = false;
  while (i < t.size() && is_digit(static_cast<std::uint8_t>(t[i]))) ++i, digit = true;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(static_cast<std::uint8_t>(t[i]))) ++i, digit = true;
  }
  if (!digit) return 0.0;
  std::size_t mantissa_end = i;
  bool exp_negative = false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) exp_negative = t[j++] == '-';
    std::size_t d = j;
    while (j < t.size() && is_digit(static_cast<std::uint8_t>(t[j]))) ++j;
    if (j > d) i = j;
  }
  if (i == mantissa_end) exp_negative = false;
  std::string_view num(t.data() + body, i - body);
  double v = 0.0;
  auto res = std::from_chars(num.data(), num.data() + num.size(), v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    v = exp_negative ? 0.0 : std::numeric_limits<double>::infinity();
    // A mantissa of zeros stays zero whatever the exponent.
    bool nonzero = false;
    for (char c : std::string_view(t.data() + body, mantissa_end - body))
      if (c >= '1' && c <= '9') nonzero = true;
    if (!nonzero) v = 0.0;
  } else if (res.ec != std::errc()) {
    v = 0.0;
  }
  return negative ? -v : v;
}

[[nodiscard]] std::optional<double> parse_float_fallback(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  double v = 0;
  if (lower == "inf" || lower == "infinity") {
    v = std::numeric_limits<double>::infinity();
  } else if (lower == "nan") {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    std::size_t i = 0;
    while (i < s.size() && is_digit(static_cast<std::uint8_t>(s[i]))) ++i;
    if (i == 0) return std::nullopt;
    bool exp_negative = false;
    if (i < s.size()) {
      if (s[i] != 'e' && s[i] != 'E') return std::nullopt;
      std::size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) exp_negative = s[j++] == '-';
      std::size_t d = j;
      while (j < s.size() && is_digit(static_cast<std::uint8_t>(s[j]))) ++j;
      if (j == d || j != s.size()) return std::nullopt;
    }
    auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
      bool nonzero = false;
      for (std::size_t k = 0; k < i; ++k)
        if (s[k] >= '1' && s[k] <= '9') nonzero = true;
      v = (exp_negative || !nonzero) ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
      return std::nullopt;
    }
  }
  return negative ? -v : v;
}

[[nodiscard]] PdfResult<Object> parse_number(Parser& p) {
  const std::size_t start = p.position;
  std::string_view token = read_token(p);
  if (!is_valid_utf8(token)) return std::unexpected(PdfError::syntax("bad number", p.position));
  if (token.find('.') != std::string_view::npos) return Object::real(parse_real_token(token));
  std::string_view rest = token;
  while (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.size() >= 2 && rest[0] == '-' && rest[1] == '-') rest.remove_prefix(1);
  std::int64_t value = 0;
  auto res = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (res.ec != std::errc() || res.ptr != rest.data() + rest.size() || rest.empty()) {
    if (auto real = parse_float_fallback(rest)) return Object::real(*real);
    return std::unexpected(PdfError::syntax(fmt::format("bad number {}", lossy_text(token)), start));
  }
  if (value >= 0 && value <= 0xFFFFFFFFll) {
    const std::size_t after = p.position;
    skip_whitespace(p);
    if (!p.at_end() && is_digit(p.buffer[p.position])) {
      std::string_view gen = read_token(p);
      bool all_digits = std::all_of(gen.begin(), gen.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (all_digits && expect_keyword(p, "R")) {
        std::uint32_t g32 = 0;
        auto r = std::from_chars(gen.data(), gen.data() + gen.size(), g32);
        std::uint16_t generation = 0;
        if (r.ec == std::errc())
          generation = static_cast<std::uint16_t>(std::min<std::uint32_t>(g32, 0xFFFF));
        return Object::reference(static_cast<std::uint32_t>(value), generation);
      }
    }
    p.position = after;
  }
  return Object::integer(value);
}

std::string read_name(Parser& p) {
  std::string out;
  const auto& b = p.buffer;
  while (p.position < b.size() && is_pdf_regular(b[p.position])) {
    std::uint8_t c = b[p.position];
    if (c == '#' && p.position + 2 < b.size()) {
      int hi = hex_value(b[p.position + 1]);
      int lo = hex_value(b[p.position + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        p.position += 3;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
    ++p.position;
  }
  return out;
}

[[nodiscard]] PdfResult<Object> parse_literal_string(Parser& p) {
  const auto& b = p.buffer;
  std::string out;
  int nesting = 1;
  while (p.position < b.size()) {
    std::uint8_t c = b[p.position++];
    switch (c) {
      case '(':
        ++nesting;
        out.push_back('(');
        break;
      case ')':
        if (--nesting == 0) return Object::string(std::move(out), StringFormat::Literal);
        out.push_back(')');
        break;
      case '\r':
        if (p.position < b.size() && b[p.position] == '\n') ++p.position;
        out.push_back('\n');
        break;
      case '\\': {
        if (p.position >= b.size()) return std::unexpected(PdfError::syntax("unterminated string", b.size()));
        std::uint8_t e = b[p.position++];
        switch (e) {
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case '\r':
            if (p.position < b.size() && b[p.position] == '\n') ++p.position;
            break;
          case '\n': break;
          default:
            if (e >= '0' && e <= '7') {
              unsigned v = e - '0';
              for (int k = 0; k < 2 && p.position < b.size() && b[p.position] >= '0' && b[p.position] <= '7';
                   ++k)
                v = v * 8 + (b[p.position++] - '0');
              out.push_back(static_cast<char>(v & 0xFF));
            } else {
              out.push_back(static_cast<char>(e));
            }
        }
        break;
      }
      default: out.push_back(static_cast<char>(c));
    }
  }
  return std::unexpected(PdfError::syntax("unterminated string", b.size()));
}

[[nodiscard]] PdfResult<Object> parse_hex_string(Parser& p) {
  const auto& b = p.buffer;
  std::string out;
  int pending = -1;
  while (p.position < b.size()) {
    std::uint8_t c = b[p.position++];
    if (is_pdf_whitespace(c)) continue;
    if (c == '>') {
      if (pending >= 0) out.push_back(static_cast<char>(pending << 4));
      return Object::string(std::move(out), StringFormat::Hexadecimal);
    }
    int v = hex_value(c);
    if (v < 0) return std::unexpected(PdfError::syntax("invalid hex digit", p.position));
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<char>((pending << 4) | v));
      pending = -1;
    }
  }
  return std::unexpected(PdfError::syntax("unterminated hex string", b.size()));
}

[[nodiscard]] PdfResult<Object> parse_array(Parser& p, unsigned depth) {
  Array items;
  for (;;) {
    skip_whitespace(p);
    if (p.at_end()) return std::unexpected(PdfError::syntax("unterminated array", p.buffer.size()));
    if (p.buffer[p.position] == ']') {
      ++p.position;
      return Object::array(std::move(items));
    }
    const std::size_t before = p.position;
    auto value = parse_object(p, depth + 1);
    if (value) {
      items.push_back(std::move(*value));
      continue;
    }
    if (p.value_count > kMaxValuesPerObject || p.position > before)
      return std::unexpected(std::move(value.error()));
    p.position = before + 1;
  }
}

[[nodiscard]] PdfResult<Object> parse_dictionary(Parser& p, unsigned depth) {
  Dictionary dict;
  const auto& b = p.buffer;
  for (;;) {
    skip_whitespace(p);
    if (p.at_end()) return std::unexpected(PdfError::syntax("unterminated dictionary", b.size()));
    if (b[p.position] == '>' && p.position + 1 < b.size() && b[p.position + 1] == '>') {
      p.position += 2;
      return Object::dictionary(std::move(dict));
    }
    if (b[p.position] == '/') {
      ++p.position;
      std::string key = read_name(p);
      skip_whitespace(p);
      if (p.position + 1 < b.size() && b[p.position] == '>' && b[p.position + 1] == '>') {
        dict.set(std::move(key), Object::null());
        continue;
      }
      auto value = parse_object(p, depth + 1);
      if (!value) return std::unexpected(std::move(value.error()));
      dict.set(std::move(key), std::move(*value));
      continue;
    }
    const std::size_t before = p.position;
    (void)parse_object(p, depth + 1);
    if (p.value_count > kMaxValuesPerObject)
      return std::unexpected(PdfError::syntax("object too large", p.position));
    if (p.position == before) ++p.position;
  }
}

bool followed_by_separator(ByteView b, std::size_t pos) {
  return pos >= b.size() || is_pdf_whitespace(b[pos]) || is_pdf_delimiter(b[pos]);
}

bool is_digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool check_stream_end(ByteView buffer, std::size_t at) {
  Parser p(buffer, at);
  if (expect_keyword(p, "endstream")) return true;
  bool found = expect_keyword(p, "endstrea");
  found = expect_keyword(p, "endobj") || found;
  skip_whitespace(p);
  if (p.at_end()) return true;
  if (!found) return false;
  Parser q = p;
  if (expect_keyword(q, "xref")) return true;
  q = p;
  if (expect_keyword(q, "trailer")) return true;
  q = p;
  if (expect_keyword(q, "startxref")) return true;
  q = p;
  if (!is_digits(read_token(q))) return false;
  skip_whitespace(q);
  if (!is_digits(read_token(q))) return false;
  return expect_keyword(q, "obj");
}

}  // namespace

bool is_pdf_whitespace(std::uint8_t b) noexcept {
  return b == 0 || b == 9 || b == 10 || b == 12 || b == 13 || b == 32;
}

bool is_pdf_delimiter(std::uint8_t b) noexcept {
  switch (b) {
    case '%':
    case '(':
    case ')':
    case '/':
    case '<':
    case '>':
    case '[':
    case ']':
    case '{':
    case '}': return true;
    default: return false;
  }
}

void skip_whitespace(Parser& p) noexcept {
  const auto& b = p.buffer;
  while (p.position < b.size()) {
    std::uint8_t c = b[p.position];
    if (is_pdf_whitespace(c)) {
      ++p.position;
    } else if (c == '%') {
      while (p.position < b.size() && b[p.position] != '\r' && b[p.position] != '\n') ++p.position;
    } else {
      break;
    }
  }
}

std::string_view read_token(Parser& p) noexcept {
  const std::size_t start = std::min(p.position, p.buffer.size());
  std::size_t i = start;
  while (i < p.buffer.size() && is_pdf_regular(p.buffer[i])) ++i;
  p.position = i;
  return view_of(p.buffer, start, i);
}

bool expect_keyword(Parser& p, std::string_view keyword) noexcept {
  skip_whitespace(p);
  const auto& b = p.buffer;
  if (p.position > b.size() || b.size() - p.position < keyword.size()) return false;
  if (std::memcmp(b.data() + p.position, keyword.data(), keyword.size()) != 0) return false;
  if (!followed_by_separator(b, p.position + keyword.size())) return false;
  p.position += keyword.size();
  return true;
}

PdfResult<Object> parse_object(Parser& p, unsigned depth) {
  if (depth > kMaxNesting) return std::unexpected(PdfError::syntax("nesting too deep", p.position));
  if (p.value_count != kSaturated) ++p.value_count;
  if (p.value_count > kMaxValuesPerObject)
    return std::unexpected(PdfError::syntax("object too large", p.position));
  skip_whitespace(p);
  const auto& b = p.buffer;
  if (p.at_end()) return std::unexpected(PdfError::syntax("unexpected end of data", b.size()));
  const std::uint8_t c = b[p.position];
  switch (c) {
    case '(': ++p.position; return parse_literal_string(p);
    case '<':
      if (p.position + 1 < b.size() && b[p.position + 1] == '<') {
        p.position += 2;
        return parse_dictionary(p, depth);
      }
      ++p.position;
      return parse_hex_string(p);
    case '/': ++p.position; return Object::name(read_name(p));
    case '[': ++p.position; return parse_array(p, depth);
    default: break;
  }
  if (c == '+' || c == '-' || c == '.' || is_digit(c)) return parse_number(p);
  const std::size_t start = p.position;
  std::string_view token = read_token(p);
  if (token.empty()) {
    ++p.position;
    return std::unexpected(PdfError::syntax(fmt::format("unexpected byte 0x{:02x}", c), start));
  }
  if (token == "true") return Object::boolean(true);
  if (token == "false") return Object::boolean(false);
  if (token == "null") return Object::null();
  return std::unexpected(PdfError::syntax(fmt::format("unexpected keyword {}", lossy_text(token)), start));
}

std::optional<std::uint64_t> parse_unsigned_token(std::string_view token) noexcept {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : token) {
    if (ch < '0' || ch > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(ch - '0');
    if (v > (kSaturated - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

const std::vector<std::size_t>& EndstreamIndex::offsets(ByteView file) const {
  std::call_once(once_, [&] {
    if (file.size() < 9) return;
    const char* base = reinterpret_cast<const char*>(file.data());
    std::size_t from = 0;
    while (from + 9 <= file.size()) {
      const void* hit = memmem(base + from, file.size() - from, "endstream", 9);
      if (!hit) break;
      std::size_t pos = static_cast<const char*>(hit) - base;
      if (is_endstream_at(file, pos)) offsets_.push_back(pos);
      from = pos + 1;
    }
  });
  return offsets_;
}

bool is_endstream_at(ByteView b, std::size_t pos) noexcept {
  if (pos > b.size() || b.size() - pos < 9) return false;
  if (std::memcmp(b.data() + pos, "endstream", 9) != 0) return false;
  return followed_by_separator(b, pos + 9);
}

std::optional<std::size_t> find_bytes(ByteView b, std::string_view needle, std::size_t from,
                                      std::size_t limit) noexcept {
  const std::size_t end = std::min(b.size(), limit);
  if (from > end || end - from < needle.size()) return std::nullopt;
  if (needle.empty()) return from;
  const char* base = reinterpret_cast<const char*>(b.data());
  const void* hit = memmem(base + from, end - from, needle.data(), needle.size());
  if (!hit) return std::nullopt;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - base);
}

std::size_t next_object_boundary(ByteView b, std::size_t from, std::size_t to) noexcept {
  to = std::min(to, b.size());
  auto starts_token = [&](std::size_t i) {
    return i == 0 || is_pdf_whitespace(b[i - 1]) || is_pdf_delimiter(b[i - 1]);
  };
  // Searched in windows that double in size, so that the bytes searched stay in proportion
  // to how far the boundary lies, however far the end is.
  std::size_t window = 4096;
  std::size_t at = from;
  while (at < to) {
    const std::size_t limit = to - at > window ? at + window : to;
    while (auto hit = find_bytes(b, "obj", at, limit)) {
      const std::size_t m = *hit;
      at = m + 1;
      if (!followed_by_separator(b, m + 3)) continue;
      if (m >= from + 3 && std::memcmp(b.data() + m - 3, "end", 3) == 0) {
        if (starts_token(m - 3)) return m - 3;
        continue;
      }
      // Backwards over white space, digits, white space, digits: the header's object number.
      std::size_t i = m;
      bool header = true;
      for (int part = 0; part < 4 && header; ++part) {
        const std::size_t before = i;
        if (part % 2 == 0)
          while (i > from && is_pdf_whitespace(b[i - 1])) --i;
        else
          while (i > from && is_digit(b[i - 1])) --i;
        header = i < before;
      }
      if (header && starts_token(i)) return i;
    }
    if (limit == to) break;
    at = std::max(at, limit - 2);  // a keyword may straddle the windows
    if (window < (std::size_t{1} << 30)) window *= 2;
  }
  return to;
}

std::uint64_t OverrunGuard::budget_for(std::size_t file_size) noexcept {
  const std::uint64_t n = file_size;
  constexpr std::uint64_t kSlack = 1u << 20;
  return n > (kSaturated - kSlack) / 2 ? kSaturated : 2 * n + kSlack;
}

bool OverrunGuard::spent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_ && remaining_ == 0;
}

std::shared_ptr<const OverrunGuard::Outcome> OverrunGuard::parse_value(ByteView buffer, std::size_t body) {
  return parse(buffer, body, std::nullopt, false);
}

std::shared_ptr<const OverrunGuard::Outcome> OverrunGuard::parse_value_before(ByteView buffer,
                                                                              std::size_t start,
                                                                              std::size_t cut, bool keep) {
  return parse(buffer, start, std::min(cut, buffer.size()), keep);
}

std::shared_ptr<const OverrunGuard::Outcome> OverrunGuard::parse(ByteView buffer, std::size_t body,
                                                                 std::optional<std::size_t> cut, bool keep) {
  bool capped = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      started_ = true;
      remaining_ = budget_for(buffer.size());
    }
    if (auto it = overran_.find(body); it != overran_.end()) return it->second;
    capped = remaining_ == 0;
  }
  // Where the next value begins: the caller's cut, or else the next object header or endobj.
  auto boundary = [&](std::size_t to) {
    return cut ? std::min(*cut, to) : next_object_boundary(buffer, body, to);
  };
  auto outcome = std::make_shared<Outcome>();
  if (capped) {
    // Past the budget a value may not reach into the next one: its beginning counts as the
    // end of the data.
    const std::size_t end = std::max(body, boundary(buffer.size()));
    Parser p(buffer.first(end), body);
    outcome->value = parse_object(p, 0);
    outcome->stop = std::min(p.position, end);
    if (keep) {
      std::lock_guard<std::mutex> lock(mutex_);
      overran_.emplace(body, outcome);
    }
    return outcome;
  }
  Parser p(buffer, body);
  outcome->value = parse_object(p, 0);
  outcome->stop = std::min(p.position, buffer.size());
  const std::size_t reached = boundary(outcome->stop);
  if (reached < outcome->stop || keep) {
    // Remembered, so that loading the same value again neither parses nor counts it again.
    std::lock_guard<std::mutex> lock(mutex_);
    if (reached < outcome->stop) remaining_ -= std::min<std::uint64_t>(remaining_, outcome->stop - reached);
    overran_.emplace(body, outcome);
  }
  return outcome;
}

PdfResult<IndirectObject> parse_indirect_object(ByteView buffer, const SharedBytes& shared,
                                                std::uint64_t offset, LengthResolver length,
                                                const EndstreamIndex* endstreams, OverrunGuard* guard) {
  Parser p(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(offset, buffer.size())));
  skip_whitespace(p);
  auto number = parse_unsigned_token(read_token(p));
  skip_whitespace(p);
  auto generation = parse_unsigned_token(read_token(p));
  if (!number || !generation) return std::unexpected(PdfError::syntax("expected object header", offset));
  if (!expect_keyword(p, "obj")) return std::unexpected(PdfError::syntax("expected 'obj'", p.position));
  IndirectObject result;
  result.number = static_cast<std::uint32_t>(std::min<std::uint64_t>(*number, 0xFFFFFFFFu));
  result.generation = static_cast<std::uint16_t>(std::min<std::uint64_t>(*generation, 0xFFFF));
  const std::size_t body = p.position;
  PdfResult<Object> value = Object::null();
  if (guard) {
    auto outcome = guard->parse_value(buffer, body);
    value = outcome->value;
    p.position = outcome->stop;
  } else {
    p.value_count = 0;
    value = parse_object(p, 0);
  }
  if (!value) {
    Parser at_body(buffer, body);
    Parser at_stop(buffer, std::min(p.position, buffer.size()));
    if (expect_keyword(at_body, "endobj") || expect_keyword(at_stop, "endobj")) {
      result.object = Object::null();
      return result;
    }
    return std::unexpected(std::move(value.error()));
  }
  Dictionary* dict = value->as_dictionary_mut();
  if (!dict || !expect_keyword(p, "stream")) {
    result.object = std::move(*value);
    return result;
  }
  // Data start: one end of line after the keyword (spaces/tabs before it tolerated).
  std::size_t s = p.position;
  {
    std::size_t k = s;
    while (k < buffer.size() && (buffer[k] == ' ' || buffer[k] == '\t')) ++k;
    if (k < buffer.size() && (buffer[k] == '\r' || buffer[k] == '\n')) {
      if (buffer[k] == '\r' && k + 1 < buffer.size() && buffer[k + 1] == '\n') s = k + 2;
      else s = k + 1;
    }
  }
  std::optional<std::int64_t> declared;
  if (const Object* len = dict->get("Length")) {
    if (auto i = len->as_integer()) declared = *i;
    else if (auto r = len->as_reference()) declared = length(r->number, r->generation);
  }
  std::optional<std::size_t> data_end;
  std::optional<std::size_t> fallback;
  if (declared && *declared >= 0 && static_cast<std::uint64_t>(*declared) <= buffer.size() - s) {
    std::size_t e = s + static_cast<std::size_t>(*declared);
    if (check_stream_end(buffer, e)) data_end = e;
    else fallback = e;
  }
  if (!data_end) {
    std::optional<std::size_t> found;
    if (endstreams) {
      const auto& offs = endstreams->offsets(buffer);
      auto it = std::lower_bound(offs.begin(), offs.end(), s);
      if (it != offs.end()) found = *it;
    } else {
      const char* base = reinterpret_cast<const char*>(buffer.data());
      std::size_t from = s;
      while (from + 9 <= buffer.size()) {
        const void* hit = memmem(base + from, buffer.size() - from, "endstream", 9);
        if (!hit) break;
        std::size_t pos = static_cast<const char*>(hit) - base;
        if (is_endstream_at(buffer, pos)) {
          found = pos;
          break;
        }
        from = pos + 1;
      }
    }
    if (found) {
      std::size_t e = *found;
      if (e > s && buffer[e - 1] == '\n') --e;
      if (e > s && buffer[e - 1] == '\r') --e;
      data_end = e;
    } else if (fallback) {
      data_end = fallback;
    } else {
      return std::unexpected(PdfError::syntax("stream without endstream", s));
    }
  }
  const std::size_t e = *data_end;
  if (e > buffer.size()) return std::unexpected(PdfError::syntax("stream data past the end of the file", s));
  Dictionary stream_dict = std::move(*dict);
  stream_dict.set("Length", Object::integer(static_cast<std::int64_t>(e - s)));
  if (shared) {
    if (e > shared->size())
      return std::unexpected(PdfError::syntax("stream data past the end of the file", s));
    result.object = Object::stream(Stream(std::move(stream_dict), shared, s, e));
  } else {
    auto copy = std::make_shared<const Bytes>(buffer.begin() + static_cast<std::ptrdiff_t>(s),
                                              buffer.begin() + static_cast<std::ptrdiff_t>(e));
    result.object = Object::stream(Stream(std::move(stream_dict), std::move(copy), 0, e - s));
  }
  return result;
}

std::optional<ProbedHeader> probe_object_header(ByteView file, std::uint32_t expected, std::uint64_t offset) {
  if (offset >= file.size()) return std::nullopt;
  const std::size_t start = static_cast<std::size_t>(offset);
  const std::size_t end =
      std::min<std::size_t>(file.size(), start + std::min<std::size_t>(128, file.size() - start));
  Parser p(file.subspan(start, end - start));
  skip_whitespace(p);
  auto n = parse_unsigned_token(read_token(p));
  skip_whitespace(p);
  auto g = parse_unsigned_token(read_token(p));
  if (!n || !g || *n > 0xFFFFFFFFu || *g > 0xFFFF || *n != expected) return std::nullopt;
  if (!expect_keyword(p, "obj")) return std::nullopt;
  return ProbedHeader{static_cast<std::uint32_t>(*n), static_cast<std::uint16_t>(*g)};
}

}  // namespace tarvel
