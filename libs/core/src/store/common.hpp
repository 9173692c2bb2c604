#pragma once
// Helpers shared by the record store's source files; not part of the public interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/base/text.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core::store_detail {

CoreError source_not_found(std::string_view id);

// An engine UNIQUE failure becomes Conflict with `text`; every other error is unchanged.
CoreError map_unique(CoreError err, std::string_view conflict_text);
// An engine FOREIGN KEY failure becomes NotFound "source {id}"; every other error unchanged.
CoreError map_missing_source(CoreError err, std::string_view source_id);

// ---- text ----
// The store's names for the shared Unicode text functions (ill-formed UTF-8 reads as U+FFFD).

using text::append_utf8;
using text::decode_utf8;
inline std::size_t count_chars(std::string_view s) { return text::count_code_points(s); }
// The first `n` characters of the text (the whole text when shorter).
inline std::string_view first_chars(std::string_view s, std::size_t n) {
  return text::first_code_points(s, n);
}

using text::is_white_space;
// Splits at white-space runs, drops empty pieces, joins with one space.
inline std::string collapse_ws(std::string_view s) { return text::collapse_white_space(s); }
// White space trimmed from both ends.
inline std::string_view trim_ws(std::string_view s) { return text::trim_white_space(s); }

using text::is_alphabetic;
using text::is_numeric;
using text::is_uppercase;
// Full Unicode lower-casing.
using text::to_lower;
// Han, kana or Hangul.
bool is_cjk(char32_t cp) noexcept;

}  // namespace quilo::core::store_detail
