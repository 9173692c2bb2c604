#pragma once
// The commands built into this application. Each command group lives in its own folder
// below commands/ (declarations.hpp and its sources) and is listed once in groups.hpp.

#include <expected>
#include <memory>
#include <string>

namespace quilo::ipc {
class CommandTable;
}

namespace quilo::desktop::cmd {

// Every group's commands, bound.
std::shared_ptr<const ipc::CommandTable> build_command_table();

// The interface's typed bindings of every declared command, as a TypeScript module; the
// error lists what makes them unusable (two records of one name).
[[nodiscard]] std::expected<std::string, std::string> command_bindings();

}  // namespace quilo::desktop::cmd
