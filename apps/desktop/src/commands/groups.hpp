#pragma once
// Every command group of this build, each listed once with its declarations and its
// registration. A new group adds its declarations header and one entry to kGroups.

#include <tuple>

#include "commands/desktop_services/declarations.hpp"
#include "commands/dispatch/declarations.hpp"
#include "commands/metadata_commands/declarations.hpp"
#include "commands/organisation_commands/declarations.hpp"
#include "commands/source_commands/declarations.hpp"
#include "commands/upkeep/declarations.hpp"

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
    CommandGroup{desktop_services::kCommands, &desktop_services::register_commands},
    CommandGroup{upkeep::kCommands, &upkeep::register_commands},
};

}  // namespace quilo::desktop::cmd
