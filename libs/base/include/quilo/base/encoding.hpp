#pragma once
// Small byte and text encodings shared across the application.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::base {

enum class Base64Alphabet : std::uint8_t { Standard, UrlSafe };

// Base64 of `bytes`; the standard alphabet pads with '=', the URL-safe one does not.
std::string base64_encode(std::span<const std::uint8_t> bytes,
                          Base64Alphabet alphabet = Base64Alphabet::Standard);
// Decodes either alphabet, with or without padding; none on any other character.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Appends the UTF-8 form of one code point (anything past U+10FFFF or a surrogate
// becomes U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace quilo::base
