#pragma once
// Every command group of this build, each listed once with its declarations and its
// registration. A new group adds its declarations header and one entry to kGroups.

#include <tuple>

#include "commands/dispatch/declarations.hpp"
#include "commands/metadata_commands/declarations.hpp"
#include "commands/organisation_commands/declarations.hpp"
#include "commands/source_commands/declarations.hpp"

namespace quilo::desktop::cmd {

template <class List>
struct CommandGroup {
  const List& commands;  // the group's ipc::command_list
  void (*register_commands)(ipc::CommandTable&);
};

inline constexpr std::tuple kGroups{
    CommandGroup{dispatch::kCommands, &dispatch::register_commands},
    CommandGroup{metadata_commands::kCommands, &metadata_commands::register_commands},
    CommandGroup{organisation_commands::kCommands, &organisation_commands::register_commands},
    CommandGroup{source_commands::kCommands, &source_commands::register_commands},
};

}  // namespace quilo::desktop::cmd
