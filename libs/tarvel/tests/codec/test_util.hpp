#pragma once
// Small helpers shared by the codec tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::testing {

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline std::string str(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

inline std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(v(h[i]) << 4 | v(h[i + 1])));
  }
  return out;
}

}  // namespace tarvel::testing
