#pragma once
// The one error type of the HTTP layer. Every failure of a request or a download is a value
// of it: nothing is thrown, and callers map the kinds onto their own errors.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace quilo::net {

enum class NetErrorKind : std::uint8_t {
  InvalidUrl,        // the address does not parse
  RefusedScheme,     // not http or https, at the start or after a redirect
  InvalidRequest,    // a method or header that cannot be sent as given
  Connect,           // name resolution or the connection failed
  Tls,               // the TLS handshake or the certificate check failed
  Timeout,           // connect time-out, longest silence or total time-out
  TooManyRedirects,  // more redirects than allowed (or any, when redirects are refused)
  Receive,           // the exchange broke off or the reply is not valid HTTP
  Cancelled,         // the caller's cancel check answered yes
  TooLarge,          // a body over the limit where failing was asked for, or a header flood
  Status,            // a download answered with a status the caller does not accept
  FileIo,            // reading a body file or writing a download failed
  Internal,          // the HTTP library could not be set up
};

struct NetError {
  NetErrorKind kind = NetErrorKind::Internal;
  // The request address's host name; empty when it has none or does not parse.
  std::string host;
  // The request address as the caller gave it.
  std::string url;
  // What went wrong in a few words: the HTTP library's text, the refused address, the
  // operating system's text...
  std::string detail;
  std::uint16_t status = 0;  // Status only
  std::error_code io{};      // FileIo only

  // The host, or "the server" when there is none.
  std::string host_or_server() const;
  // A sentence for people, such as "could not connect to example.org: Connection refused".
  std::string display() const;

  friend bool operator==(const NetError&, const NetError&) = default;
};

// "invalid_url", "refused_scheme", ... : stable names for logs and tests.
std::string_view kind_name(NetErrorKind kind) noexcept;

}  // namespace quilo::net
