#include "common.hpp"

#include <fmt/format.h>

namespace quilo::core::store_detail {

CoreError source_not_found(std::string_view id) { return CoreError::not_found(fmt::format("source {}", id)); }

CoreError map_unique(CoreError err, std::string_view conflict_text) {
  if (err.kind == CoreErrorKind::Database && err.is_constraint("UNIQUE"))
    return CoreError::conflict(std::string(conflict_text));
  return err;
}

CoreError map_missing_source(CoreError err, std::string_view source_id) {
  if (err.kind == CoreErrorKind::Database && err.is_constraint("FOREIGN KEY"))
    return source_not_found(source_id);
  return err;
}

bool is_cjk(char32_t cp) noexcept {
  return (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3040 && cp <= 0x30FF) ||
         (cp >= 0x31F0 && cp <= 0x31FF) || (cp >= 0xFF66 && cp <= 0xFF9F) || (cp >= 0x1100 && cp <= 0x11FF) ||
         (cp >= 0x3130 && cp <= 0x318F) || (cp >= 0xAC00 && cp <= 0xD7AF) ||
         (cp >= 0x20000 && cp <= 0x2FFFF) || (cp >= 0xF900 && cp <= 0xFAFF);
}

}  // namespace quilo::core::store_detail
