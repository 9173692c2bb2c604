#pragma once
// The rejection record of a failing command: a short snake_case `kind` the interface
// branches on, and the user-facing `message`. On the wire: {"kind","message"}, in order.
// Each library's one error type converts to it beside its own error type: a
// ToCommandError specialisation in the library's command_error.hpp.

#include <concepts>
#include <expected>
#include <string>
#include <utility>

#include "quilo/base/json_fwd.hpp"

namespace quilo::ipc {

struct CommandError {
  std::string kind;
  std::string message;

  static CommandError internal(std::string message) { return {"internal", std::move(message)}; }
  static CommandError io(std::string message) { return {"io", std::move(message)}; }
  static CommandError invalid(std::string message) { return {"invalid", std::move(message)}; }
  static CommandError not_found(std::string message) { return {"not_found", std::move(message)}; }

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

template <class T>
using CmdResult = std::expected<T, CommandError>;

// The rejection value: exactly {"kind": ..., "message": ...}.
Json serialize_command_error(CommandError error);

// How an error type of another module becomes a CommandError; one specialisation per type.
template <class E>
struct ToCommandError;

template <>
struct ToCommandError<CommandError> {
  static CommandError convert(CommandError e) { return e; }
};

template <class E>
concept CommandErrorSource = requires(E e) {
  { ToCommandError<E>::convert(std::move(e)) } -> std::same_as<CommandError>;
};

}  // namespace quilo::ipc
