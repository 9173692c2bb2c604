#pragma once
// Helpers shared by the record store's source files; not part of the public interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/base/encoding.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core::store_detail {

CoreError source_not_found(std::string_view id);

// An engine UNIQUE failure becomes Conflict with `text`; every other error is unchanged.
CoreError map_unique(CoreError err, std::string_view conflict_text);
// An engine FOREIGN KEY failure becomes NotFound "source {id}"; every other error unchanged.
CoreError map_missing_source(CoreError err, std::string_view source_id);

// ---- text ----

// Decodes UTF-8; malformed bytes come out as U+FFFD one byte at a time.
std::vector<char32_t> decode_utf8(std::string_view text);
using base::append_utf8;
std::size_t count_chars(std::string_view text);
// The first `n` characters of the text (the whole text when shorter).
std::string_view first_chars(std::string_view text, std::size_t n);

// Unicode White_Space.
bool is_white_space(char32_t cp) noexcept;
// Splits at white-space runs, drops empty pieces, joins with one space.
std::string collapse_ws(std::string_view text);
// White space trimmed from both ends.
std::string_view trim_ws(std::string_view text);

bool is_alphabetic(char32_t cp) noexcept;
bool is_uppercase(char32_t cp) noexcept;
bool is_numeric(char32_t cp) noexcept;
// Full Unicode lower-casing.
std::string to_lower(std::string_view text);
// Han, kana or Hangul.
bool is_cjk(char32_t cp) noexcept;

}  // namespace quilo::core::store_detail
