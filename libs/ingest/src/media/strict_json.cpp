#include "strict_json.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

namespace quilo::ingest::media::detail {
namespace {

// Marks a key that an object held more than once. No member a record reads starts with a
// NUL, so the mark never hides a real member.
std::string duplicate_mark(std::string_view key) { return std::string("\0dup\0", 5).append(key); }

constexpr std::size_t kMaxDepth = 256;

// Builds the value like the library's own reader, remembering repeated keys.
class Builder : public nlohmann::json_sax<JsonValue> {
 public:
  JsonValue root;
  std::string error;

  bool null() override { return put(JsonValue(nullptr)); }
  bool boolean(bool v) override { return put(JsonValue(v)); }
  bool number_integer(number_integer_t v) override { return put(JsonValue(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(JsonValue(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(JsonValue(v)); }
  bool string(string_t& v) override { return put(JsonValue(std::move(v))); }
  bool binary(binary_t& v) override { return put(JsonValue::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(JsonValue::object()); }
  bool key(string_t& k) override {
    JsonValue& object = *stack_.back();
    if (object.contains(k)) object[duplicate_mark(k)] = nullptr;
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonValue::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = json_error_text(e);
    return false;
  }

 private:
  JsonValue* place(JsonValue value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    JsonValue& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    JsonValue& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(JsonValue value) {
    place(std::move(value));
    return true;
  }
  bool open(JsonValue value) {
    if (stack_.size() >= kMaxDepth) {
      error = fmt::format("nested deeper than {} levels", kMaxDepth);
      return false;
    }
    stack_.push_back(place(std::move(value)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<JsonValue*> stack_;
  std::string key_;
};

std::string type_name(const JsonValue& v) {
  if (v.is_number_float()) return "a fraction";
  if (v.is_number()) return "a number";
  return v.type_name();
}

std::string wrong_type(std::string_view key, const JsonValue& v, std::string_view expected) {
  return fmt::format("`{}` is {}, expected {}", key, type_name(v), expected);
}

}  // namespace

std::expected<JsonValue, std::string> parse_strict(std::string_view text) {
  Builder builder;
  bool ok = JsonValue::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) return std::unexpected(builder.error.empty() ? std::string("unreadable JSON") : builder.error);
  return std::move(builder.root);
}

std::expected<Fields, std::string> Fields::of(const JsonValue& value, std::string_view what) {
  if (!value.is_object())
    return std::unexpected(fmt::format("{} is {}, expected an object", what, type_name(value)));
  return Fields(value);
}

std::expected<const JsonValue*, std::string> Fields::member(std::string_view key) const {
  if (object_->contains(duplicate_mark(key))) return std::unexpected(fmt::format("duplicate key `{}`", key));
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

std::expected<std::optional<std::string>, std::string> Fields::text_or_null(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m || (*m)->is_null()) return std::optional<std::string>();
  if (!(*m)->is_string()) return std::unexpected(wrong_type(key, **m, "a text"));
  return (*m)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> Fields::text(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::optional<std::string>();
  if (!(*m)->is_string()) return std::unexpected(wrong_type(key, **m, "a text"));
  return (*m)->get<std::string>();
}

std::expected<std::optional<double>, std::string> Fields::number_or_null(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m || (*m)->is_null()) return std::optional<double>();
  if (!(*m)->is_number()) return std::unexpected(wrong_type(key, **m, "a number"));
  return (*m)->get<double>();
}

std::expected<std::optional<std::int64_t>, std::string> Fields::integer(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::optional<std::int64_t>();
  const JsonValue& v = **m;
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_unsigned()) return std::unexpected(fmt::format("`{}` is beyond the 64-bit range", key));
  return std::unexpected(wrong_type(key, v, "a whole number"));
}

std::expected<const JsonValue*, std::string> Fields::array(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return nullptr;
  if (!(*m)->is_array()) return std::unexpected(wrong_type(key, **m, "an array"));
  return *m;
}

std::expected<const JsonValue*, std::string> Fields::object_or_null(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m || (*m)->is_null()) return nullptr;
  if (!(*m)->is_object()) return std::unexpected(wrong_type(key, **m, "an object"));
  return *m;
}

}  // namespace quilo::ingest::media::detail
