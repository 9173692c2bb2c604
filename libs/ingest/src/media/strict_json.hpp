#pragma once
// Strict reading of small JSON records from outside (yt-dlp's printed details, caption
// documents, a service's error replies): a known key given twice or holding a value of the
// wrong type makes the record unreadable, unknown keys are ignored, and nesting is bounded.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quilo/base/json.hpp"

namespace quilo::ingest::media::detail {

// The document as a value; members that occurred more than once in an object are remembered
// so that `Fields` refuses them. Fails with the reader's message.
[[nodiscard]] std::expected<JsonValue, std::string> parse_strict(std::string_view text);

// Typed reads of one object's known keys. Each read fails with a message that names the key.
class Fields {
 public:
  // Fails unless `value` is an object.
  [[nodiscard]] static std::expected<Fields, std::string> of(const JsonValue& value, std::string_view what);

  // A text, or null, or absent (both empty).
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> text_or_null(
      std::string_view key) const;
  // A text, or absent; null is the wrong type.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> text(std::string_view key) const;
  // A number (integer or fraction), or null, or absent.
  [[nodiscard]] std::expected<std::optional<double>, std::string> number_or_null(std::string_view key) const;
  // A whole number within the signed 64-bit range, or absent; fractions, exponents and null
  // are the wrong type.
  [[nodiscard]] std::expected<std::optional<std::int64_t>, std::string> integer(std::string_view key) const;
  // An array (null is the wrong type), or absent.
  [[nodiscard]] std::expected<const JsonValue*, std::string> array(std::string_view key) const;
  // An object, or null, or absent (both empty).
  [[nodiscard]] std::expected<const JsonValue*, std::string> object_or_null(std::string_view key) const;

 private:
  explicit Fields(const JsonValue& object) : object_(&object) {}
  // The member, absent, or the duplicate-key failure.
  [[nodiscard]] std::expected<const JsonValue*, std::string> member(std::string_view key) const;
  const JsonValue* object_;
};

}  // namespace quilo::ingest::media::detail
