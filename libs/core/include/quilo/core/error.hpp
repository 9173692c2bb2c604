#pragma once
// The one error type of the library store and the database layer under it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace quilo::core {

// Order and names are part of the command-error wire format: keep them.
enum class CoreErrorKind : std::uint8_t { Io, NotFound, Invalid, Conflict, Unreadable, Database };

struct CoreError {
  CoreErrorKind kind = CoreErrorKind::Database;
  // Io: the operating system's text; Database: the engine's message; otherwise the variant's text.
  std::string text;
  std::error_code io{};  // Io only
  int sqlite_code = 0;   // Database only: the engine's extended result code (0 when not from the engine)

  static CoreError from_io(std::error_code ec);
  // An I/O failure whose text is given (for failures that carry no error_code of their own).
  static CoreError from_io(std::error_code ec, std::string text);
  static CoreError not_found(std::string text);
  static CoreError invalid(std::string text);
  static CoreError conflict(std::string text);
  static CoreError unreadable(std::string sentence);
  static CoreError database(int sqlite_code, std::string message);
  // The error of locking a writer whose earlier holder failed while holding it.
  static CoreError lock_poisoned();

  // "io", "not_found", "invalid", "conflict", "unreadable" or "database".
  std::string_view kind_name() const noexcept;
  // "io error: {}", "not found: {}", "invalid input: {}", "already exists: {}", "{}",
  // "database error: {}".
  std::string display() const;

  // The engine's primary result code (extended code & 0xff), or 0.
  int sqlite_primary() const noexcept { return sqlite_code & 0xff; }
  // A constraint failure of the engine whose message contains `needle` ("UNIQUE",
  // "FOREIGN KEY"): the cases a store maps to Conflict or NotFound.
  bool is_constraint(std::string_view needle) const noexcept;

  friend bool operator==(const CoreError&, const CoreError&) = default;
};

std::string_view kind_name(CoreErrorKind kind) noexcept;

template <class T>
using Result = std::expected<T, CoreError>;

}  // namespace quilo::core
