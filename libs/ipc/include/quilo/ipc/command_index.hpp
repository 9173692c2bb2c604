#pragma once
// The fixed set of invoke command names the dispatcher accepts, with each command's mode
// and owning subsystem. A name outside this table matches no command.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quilo::ipc {

enum class Mode : std::uint8_t { Sync, Async };

struct IndexEntry {
  std::string_view name;
  Mode mode;
  std::uint8_t owner;  // the subsystem that specifies the command
};

inline constexpr std::size_t kCommandCount = 443;
extern const std::array<IndexEntry, kCommandCount> kCommandIndex;

// Exact, case-sensitive, whole-name match; nullptr for any other text.
const IndexEntry* find_index_entry(std::string_view name) noexcept;

}  // namespace quilo::ipc
