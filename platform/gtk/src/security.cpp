#include "quilo/gtk/security.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace quilo::gtk {
namespace {

std::string release_policy() {
  return fmt::format(
      "default-src 'self'; img-src 'self' asset: data: blob:; style-src 'self' 'unsafe-inline' {}; "
      "font-src 'self' {}; connect-src 'self' ipc: {} blob: pgraster:; worker-src 'self' blob:; "
      "script-src 'self' 'wasm-unsafe-eval'; frame-src https:",
      kFontStylesheetOrigin, kFontFileOrigin, kInvokeChannelOrigin);
}

InterfaceSecurity build_security() {
  InterfaceSecurity s;
  s.policy = release_policy();
  // Development copies of the maker's web server run on port 3200 of this machine.
  s.development_policy = *s.policy + " http://127.0.0.1:3200 http://localhost:3200";
  s.locked_directives = {"style-src"};
  return s;
}

bool is_policy_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Replaces each occurrence of `placeholder` with a fresh number; the numbers, in order.
std::vector<std::uint64_t> fill_nonces(std::string& page, std::string_view placeholder,
                                       const std::function<std::uint64_t()>& next_nonce) {
  std::vector<std::uint64_t> nonces;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, from)) {
    out.append(page, from, at - from);
    nonces.push_back(next_nonce());
    out += std::to_string(nonces.back());
    from = at + placeholder.size();
  }
  if (nonces.empty()) return nonces;
  out.append(page, from, std::string::npos);
  page = std::move(out);
  return nonces;
}

}  // namespace

const InterfaceSecurity& interface_security() {
  static const InterfaceSecurity security = build_security();
  return security;
}

std::vector<PolicyDirective> split_policy(std::string_view policy) {
  std::vector<PolicyDirective> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    PolicyDirective d;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && is_policy_space(part[i])) ++i;
      std::size_t j = i;
      while (j < part.size() && !is_policy_space(part[j])) ++j;
      if (j > i) {
        if (d.name.empty()) d.name = std::string(part.substr(i, j - i));
        else d.sources.emplace_back(part.substr(i, j - i));
      }
      i = j;
    }
    if (!d.name.empty()) {
      // A repeated directive is ignored by browsers after its first occurrence.
      bool seen =
          std::any_of(out.begin(), out.end(), [&](const PolicyDirective& o) { return o.name == d.name; });
      if (!seen) out.push_back(std::move(d));
    }
    start = end + 1;
  }
  return out;
}

std::string join_policy(const std::vector<PolicyDirective>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::string complete_policy(std::string_view policy, std::span<const PolicyHash> hashes,
                            std::span<const std::string> locked, std::string& page,
                            const std::function<std::uint64_t()>& next_nonce) {
  auto directives = split_policy(policy);
  struct Kind {
    HashKind kind;
    std::string_view directive;
    std::string_view placeholder;
  };
  for (const Kind& k : {Kind{HashKind::Script, "script-src", kScriptNoncePlaceholder},
                        Kind{HashKind::Style, "style-src", kStyleNoncePlaceholder}}) {
    // A nonce or a hash in a directive turns its 'unsafe-inline' off, so a locked one
    // stays exactly as configured, placeholders in the page included.
    if (std::find(locked.begin(), locked.end(), k.directive) != locked.end()) continue;
    auto nonces = fill_nonces(page, k.placeholder, next_nonce);
    bool any_hash =
        std::any_of(hashes.begin(), hashes.end(), [&](const PolicyHash& h) { return h.kind == k.kind; });
    if (nonces.empty() && !any_hash) continue;
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const PolicyDirective& d) { return d.name == k.directive; });
    if (it == directives.end()) {
      directives.push_back({std::string(k.directive), {}});
      it = std::prev(directives.end());
    }
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
      it->sources.insert(it->sources.begin(), "'self'");
    for (std::uint64_t n : nonces) it->sources.push_back(fmt::format("'nonce-{}'", n));
    for (const auto& h : hashes)
      if (h.kind == k.kind) it->sources.emplace_back(h.text);
  }
  return join_policy(directives);
}

std::uint64_t random_nonce() {
  // Straight from the system's source every time: a page must not be able to predict the
  // next answer's nonce from the ones it has seen.
  static thread_local std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace quilo::gtk
