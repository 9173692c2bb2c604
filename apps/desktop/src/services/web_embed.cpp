#include "services/web_embed.hpp"

#include <algorithm>
#include <cmath>

#include "quilo/base/url.hpp"
#include "quilo/shell/app.hpp"

namespace quilo::desktop {
namespace {

// Addresses that reach this computer or the user's own network rather than a web site.
bool is_local_ipv4(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) || in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) ||
         in(0xC0A80000, 16) || in(0xA9FE0000, 16) || in(0x64400000, 10);
}

bool is_local_ipv6(const std::array<std::uint16_t, 8>& p) {
  bool zero_prefix = std::all_of(p.begin(), p.begin() + 5, [](std::uint16_t v) { return v == 0; });
  if (zero_prefix && p[5] == 0 && p[6] == 0 && (p[7] == 0 || p[7] == 1)) return true;           // :: and ::1
  if (zero_prefix && p[5] == 0xFFFF) return is_local_ipv4((std::uint32_t{p[6]} << 16) | p[7]);  // mapped
  if ((p[0] & 0xFE00) == 0xFC00) return true;  // unique local
  if ((p[0] & 0xFFC0) == 0xFE80) return true;  // link-local
  return false;
}
}  // namespace

bool is_embeddable_address(std::string_view scheme, std::optional<std::string_view> host) {
  if (scheme == "blob" || scheme == "data" || scheme == "about") return true;
  if (scheme != "http" && scheme != "https") return false;
  if (!host || host->empty()) return false;
  std::string h(*host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  for (char& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (h == "localhost" || h.ends_with(".localhost") || h.starts_with("127.") || h == "0.0.0.0" ||
      h == "[::1]" || h == "::1")
    return false;
  // The same host as the URL parser reads it: 2130706433, 0x7f.1 and [::ffff:10.0.0.1]
  // are addresses too.
  auto parsed = base::parse_host(h);
  if (!parsed) return false;
  if (parsed->kind == base::UrlHost::Kind::Ipv4) return !is_local_ipv4(parsed->ipv4);
  if (parsed->kind == base::UrlHost::Kind::Ipv6) return !is_local_ipv6(parsed->ipv6);
  if (parsed->kind == base::UrlHost::Kind::Domain)
    return !(parsed->text == "localhost" || parsed->text.ends_with(".localhost"));
  return true;
}

bool is_embeddable_url(std::string_view url) {
  auto parsed = base::parse_url(url);
  if (!parsed) return false;
  std::optional<std::string> host;
  if (parsed->has_host()) host = parsed->hostname();
  return is_embeddable_address(parsed->scheme(), host);
}

std::expected<shell::LogicalBounds, std::string> embed_bounds(const shell::ShellBackend& shell, double x,
                                                              double y, double width, double height,
                                                              std::optional<double> dpr) {
  if (!shell.has_window(shell::kMainWindow)) return std::unexpected(std::string("The main window is gone."));
  double scale = shell.window_scale_factor(shell::kMainWindow).value_or(1.0);
  double k = 1.0;
  if (dpr && std::isfinite(*dpr) && *dpr > 0 && std::isfinite(scale) && scale > 0) {
    k = std::clamp(*dpr / scale, 0.25, 5.0);
    if (std::abs(k - 1.0) < 0.01) k = 1.0;
  }
  auto position = [k](double v) { return std::isfinite(v * k) ? std::max(v * k, 0.0) : 0.0; };
  auto size = [k](double v) { return std::isfinite(v * k) ? std::max(v * k, 1.0) : 1.0; };
  return shell::LogicalBounds{position(x), position(y), size(width), size(height)};
}

}  // namespace quilo::desktop
