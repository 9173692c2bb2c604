// The URL parser works on code points: the UTF-8 input is decoded once (ill-formed
// sequences become U+FFFD, as a browser's decoder does) and every state of the state
// machine reads one code point at a time. Each code point is visited a bounded number of
// times (the scheme and authority states rewind at most once each), and path segments
// are a vector whose last element is popped, so the work is linear in the input.

#include "quilo/base/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <memory>

#include "quilo/base/encoding.hpp"
#include "quilo/base/text.hpp"

namespace quilo::base {
namespace {

constexpr char32_t kEof = 0xFFFFFFFF;
constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char32_t c) { return is_alpha(c) || is_digit(c); }
char32_t to_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
unsigned hex_value(char32_t c) {
  if (is_digit(c)) return c - '0';
  return (to_lower(c) - 'a') + 10;
}

// The percent-encode sets, each containing the one before it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

bool in_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
    case EncodeSet::Component:
      return in_set(c, EncodeSet::Userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case EncodeSet::Form:
      return in_set(c, EncodeSet::Component) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  return true;
}

void percent_encode_byte(std::string& out, unsigned char b) {
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

// UTF-8 percent-encodes one code point when it is in the set.
void encode_cp(std::string& out, char32_t c, EncodeSet set) {
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (char b : bytes) percent_encode_byte(out, static_cast<unsigned char>(b));
}

// The Encoding Standard's UTF-8 decoder: each maximal ill-formed subpart becomes one U+FFFD.
std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int need = 0;
    char32_t cp = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k) {
      unsigned char t = j < n ? static_cast<unsigned char>(bytes[j]) : 0;
      if (j >= n || t < lower || t > upper) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (t & 0x3F);
      lower = 0x80;
      upper = 0xBF;
      ++j;
    }
    out.push_back(ok ? cp : 0xFFFD);
    i = j;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

}  // namespace

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_hex(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

namespace {

bool is_forbidden_host_cp(char32_t c) {
  static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return c < 0x80 && kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_forbidden_domain_cp(char32_t c) {
  return is_forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ----

// The IPv4 number parser. Values are capped just above 2^32: anything larger fails later
// anyway, and the cap keeps a long run of digits from overflowing.
[[nodiscard]] std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  if (in.empty()) return 0;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (char ch : in) {
    unsigned char c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    else if (radix == 10 && is_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = std::min(kCap, value * radix + digit);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  // Only the last one or two labels matter.
  if (domain.ends_with('.')) domain.remove_suffix(1);
  std::size_t dot = domain.rfind('.');
  std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (domain.empty()) return false;
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

[[nodiscard]] std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view in) {
  std::vector<std::string_view> parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlError::InvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(UrlError::InvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(UrlError::InvalidIpv4);
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
    return std::unexpected(UrlError::InvalidIpv4);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// ---- IPv6 ----

[[nodiscard]] std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::u32string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char32_t { return i < in.size() ? in[i] : kEof; };
  const auto fail = std::unexpected(UrlError::InvalidIpv6);
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      if (compress != -1) return fail;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      p -= length;
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return fail;
        }
        if (!is_digit(at(p))) return fail;
        while (is_digit(at(p))) {
          int number = static_cast<int>(at(p) - '0');
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return fail;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return fail;
    } else if (at(p) != kEof) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    int len = 0;
    unsigned v = address[i];
    do {
      buf[len++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    while (len > 0) out.push_back(buf[--len]);
    if (i != 7) out.push_back(':');
  }
  return out;
}

// ---- Domains ----

struct IdnaDeleter {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaDeleter> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    return std::unique_ptr<UIDNA, IdnaDeleter>(U_SUCCESS(status) ? p : nullptr);
  }();
  return instance.get();
}

// Errors that the URL Standard's settings switch off: hyphen placement (CheckHyphens
// false) and label and name lengths (VerifyDnsLength false).
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool ascii_starts_with_xn(std::string_view label) {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
         label[2] == '-' && label[3] == '-';
}

[[nodiscard]] std::expected<std::string, UrlError> uts46_to_ascii(const std::string& domain) {
  bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    bool punycoded = false;
    for (std::string_view label : split_dots(domain)) punycoded = punycoded || ascii_starts_with_xn(label);
    if (!punycoded) {
      std::string out = domain;
      for (char& c : out) c = static_cast<char>(to_lower(static_cast<unsigned char>(c)));
      return out;
    }
  }
  const UIDNA* idna = uts46();
  if (!idna) return std::unexpected(UrlError::InvalidHost);
  if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::unexpected(UrlError::InvalidHost);
  std::string out(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                            out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0)
      return std::unexpected(UrlError::InvalidHost);
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::unexpected(UrlError::InvalidHost);
}

// The host parser over code points.
[[nodiscard]] std::expected<UrlHost, UrlError> parse_host_cps(std::u32string_view in, bool is_opaque) {
  UrlHost host;
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return std::unexpected(UrlError::InvalidIpv6);
    auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return std::unexpected(address.error());
    host.kind = UrlHost::Kind::Ipv6;
    host.ipv6 = *address;
    return host;
  }
  if (is_opaque) {
    if (in.empty()) return host;  // the empty host
    for (char32_t c : in)
      if (is_forbidden_host_cp(c)) return std::unexpected(UrlError::InvalidHost);
    host.kind = UrlHost::Kind::Opaque;
    for (char32_t c : in) encode_cp(host.text, c, EncodeSet::C0Control);
    return host;
  }
  if (in.empty()) return std::unexpected(UrlError::HostMissing);
  std::string domain = encode_utf8(decode_utf8(percent_decode(encode_utf8(in))));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(v4.error());
    host.kind = UrlHost::Kind::Ipv4;
    host.ipv4 = *v4;
    return host;
  }
  host.kind = UrlHost::Kind::Domain;
  host.text = std::move(*ascii);
  return host;
}

bool is_windows_drive_letter(std::u32string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool is_windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2), false)) return false;
  if (s.size() == 2) return true;
  char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i])) return false;
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

