#pragma once
// JSON through nlohmann::json. `Json` keeps member order (records whose field order is
// part of a stored or wire format); `JsonValue` is the plain sorted form.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quilo/base/json_fwd.hpp"

// std::optional <-> null for both JSON flavours.
namespace nlohmann {
template <class T>
struct adl_serializer<std::optional<T>> {
  template <class J>
  static void to_json(J& j, const std::optional<T>& v) {
    if (v) j = *v;
    else j = nullptr;
  }
  template <class J>
  static void from_json(const J& j, std::optional<T>& v) {
    if (j.is_null()) v.reset();
    else v = j.template get<T>();
  }
};
}  // namespace nlohmann

// QUILO_JSON_RECORD(Type, field, ...): to_json/from_json for a record whose members are
// listed once, for both Json and JsonValue. Members are written in the listed order;
// reading requires each member except std::optional ones, which read absent as empty.
// Use inside the record's namespace, after the record. The record also gets its name and
// a visit of its members, quilo_json_record_name(const Type*) and
// quilo_json_fields(const Type*, visit) calling visit("field", &Type::field) in order, for
// code that describes the JSON form (the interface's typed bindings).
#define QUILO_JSON_DETAIL_TO(field) j[#field] = v.field;
#define QUILO_JSON_DETAIL_FROM(field) ::quilo::json_detail::read_member(j, #field, v.field);
#define QUILO_JSON_DETAIL_FIELD(field) visit(#field, &Self::field);
#define QUILO_JSON_RECORD(Type, ...)                                                                        \
  template <                                                                                                \
      class J,                                                                                              \
      std::enable_if_t<std::is_same_v<J, ::quilo::Json> || std::is_same_v<J, ::quilo::JsonValue>, int> = 0> \
  inline void to_json(J& j, const Type& v) {                                                                \
    j = J::object();                                                                                        \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(QUILO_JSON_DETAIL_TO, __VA_ARGS__))                            \
  }                                                                                                         \
  template <                                                                                                \
      class J,                                                                                              \
      std::enable_if_t<std::is_same_v<J, ::quilo::Json> || std::is_same_v<J, ::quilo::JsonValue>, int> = 0> \
  inline void from_json(const J& j, Type& v) {                                                              \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(QUILO_JSON_DETAIL_FROM, __VA_ARGS__))                          \
  }                                                                                                         \
  inline constexpr const char* quilo_json_record_name(const Type*) { return #Type; }                        \
  template <class V>                                                                                        \
  inline void quilo_json_fields(const Type*, V&& visit) {                                                   \
    using Self = Type;                                                                                      \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(QUILO_JSON_DETAIL_FIELD, __VA_ARGS__))                         \
  }

namespace quilo {
// The reader's own description of a JSON failure, without its "[json.exception.…] " tag,
// for messages people read.
inline std::string json_error_text(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}
}  // namespace quilo

namespace quilo::json_detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// Reads a member value strictly: an integer member takes only a JSON integer within its
// range (not 2.5, not true), lists and optionals are read element by element the same way.
template <class J, class T>
void read_value(const J& v, T& out) {
  if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
    } else {
      typename T::value_type inner{};
      read_value(v, inner);
      out = std::move(inner);
    }
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array())
      throw J::type_error::create(302, std::string("type must be array, but is ") + v.type_name(), &v);
    T items;
    items.reserve(v.size());
    for (const auto& item : v) {
      typename T::value_type element{};
      read_value(item, element);
      items.push_back(std::move(element));
    }
    out = std::move(items);
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (!v.is_number_integer())
      throw J::type_error::create(302, std::string("type must be an integer, but is ") + v.type_name(), &v);
    bool fits;
    if (v.is_number_unsigned()) {
      fits = v.template get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    } else {
      auto n = v.template get<std::int64_t>();
      fits = std::in_range<T>(n);
    }
    if (!fits) throw J::out_of_range::create(406, "integer out of range: " + v.dump(), &v);
    out = v.template get<T>();
  } else {
    v.get_to(out);
  }
}

template <class J, class T>
void read_member(const J& j, const char* key, T& out) {
  auto it = j.find(key);
  if constexpr (is_optional<T>::value) {
    if (it == j.end()) {
      out.reset();
      return;
    }
  } else {
    if (it == j.end()) throw J::out_of_range::create(403, std::string("key '") + key + "' not found", &j);
  }
  read_value(*it, out);
}
}  // namespace quilo::json_detail
