#pragma once
// Helpers shared by the search library's modules: the IEEE 754 total order of floats, which
// gives every ranking a complete and reproducible order, and taking over a mutex that a failed
// holder left poisoned.

#include <bit>
#include <cstdint>
#include <expected>

#include "quilo/base/mutex.hpp"

namespace quilo::embed::detail {

// Keys whose integer order is the total order of the floats: -NaN < -inf < … < -0 < +0 < … <
// +inf < +NaN.
inline std::int32_t total_key(float f) noexcept {
  const auto i = std::bit_cast<std::int32_t>(f);
  return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}
inline std::int64_t total_key(double f) noexcept {
  const auto i = std::bit_cast<std::int64_t>(f);
  return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
}

// Greater under the total order.
template <class F>
inline bool total_greater(F a, F b) noexcept {
  return total_key(a) > total_key(b);
}

// The guarded value, whether or not an earlier holder left the mutex poisoned.
template <class T>
T& held(std::expected<base::MutexGuard<T>, base::Poisoned<T>>& guard) {
  return guard ? **guard : *guard.error().guard;
}

}  // namespace quilo::embed::detail