bool is_c0_or_space(char32_t c) { return c <= 0x20; }
bool is_tab_or_newline(char32_t c) { return c == 0x09 || c == 0x0A || c == 0x0D; }

std::u32string without_tabs_and_newlines(std::u32string text) {
  std::erase_if(text, is_tab_or_newline);
  return text;
}

}  // namespace

std::string_view url_error_text(UrlError error) {
  switch (error) {
    case UrlError::TooLong: return "the address is too long";
    case UrlError::MissingScheme: return "the address has no scheme and no base address to resolve against";
    case UrlError::HostMissing: return "the address has no host";
    case UrlError::InvalidHost: return "the host is not a valid domain name";
    case UrlError::InvalidIpv4: return "the host is not a valid IPv4 address";
    case UrlError::InvalidIpv6: return "the host is not a valid IPv6 address";
    case UrlError::InvalidPort: return "the port is not a number from 0 to 65535";
  }
  return "the address is not valid";
}

std::string UrlHost::serialize() const {
  switch (kind) {
    case Kind::Ipv4:
      return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
             std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
    case Kind::Ipv6: return "[" + serialize_ipv6(ipv6) + "]";
    case Kind::Domain:
    case Kind::Opaque: return text;
    case Kind::Empty: return "";
  }
  return "";
}

std::expected<UrlHost, UrlError> parse_host(std::string_view input, bool is_opaque) {
  if (input.size() > kMaxUrlInput) return std::unexpected(UrlError::TooLong);
  return parse_host_cps(decode_utf8(input), is_opaque);
}

std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  auto result = uts46_to_ascii(std::string(domain));
  if (!result) return result;
  if (result->empty()) return std::unexpected(UrlError::InvalidHost);
  for (char c : *result)
    if (is_forbidden_domain_cp(static_cast<unsigned char>(c))) return std::unexpected(UrlError::InvalidHost);
  return result;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// ---- The basic URL parser ----

class UrlParser {
 public:
  UrlParser(std::u32string input, const Url* base) : in_(std::move(input)), base_(base) {}

