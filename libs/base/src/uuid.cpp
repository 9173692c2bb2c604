#include "quilo/base/uuid.hpp"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace quilo::base {
namespace {
std::mutex g_mutex;
std::uint64_t g_last_ms = 0;
std::uint16_t g_counter = 0;  // 12-bit sequence within one millisecond
}  // namespace

std::string new_uuid_v7() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  }
  std::uint64_t ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
  std::uint16_t seq;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (ms <= g_last_ms) {
      ms = g_last_ms;
      if (++g_counter > 0x0FFF) {  // sequence exhausted: borrow the next millisecond
        ++ms;
        g_counter = 0;
      }
    } else {
      g_counter = static_cast<std::uint16_t>((b[6] << 4 | b[7] >> 4) & 0x07FF);  // leave headroom
    }
    g_last_ms = ms;
    seq = g_counter;
  }
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>(0x70 | ((seq >> 8) & 0x0F));
  b[7] = static_cast<std::uint8_t>(seq & 0xFF);
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}
}  // namespace quilo::base
