#include "quilo/core/error.hpp"

#include <fmt/format.h>

namespace quilo::core {

namespace {
// SQLITE_CONSTRAINT, without pulling the engine's header into this file.
constexpr int kConstraint = 19;
}  // namespace

CoreError CoreError::from_io(std::error_code ec) { return CoreError{CoreErrorKind::Io, ec.message(), ec, 0}; }
CoreError CoreError::from_io(std::error_code ec, std::string text) {
  return CoreError{CoreErrorKind::Io, std::move(text), ec, 0};
}
CoreError CoreError::not_found(std::string text) {
  return CoreError{CoreErrorKind::NotFound, std::move(text), {}, 0};
}
CoreError CoreError::invalid(std::string text) {
  return CoreError{CoreErrorKind::Invalid, std::move(text), {}, 0};
}
CoreError CoreError::conflict(std::string text) {
  return CoreError{CoreErrorKind::Conflict, std::move(text), {}, 0};
}
CoreError CoreError::unreadable(std::string sentence) {
  return CoreError{CoreErrorKind::Unreadable, std::move(sentence), {}, 0};
}
CoreError CoreError::database(int sqlite_code, std::string message) {
  return CoreError{CoreErrorKind::Database, std::move(message), {}, sqlite_code};
}
CoreError CoreError::lock_poisoned() { return invalid("database lock poisoned"); }

std::string_view kind_name(CoreErrorKind kind) noexcept {
  switch (kind) {
    case CoreErrorKind::Io: return "io";
    case CoreErrorKind::NotFound: return "not_found";
    case CoreErrorKind::Invalid: return "invalid";
    case CoreErrorKind::Conflict: return "conflict";
    case CoreErrorKind::Unreadable: return "unreadable";
    case CoreErrorKind::Database: return "database";
  }
  return "database";
}

std::string_view CoreError::kind_name() const noexcept { return core::kind_name(kind); }

std::string CoreError::display() const {
  switch (kind) {
    case CoreErrorKind::Io: return fmt::format("io error: {}", text);
    case CoreErrorKind::NotFound: return fmt::format("not found: {}", text);
    case CoreErrorKind::Invalid: return fmt::format("invalid input: {}", text);
    case CoreErrorKind::Conflict: return fmt::format("already exists: {}", text);
    case CoreErrorKind::Unreadable: return text;
    case CoreErrorKind::Database: return fmt::format("database error: {}", text);
  }
  return text;
}

bool CoreError::is_constraint(std::string_view needle) const noexcept {
  return kind == CoreErrorKind::Database && sqlite_primary() == kConstraint &&
         std::string_view(text).find(needle) != std::string_view::npos;
}

}  // namespace quilo::core
