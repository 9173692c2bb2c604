#include "quilo/core/command_error.hpp"

#include <array>

namespace quilo::core {

ipc::CommandError command_error_from_core(CoreError error) {
  static constexpr std::array<std::string_view, 6> kKinds = {"io",       "not_found",  "invalid",
                                                             "conflict", "unreadable", "database"};
  auto index = static_cast<std::size_t>(error.kind);
  std::string kind(index < kKinds.size() ? kKinds[index] : std::string_view("internal"));
  return ipc::CommandError{std::move(kind), error.display()};
}

}  // namespace quilo::core
