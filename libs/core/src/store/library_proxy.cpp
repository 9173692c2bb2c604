// The library proxy link.

#include "quilo/core/store/library_proxy.hpp"

#include <fmt/format.h>

#include "quilo/base/error.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/url.hpp"
#include "quilo/core/settings.hpp"

namespace quilo::core {

namespace {

constexpr std::string_view kExampleProxy = "https://proxy.library.example.edu/login?url=";

bool ends_with_url_key(std::string_view text) {
  if (text.size() < 4) return false;
  std::string tail(text.substr(text.size() - 4));
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == "url=";
}

}  // namespace

Result<std::string> check_proxy_prefix(std::string_view text) {
  std::string_view trimmed = text::trim_white_space(text);
  auto url = base::parse_url(trimmed);
  bool ok = url && url->scheme() == "https" && url->has_host() && !url->hostname().empty() &&
            ends_with_url_key(trimmed) && !url->includes_credentials();
  if (!ok)
    return std::unexpected(CoreError::invalid(fmt::format(
        "That doesn't look like a library proxy link. It starts with https:// and ends with url= (for "
        "example {}).",
        kExampleProxy)));
  return std::string(trimmed);
}

std::string encode_url_component(std::string_view prefix, std::string_view target) {
  return std::string(text::trim_white_space(prefix)) + base::form_urlencode(target);
}

Result<std::optional<std::string>> get_library_proxy(const Db& db) {
  auto stored = QUILO_TRY(
      db.with_writer([](sql::Connection& conn) { return get_setting(conn, kLibraryProxySetting); }));
  using Link = std::optional<std::string>;
  if (!stored) return Link{};
  Json value = Json::parse(*stored, nullptr, false);
  if (value.is_discarded() || !value.is_string()) return Link{};
  auto checked = check_proxy_prefix(value.get_ref<const std::string&>());
  if (!checked) return Link{};
  return Link{std::move(*checked)};
}

Result<std::optional<std::string>> set_library_proxy(const Db& db, const std::optional<std::string>& prefix) {
  std::optional<std::string> link;
  if (prefix && !text::trim_white_space(*prefix).empty()) link = QUILO_TRY(check_proxy_prefix(*prefix));
  Json value = link ? Json(*link) : Json(nullptr);
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  QUILO_TRY_VOID(
      db.with_writer([&](sql::Connection& conn) { return put_setting(conn, kLibraryProxySetting, text); }));
  return link;
}

}  // namespace quilo::core