  std::expected<Url, UrlError> run();

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  char32_t at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < in_.size() ? in_[static_cast<std::size_t>(i)] : kEof;
  }
  // The code points after the current one.
  std::u32string_view remaining() const {
    std::size_t from = static_cast<std::size_t>(p_ + 1);
    return from < in_.size() ? std::u32string_view(in_).substr(from) : std::u32string_view();
  }
  std::u32string_view from_pointer() const {
    std::size_t from = static_cast<std::size_t>(p_);
    return from < in_.size() ? std::u32string_view(in_).substr(from) : std::u32string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  std::vector<std::string>& path() { return std::get<1>(url_.path_); }
  void shorten_path() {
    auto& segments = path();
    if (url_.scheme_ == "file" && segments.size() == 1 && is_windows_drive_letter(segments[0], true)) return;
    if (!segments.empty()) segments.pop_back();
  }

  std::u32string in_;
  const Url* base_;
  Url url_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::SchemeStart;
  std::u32string buffer_;    // scheme, authority, host, port and file host text
  std::string path_buffer_;  // the percent-encoded path segment being read
  bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;
};

std::expected<Url, UrlError> UrlParser::run() {
  for (;;) {
    const char32_t c = at(p_);
    switch (state_) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer_.push_back(to_lower(c));
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          --p_;
        }
        break;

      case State::Scheme:
        if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(to_lower(c));
        } else if (c == ':') {
          url_.scheme_ = encode_utf8(buffer_);
          buffer_.clear();
          if (url_.scheme_ == "file") {
            state_ = State::File;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (at(p_ + 1) == '/') {
            state_ = State::PathOrAuthority;
            ++p_;
          } else {
            url_.path_ = std::string();
            state_ = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          state_ = State::NoScheme;
          p_ = -1;  // start over from the first code point
        }
        break;

      case State::NoScheme:
        if (!base_ || (base_->has_opaque_path() && c != '#')) return std::unexpected(UrlError::MissingScheme);
        if (base_->has_opaque_path() && c == '#') {
          url_.scheme_ = base_->scheme_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state_ = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state_ = State::Relative;
          --p_;
        } else {
          state_ = State::File;
          --p_;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p_ + 1) == '/') {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state_ = State::Relative;
          --p_;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --p_;
        }
        break;

      case State::Relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state_ = State::RelativeSlash;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.port_ = base_->port_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state_ = State::Path;
            --p_;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.port_ = base_->port_;
          state_ = State::Path;
          --p_;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p_ + 1) == '/') ++p_;
        else --p_;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --p_;
        }
        break;

      case State::Authority:
        if (c == '@') {
          std::string& first = password_token_seen_ ? url_.password_ : url_.username_;
          if (at_sign_seen_) first += "%40";
          at_sign_seen_ = true;
          for (char32_t cp : buffer_) {
            if (cp == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            encode_cp(password_token_seen_ ? url_.password_ : url_.username_, cp, EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return std::unexpected(UrlError::HostMissing);
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_.push_back(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return std::unexpected(UrlError::HostMissing);
          auto host = parse_host_cps(buffer_, !special());
          if (!host) return std::unexpected(host.error());
          url_.host_ = std::move(*host);
          buffer_.clear();
          state_ = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p_;
          if (special() && buffer_.empty()) return std::unexpected(UrlError::HostMissing);
          auto host = parse_host_cps(buffer_, !special());
          if (!host) return std::unexpected(host.error());
          url_.host_ = std::move(*host);
          buffer_.clear();
          state_ = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer_.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer_) {
              port = port * 10 + (d - '0');
              if (port > 65535) return std::unexpected(UrlError::InvalidPort);
            }
            if (default_port(url_.scheme_) == port) url_.port_.reset();
            else url_.port_ = static_cast<std::uint16_t>(port);
            buffer_.clear();
          }
          state_ = State::PathStart;
          --p_;
        } else {
          return std::unexpected(UrlError::InvalidPort);
        }
        break;

      case State::File:
        url_.scheme_ = "file";
        url_.host_ = UrlHost{};
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) shorten_path();
            else path().clear();
            state_ = State::Path;
            --p_;
          }
        } else {
          state_ = State::Path;
          --p_;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            const auto& base_path = base_->path_segments();
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_path.empty() &&
                is_windows_drive_letter(base_path[0], true))
              path().push_back(base_path[0]);
          }
          state_ = State::Path;
          --p_;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer_, false)) {
            // The drive letter is the first path segment; it needs no encoding.
            path_buffer_ = encode_utf8(buffer_);
            buffer_.clear();
            state_ = State::Path;
          } else if (buffer_.empty()) {
            url_.host_ = UrlHost{};
            state_ = State::PathStart;
          } else {
            auto host = parse_host_cps(buffer_, false);
            if (!host) return std::unexpected(host.error());
            if (host->kind == UrlHost::Kind::Domain && host->text == "localhost") *host = UrlHost{};
            url_.host_ = std::move(*host);
            buffer_.clear();
            state_ = State::PathStart;
          }
        } else {
          buffer_.push_back(c);
        }
        break;

      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query_ = std::string();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state_ = State::Fragment;
        } else if (c != kEof) {
          state_ = State::Path;
          if (c != '/') --p_;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(path_buffer_)) {
            shorten_path();
            if (!slash) path().emplace_back();
          } else if (is_single_dot(path_buffer_)) {
            if (!slash) path().emplace_back();
          } else {
            if (url_.scheme_ == "file" && path().empty() && is_windows_drive_letter(path_buffer_, false))
              path_buffer_[1] = ':';
            path().push_back(std::move(path_buffer_));
          }
          path_buffer_.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::Fragment;
          }
        } else {
          encode_cp(path_buffer_, c, EncodeSet::Path);
        }
        break;

      case State::OpaquePath: {
        std::string& opaque = std::get<0>(url_.path_);
        if (c == '?') {
          url_.query_ = std::string();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state_ = State::Fragment;
        } else if (c == ' ') {
          char32_t next = at(p_ + 1);
          opaque += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != kEof) {
          encode_cp(opaque, c, EncodeSet::C0Control);
        }
        break;
      }

      case State::Query:
        if (c == '#') {
          url_.fragment_ = std::string();
          state_ = State::Fragment;
        } else if (c != kEof) {
          encode_cp(*url_.query_, c, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        if (c != kEof) encode_cp(*url_.fragment_, c, EncodeSet::Fragment);
        break;
    }
    if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    ++p_;
  }
  return std::move(url_);
}

