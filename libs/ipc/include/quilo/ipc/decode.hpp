#pragma once
// Decoding command arguments from the invoke payload by key.

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "quilo/ipc/arg_source.hpp"
#include "quilo/ipc/channel.hpp"
#include "quilo/ipc/state.hpp"
#include "quilo/ipc/wire.hpp"

namespace quilo::ipc {

// "invalid args `K` for command `N`: detail"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string state_missing_text(std::string_view key, std::string_view command);

namespace detail {
std::string integer_mismatch(const Json& value);
std::string number_mismatch(const Json& value);
std::string sequence_mismatch(const Json& value);

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// One JSON value to T. Integers are read strictly, also inside lists: 2.0, "2", true or
// a value out of T's range are refused rather than converted; a floating-point number
// takes any JSON number but no truth value. Everything else follows the type's from_json.
template <class T>
[[nodiscard]] std::expected<T, std::string> decode(const Json& value) {
  if constexpr (detail::is_vector<T>::value) {
    if (!value.is_array()) return std::unexpected(detail::sequence_mismatch(value));
    T out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto v = decode<typename T::value_type>(element);
      if (!v) return std::unexpected(std::move(v).error());
      out.push_back(std::move(*v));
    }
    return out;
  } else if constexpr (detail::is_optional<T>::value) {
    if (value.is_null()) return T{};
    auto v = decode<typename T::value_type>(value);
    if (!v) return std::unexpected(std::move(v).error());
    return T(std::move(*v));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return std::unexpected(detail::number_mismatch(value));
    return value.get<T>();
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(detail::integer_mismatch(value));
      return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
      auto v = value.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return std::unexpected(detail::integer_mismatch(value));
        if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(detail::integer_mismatch(value));
      } else {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(detail::integer_mismatch(value));
      }
      return static_cast<T>(v);
    }
    return std::unexpected(detail::integer_mismatch(value));
  } else {
    try {
      return value.get<T>();
    } catch (const std::exception& e) { return std::unexpected(json_error_text(e)); }
  }
}

namespace detail {
inline const Json* member(const Payload& payload, std::string_view key) {
  const Json& json = std::get<Json>(payload);
  if (!json.is_object()) return nullptr;
  auto it = json.find(key);
  return it == json.end() ? nullptr : &*it;
}
}  // namespace detail

// Parameter descriptors of a command wrapper, in declaration order. Each has
// value_type and decode(request, command) -> std::expected<value_type, Rejection>, and
// says where its value comes from (arg_source.hpp).

// A required payload argument.
template <class T>
struct Arg {
  using value_type = T;
  static constexpr ArgSource source = ArgSource::Member;
  std::string_view key;
  [[nodiscard]] std::expected<T, Rejection> decode(InvokeRequest& req, std::string_view cmd) const {
    if (std::holds_alternative<RawBody>(req.payload))
      return std::unexpected(Json(invalid_args(key, cmd, bytes_payload_text(cmd, key))));
    const Json* m = detail::member(req.payload, key);
    if (!m) return std::unexpected(Json(invalid_args(key, cmd, missing_key_text(cmd, key))));
    auto v = ipc::decode<T>(*m);
    if (!v) return std::unexpected(Json(invalid_args(key, cmd, v.error())));
    return std::move(*v);
  }
};

// An optional payload argument: absent or null is nullopt.
template <class T>
struct OptArg {
  using value_type = std::optional<T>;
  static constexpr ArgSource source = ArgSource::OptionalMember;
  std::string_view key;
  [[nodiscard]] std::expected<value_type, Rejection> decode(InvokeRequest& req, std::string_view cmd) const {
    if (std::holds_alternative<RawBody>(req.payload))
      return std::unexpected(Json(invalid_args(key, cmd, bytes_payload_text(cmd, key))));
    const Json* m = detail::member(req.payload, key);
    if (!m || m->is_null()) return value_type{};
    auto v = ipc::decode<T>(*m);
    if (!v) return std::unexpected(Json(invalid_args(key, cmd, v.error())));
    return value_type(std::move(*v));
  }
};

// A shared state object registered at setup, by type; its key only names it in errors.
template <class S>
struct StateArg {
  using value_type = std::shared_ptr<S>;
  std::string_view key = "state";
  [[nodiscard]] std::expected<value_type, Rejection> decode(InvokeRequest& req, std::string_view cmd) const {
    std::shared_ptr<S> value;
    if (req.ctx && req.ctx->states) value = req.ctx->states->template try_get<S>();
    if (!value) return std::unexpected(Json(state_missing_text(key, cmd)));
    return value;
  }
};

// A per-call event channel named by the payload ("__CHANNEL__:<id>").
struct ChannelArg {
  using value_type = Channel;
  static constexpr ArgSource source = ArgSource::Channel;
  std::string_view key = "onEvent";
  [[nodiscard]] std::expected<Channel, Rejection> decode(InvokeRequest& req, std::string_view cmd) const;
};

// The whole payload, for commands that take a raw body.
struct BodyArg {
  using value_type = Payload;
  static constexpr ArgSource source = ArgSource::Body;
  [[nodiscard]] std::expected<Payload, Rejection> decode(InvokeRequest& req, std::string_view) const {
    return std::move(req.payload);
  }
};

}  // namespace quilo::ipc
