#pragma once
// The university library's proxy link: an https login address ending in a query key such as
// "url=", to which the encoded address of a wanted page is appended. Saved once in the
// settings row "library_proxy"; whatever fetches papers reads it back here.

#include <optional>
#include <string>
#include <string_view>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

inline constexpr std::string_view kLibraryProxySetting = "library_proxy";
// The article a proxy link is tried with.
inline constexpr std::string_view kProxyTestArticle = "https://doi.org/10.1038/nature14539";

// The trimmed link when it is an absolute https address with a host, without a user name or
// password, whose text (ASCII letters lower-cased) ends with "url="; Invalid with the
// explanation otherwise.
[[nodiscard]] Result<std::string> check_proxy_prefix(std::string_view text);
// The trimmed prefix followed by the target in the form-urlencoded byte form.
std::string encode_url_component(std::string_view prefix, std::string_view target);

// The saved link; none when nothing is saved, it was cleared, or the stored value no longer
// reads as a link that passes the check (no error then). Read under the writer lock.
[[nodiscard]] Result<std::optional<std::string>> get_library_proxy(const Db& db);
// Saves the checked link, or clears it (none, empty or blank: JSON null is stored); answers
// what is now saved. A link that fails the check changes nothing.
[[nodiscard]] Result<std::optional<std::string>> set_library_proxy(const Db& db,
                                                                   const std::optional<std::string>& prefix);

}  // namespace quilo::core
