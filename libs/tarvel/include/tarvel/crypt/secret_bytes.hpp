#pragma once
// Byte buffers for key material: their whole allocation is overwritten with zeros before the memory
// goes back, including when a buffer grows and moves.

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvel {

// Overwrites `size` bytes with zeros in a way the compiler may not drop.
void secure_wipe(void* data, std::size_t size) noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Key bytes, password bytes and hash intermediates.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline SecretBytes secret_copy(std::span<const std::uint8_t> bytes) {
  return SecretBytes(bytes.begin(), bytes.end());
}

// Overwrites every byte of the buffer, spare capacity included, and releases it.
void wipe_key(SecretBytes& key) noexcept;
void wipe_key(std::vector<std::uint8_t>& key) noexcept;
// Overwrites a password's whole buffer (spare capacity included) and empties it; the buffer
// itself goes back when the string does. A moved-from short string still holds its bytes in
// place, so it needs this as much as the string it was moved into.
void wipe_password(std::optional<std::string>& password) noexcept;

}  // namespace tarvel
