#include "quilo/net/error.hpp"

#include <fmt/format.h>

namespace quilo::net {

std::string NetError::host_or_server() const { return host.empty() ? std::string("the server") : host; }

std::string NetError::display() const {
  const std::string who = host_or_server();
  switch (kind) {
    case NetErrorKind::InvalidUrl: return fmt::format("not a valid web address: {}", detail);
    case NetErrorKind::RefusedScheme:
      return fmt::format("only http and https addresses are fetched, not {}", detail);
    case NetErrorKind::InvalidRequest:
      return fmt::format("the request to {} cannot be sent: {}", who, detail);
    case NetErrorKind::Connect: return fmt::format("could not connect to {}: {}", who, detail);
    case NetErrorKind::Tls: return fmt::format("the secure connection to {} failed: {}", who, detail);
    case NetErrorKind::Timeout: return fmt::format("{} did not answer in time: {}", who, detail);
    case NetErrorKind::TooManyRedirects: return fmt::format("{} redirected too often: {}", who, detail);
    case NetErrorKind::Receive: return fmt::format("the exchange with {} broke off: {}", who, detail);
    case NetErrorKind::Cancelled: return "cancelled";
    case NetErrorKind::TooLarge: return fmt::format("the reply from {} is too large: {}", who, detail);
    case NetErrorKind::Status: return fmt::format("HTTP {} from {}", status, url);
    case NetErrorKind::FileIo: return fmt::format("io error: {}", detail);
    case NetErrorKind::Internal: return fmt::format("the HTTP client failed: {}", detail);
  }
  return detail;
}

std::string_view kind_name(NetErrorKind kind) noexcept {
  switch (kind) {
    case NetErrorKind::InvalidUrl: return "invalid_url";
    case NetErrorKind::RefusedScheme: return "refused_scheme";
    case NetErrorKind::InvalidRequest: return "invalid_request";
    case NetErrorKind::Connect: return "connect";
    case NetErrorKind::Tls: return "tls";
    case NetErrorKind::Timeout: return "timeout";
    case NetErrorKind::TooManyRedirects: return "too_many_redirects";
    case NetErrorKind::Receive: return "receive";
    case NetErrorKind::Cancelled: return "cancelled";
    case NetErrorKind::TooLarge: return "too_large";
    case NetErrorKind::Status: return "status";
    case NetErrorKind::FileIo: return "file_io";
    case NetErrorKind::Internal: return "internal";
  }
  return "internal";
}

}  // namespace quilo::net
