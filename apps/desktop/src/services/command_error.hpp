#pragma once
// Library errors as the interface receives them: kind by variant, message = display text.

#include "quilo/core/error.hpp"
#include "quilo/ipc/command_error.hpp"

namespace quilo::desktop::services {
ipc::CommandError command_error_from_core(core::CoreError error);
}

template <>
struct quilo::ipc::ToCommandError<quilo::core::CoreError> {
  static CommandError convert(core::CoreError e) {
    return desktop::services::command_error_from_core(std::move(e));
  }
};
