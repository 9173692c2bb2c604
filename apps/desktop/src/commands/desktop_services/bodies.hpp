#pragma once
// What the group's sources share: the declarations and each file's registration.

#include "commands/desktop_services/declarations.hpp"

namespace quilo::desktop::cmd::desktop_services {

void register_web_view_commands(ipc::CommandTable& table);

}  // namespace quilo::desktop::cmd::desktop_services