std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base) {
  if (input.size() > kMaxUrlInput) return std::unexpected(UrlError::TooLong);
  std::u32string text = decode_utf8(input);
  std::size_t start = 0, end = text.size();
  while (start < end && is_c0_or_space(text[start])) ++start;
  while (end > start && is_c0_or_space(text[end - 1])) --end;
  text = without_tabs_and_newlines(text.substr(start, end - start));
  return UrlParser(std::move(text), base).run();
}

std::expected<Url, UrlError> parse_url(std::string_view input, std::string_view base) {
  auto parsed_base = parse_url(base);
  if (!parsed_base) return parsed_base;
  return parse_url(input, &*parsed_base);
}

// ---- The URL record ----

bool Url::is_special() const { return is_special_scheme(scheme_); }

const std::vector<std::string>& Url::path_segments() const {
  static const std::vector<std::string> kNone;
  return has_opaque_path() ? kNone : std::get<1>(path_);
}

std::string Url::serialize(bool exclude_fragment) const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (includes_credentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_->serialize();
    if (port_) out += ":" + std::to_string(*port_);
  }
  if (!host_ && !has_opaque_path() && path_segments().size() > 1 && path_segments()[0].empty()) out += "/.";
  out += pathname();
  if (query_) out += "?" + *query_;
  if (!exclude_fragment && fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::href() const { return serialize(); }
std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
  if (!host_) return "";
  if (!port_) return host_->serialize();
  return host_->serialize() + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return host_ ? host_->serialize() : std::string(); }
std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const {
  if (has_opaque_path()) return std::get<0>(path_);
  std::string out;
  for (const std::string& segment : std::get<1>(path_)) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }
std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss")
    return scheme_ + "://" + host();
  return "null";
}

void Url::strip_trailing_spaces_from_opaque_path() {
  if (!has_opaque_path() || fragment_ || query_) return;
  std::string& opaque = std::get<0>(path_);
  while (!opaque.empty() && opaque.back() == ' ') opaque.pop_back();
}

void Url::set_search(std::string_view search) {
  if (search.empty()) {
    query_.reset();
    strip_trailing_spaces_from_opaque_path();
    return;
  }
  if (search.front() == '?') search.remove_prefix(1);
  std::string query;
  const EncodeSet set = is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
  for (char32_t c : without_tabs_and_newlines(decode_utf8(search.substr(0, kMaxUrlInput))))
    encode_cp(query, c, set);
  query_ = std::move(query);
}

