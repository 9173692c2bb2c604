#pragma once
// The library's errors as the interface receives them: `kind` by the error's variant,
// `message` its display text.

#include "quilo/core/error.hpp"
#include "quilo/ipc/command_error.hpp"

namespace quilo::core {
ipc::CommandError command_error_from_core(CoreError error);
}

template <>
struct quilo::ipc::ToCommandError<quilo::core::CoreError> {
  static CommandError convert(core::CoreError e) { return core::command_error_from_core(std::move(e)); }
};
