#pragma once
// Small byte and text encodings shared across the application.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/base/text.hpp"

namespace quilo::base {

enum class Base64Alphabet : std::uint8_t { Standard, UrlSafe };

// Base64 of `bytes`; the standard alphabet pads with '=', the URL-safe one does not.
std::string base64_encode(std::span<const std::uint8_t> bytes,
                          Base64Alphabet alphabet = Base64Alphabet::Standard);
// Decodes either alphabet, with or without padding; none on any other character.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// The UTF-8 helpers live with the rest of the Unicode text functions.
using text::append_utf8;
using text::is_valid_utf8;

}  // namespace quilo::base
