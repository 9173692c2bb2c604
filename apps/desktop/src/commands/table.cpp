// The command table and the typed bindings, both from the list of groups.
#include <tuple>

#include "commands/commands.hpp"
#include "commands/groups.hpp"
#include "quilo/ipc/command_table.hpp"
#include "quilo/ipc/typescript.hpp"

namespace quilo::desktop::cmd {

std::shared_ptr<const ipc::CommandTable> build_command_table() {
  auto table = std::make_shared<ipc::CommandTable>();
  std::apply([&](const auto&... group) { (group.register_commands(*table), ...); }, kGroups);
  return table;
}

std::expected<std::string, std::string> command_bindings() {
  ipc::TsBindings bindings;
  std::apply([&](const auto&... group) { (bindings.add_commands(group.commands), ...); }, kGroups);
  if (!bindings.errors().empty()) {
    std::string text;
    for (const auto& e : bindings.errors()) text += (text.empty() ? "" : "; ") + e;
    return std::unexpected(std::move(text));
  }
  return bindings.render();
}

}  // namespace quilo::desktop::cmd