void Url::set_hash(std::string_view hash) {
  if (hash.empty()) {
    fragment_.reset();
    strip_trailing_spaces_from_opaque_path();
    return;
  }
  if (hash.front() == '#') hash.remove_prefix(1);
  std::string fragment;
  for (char32_t c : without_tabs_and_newlines(decode_utf8(hash.substr(0, kMaxUrlInput))))
    encode_cp(fragment, c, EncodeSet::Fragment);
  fragment_ = std::move(fragment);
}

// ---- application/x-www-form-urlencoded ----

FormPairs parse_form_urlencoded(std::string_view input) {
  FormPairs pairs;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    std::string_view piece = input.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    pairs.emplace_back(encode_utf8(decode_utf8(percent_decode(name))),
                       encode_utf8(decode_utf8(percent_decode(value))));
  }
  return pairs;
}

std::string form_urlencode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (b == ' ') out.push_back('+');
    else if (!in_set(b, EncodeSet::Form)) out.push_back(ch);
    else percent_encode_byte(out, b);
  }
  return out;
}

std::string serialize_form_urlencoded(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(name);
    out.push_back('=');
    out += form_urlencode(value);
  }
  return out;
}

namespace {
// Order of UTF-16 code units: like UTF-8 byte order, except that code points from U+10000
// (surrogate pairs) sort before U+E000 to U+FFFF.
bool utf16_less(std::string_view a, std::string_view b) {
  std::u32string x = decode_utf8(a), y = decode_utf8(b);
  auto key = [](char32_t c) -> std::uint32_t {
    if (c >= 0x10000) return 0xD800 + ((c - 0x10000) >> 10);
    return c;
  };
  std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] == y[i]) continue;
    std::uint32_t kx = key(x[i]), ky = key(y[i]);
    if (kx != ky) return kx < ky;
    // Same high surrogate: the low surrogates decide, in code point order.
    return x[i] < y[i];
  }
  return x.size() < y.size();
}
}  // namespace

UrlSearchParams::UrlSearchParams(std::string_view query) {
  if (query.starts_with('?')) query.remove_prefix(1);
  pairs_ = parse_form_urlencoded(query);
}

void UrlSearchParams::append(std::string_view name, std::string_view value) {
  pairs_.emplace_back(name, value);
}

void UrlSearchParams::remove(std::string_view name, std::optional<std::string_view> value) {
  std::erase_if(pairs_, [&](const auto& p) { return p.first == name && (!value || p.second == *value); });
}

std::optional<std::string> UrlSearchParams::get(std::string_view name) const {
  for (const auto& p : pairs_)
    if (p.first == name) return p.second;
  return std::nullopt;
}

std::vector<std::string> UrlSearchParams::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& p : pairs_)
    if (p.first == name) out.push_back(p.second);
  return out;
}

bool UrlSearchParams::has(std::string_view name, std::optional<std::string_view> value) const {
  return std::any_of(pairs_.begin(), pairs_.end(),
                     [&](const auto& p) { return p.first == name && (!value || p.second == *value); });
}

void UrlSearchParams::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == name; });
  if (first == pairs_.end()) {
    append(name, value);
    return;
  }
  first->second = std::string(value);
  std::size_t keep = static_cast<std::size_t>(first - pairs_.begin());
  std::size_t i = 0;
  std::erase_if(pairs_, [&](const auto& p) { return i++ != keep && p.first == name; });
}

void UrlSearchParams::sort() {
  std::stable_sort(pairs_.begin(), pairs_.end(),
                   [](const auto& a, const auto& b) { return utf16_less(a.first, b.first); });
}

UrlSearchParams search_params(const Url& url) { return UrlSearchParams(url.query().value_or(std::string())); }

void set_search_params(Url& url, const UrlSearchParams& params) {
  std::string serialized = params.to_string();
  if (serialized.empty()) {
    url.set_search("");
    return;
  }
  // The serialisation needs no further encoding: setting it as the search keeps it.
  url.set_search("?" + serialized);
}

std::optional<std::string> service_address(std::string_view input) {
  std::string value(text::trim_white_space(input));
  while (value.ends_with('/')) value.pop_back();
  auto url = parse_url(value);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
  return value;
}

}  // namespace quilo::base
