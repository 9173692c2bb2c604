#pragma once
// URLs as web browsers read them: the WHATWG URL Standard's basic URL parser (special and
// non-special schemes, IPv4, IPv6, international domain names through UTS #46, opaque
// hosts and paths, relative references), its serialisation and the getters of its URL
// API, plus the application/x-www-form-urlencoded parser and serialiser. Every part of the
// application that reads, joins or writes a URL goes through here, so that a link means
// the same thing everywhere and the same thing as in a browser.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quilo::base {

// Longest input, in bytes, that the parser reads; longer text fails with TooLong.
inline constexpr std::size_t kMaxUrlInput = 2 * 1024 * 1024;

// Why a text is not a URL. Only failures: the standard's other validation errors do not
// stop parsing and are not reported.
enum class UrlError : std::uint8_t {
  TooLong,        // more than kMaxUrlInput bytes
  MissingScheme,  // relative reference without a base, or against a base with an opaque path
  HostMissing,    // a special URL with an empty host, or credentials with no host after them
  InvalidHost,    // forbidden code points, or no valid domain name after IDNA processing
  InvalidIpv4,    // a host that ends in a number but is not an IPv4 address
  InvalidIpv6,    // a bracketed host that is not an IPv6 address
  InvalidPort,    // a port with a non-digit or above 65535
};

// A short English sentence for the error, such as "the host is not a valid domain name".
std::string_view url_error_text(UrlError error);

// A parsed host: a domain (ASCII, lower case, after IDNA), an IPv4 address, an IPv6
// address (eight 16-bit pieces), an opaque host of a non-special URL (percent-encoded
// text) or the empty host.
struct UrlHost {
  enum class Kind : std::uint8_t { Domain, Ipv4, Ipv6, Opaque, Empty };
  Kind kind = Kind::Empty;
  std::string text;  // Domain and Opaque
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};

  // The host serialiser: dotted IPv4, bracketed compressed IPv6, or the text.
  std::string serialize() const;
  friend bool operator==(const UrlHost&, const UrlHost&) = default;
};

// The host parser on its own (isOpaque is true for hosts of non-special URLs).
[[nodiscard]] std::expected<UrlHost, UrlError> parse_host(std::string_view input, bool is_opaque = false);

// The standard's "domain to ASCII" with beStrict false: UTS #46 processing (non-transitional,
// CheckBidi, CheckJoiners, no hyphen, STD3 or DNS length checks), then the forbidden domain
// code point check.
[[nodiscard]] std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain);

// A URL record. All components are ASCII: everything else is percent-encoded or punycoded.
class Url {
 public:
  // URL API getters.
  std::string href() const;      // the serialisation, fragment included
  std::string protocol() const;  // "https:"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;      // hostname and, when not the default, ":" port
  std::string hostname() const;  // serialised host, "" when there is none
  std::string port() const;      // "" for none or the scheme's default port
  std::string pathname() const;
  std::string search() const;  // "?" and the query, "" when the query is absent or empty
  std::string hash() const;    // "#" and the fragment, "" when absent or empty
  std::string origin() const;  // "https://example.org", or "null" for an opaque origin

  // Record components.
  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  const std::optional<UrlHost>& host_record() const { return host_; }
  bool has_host() const { return host_.has_value(); }
  [[nodiscard]] std::optional<std::uint16_t> port_number() const { return port_; }
  bool has_opaque_path() const { return path_.index() == 0; }
  // The path segments (empty for an opaque path).
  const std::vector<std::string>& path_segments() const;
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool includes_credentials() const { return !username_.empty() || !password_.empty(); }

  // The serialisation, optionally without the fragment.
  std::string serialize(bool exclude_fragment = false) const;

  // URL API setters for the query and the fragment: "" removes it, a leading "?" or "#"
  // is dropped, and the rest is percent-encoded as the parser would.
  void set_search(std::string_view search);
  void set_hash(std::string_view hash);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class UrlParser;
  void strip_trailing_spaces_from_opaque_path();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<UrlHost> host_;
  std::optional<std::uint16_t> port_;
  std::variant<std::string, std::vector<std::string>> path_{std::vector<std::string>{}};
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The basic URL parser: `input` (UTF-8; ill-formed sequences read as U+FFFD), resolved
// against `base` when given.
[[nodiscard]] std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base = nullptr);
// The URL API's constructor: `base` is parsed first and must itself be a URL.
[[nodiscard]] std::expected<Url, UrlError> parse_url(std::string_view input, std::string_view base);

// The scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21), if any.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);
// http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);

// Percent escapes ("%" and two hexadecimal digits) decoded byte by byte; others stay as they are.
[[nodiscard]] std::string percent_decode(std::string_view in);

// An outside service's base address as a setting holds it: trimmed of white space and of
// trailing "/", and only when it is an http or https address.
[[nodiscard]] std::optional<std::string> service_address(std::string_view input);

// application/x-www-form-urlencoded.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
// The parser: pairs split on "&", name and value at the first "=", "+" read as a space,
// percent escapes decoded, ill-formed UTF-8 replaced by U+FFFD. Empty pieces are skipped.
FormPairs parse_form_urlencoded(std::string_view input);
// The byte serialiser: ASCII letters, digits and "*-._" kept, a space as "+", every other
// byte as "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view bytes);
// The serialiser: name=value pairs joined by "&".
std::string serialize_form_urlencoded(const FormPairs& pairs);

// The URL API's URLSearchParams over a list of pairs.
class UrlSearchParams {
 public:
  UrlSearchParams() = default;
  // Parses a query ("?a=1&b" or "a=1&b"; one leading "?" is dropped).
  explicit UrlSearchParams(std::string_view query);
  explicit UrlSearchParams(FormPairs pairs) : pairs_(std::move(pairs)) {}

  void append(std::string_view name, std::string_view value);
  // Removes every pair with that name (and, when given, that value).
  void remove(std::string_view name, std::optional<std::string_view> value = std::nullopt);
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool has(std::string_view name, std::optional<std::string_view> value = std::nullopt) const;
  // Replaces the first pair with that name and removes the others, or appends.
  void set(std::string_view name, std::string_view value);
  // Stable sort by name in UTF-16 code unit order.
  void sort();
  std::size_t size() const { return pairs_.size(); }
  const FormPairs& pairs() const { return pairs_; }
  std::string to_string() const { return serialize_form_urlencoded(pairs_); }

 private:
  FormPairs pairs_;
};

// The URL's query as search parameters, and the update that writes them back (an empty
// list removes the query).
UrlSearchParams search_params(const Url& url);
void set_search_params(Url& url, const UrlSearchParams& params);

}  // namespace quilo::base
