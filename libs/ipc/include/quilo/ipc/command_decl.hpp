#pragma once
// A command's declaration: its name, mode and owner as the command index has them, its
// parameters in declaration order and the record it resolves with. Declarations are
// constants checked against the index while the program compiles, so a misspelt name, a
// wrong mode or a wrong owner stops the build instead of the start:
//
//   namespace commands {
//   inline constexpr auto ping =
//       ipc::sync_command<PingReply>("ping", ipc::Owner::dispatch, ipc::Arg<std::string>{"message"});
//   }
//   inline constexpr auto kCommands = ipc::command_list(commands::ping);
//
// The parameter descriptors (Arg, OptArg, StateArg, ChannelArg, BodyArg) are in decode.hpp.
// The command table binds bodies to declarations (bind.hpp), and the interface's typed
// bindings are generated from them (typescript.hpp). The result type is what the body
// yields on success: void (null), Bytes (a raw reply), Json, or a type with a JSON form.

#include <cstddef>
#include <string_view>
#include <tuple>

#include "quilo/ipc/arg_source.hpp"
#include "quilo/ipc/command_index.hpp"

namespace quilo::ipc {

template <Mode M, class R, class... P>
struct CommandDecl {
  static constexpr Mode mode = M;
  using result_type = R;
  using params_type = std::tuple<P...>;

  std::size_t position;  // the command's row of kCommandIndex
  std::tuple<P...> params;

  constexpr const IndexEntry& entry() const { return kCommandIndex[position]; }
  constexpr std::string_view name() const { return entry().name; }
  constexpr Owner owner() const { return entry().owner; }
};

namespace detail {

// A payload key is the camelCase form of a parameter's name: a lower-case letter, then
// letters and digits.
consteval bool is_camel_case_key(std::string_view key) {
  if (key.empty() || key[0] < 'a' || key[0] > 'z') return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

template <class P>
consteval std::string_view payload_key(const P& param) {
  if constexpr (arg_source<P> == ArgSource::Member || arg_source<P> == ArgSource::OptionalMember ||
                arg_source<P> == ArgSource::Channel)
    return param.key;
  else return {};
}

// Each failed check below is a compile error that shows the throw's text.
template <class... P>
consteval std::size_t checked_position(std::string_view name, Mode mode, Owner owner, const P&... params) {
  std::size_t position = index_position(name);
  if (position == kCommandCount) throw "the command name is not in the command index";
  const IndexEntry& entry = kCommandIndex[position];
  if (entry.mode != mode) throw "the command's mode differs from its mode in the command index";
  if (entry.owner != owner) throw "the command's owner differs from its owner in the command index";
  std::string_view keys[] = {std::string_view(), payload_key(params)...};
  for (std::size_t i = 1; i <= sizeof...(P); ++i) {
    if (keys[i].empty()) continue;
    if (!is_camel_case_key(keys[i]))
      throw "a payload key is camelCase: a lower-case letter, then letters and digits";
    for (std::size_t j = 1; j < i; ++j)
      if (keys[j] == keys[i]) throw "two parameters read the same payload key";
  }
  return position;
}

}  // namespace detail

// A command run on the delivering thread; answers before the dispatcher returns.
template <class R, class... P>
consteval CommandDecl<Mode::Sync, R, P...> sync_command(std::string_view name, Owner owner, P... params) {
  return {detail::checked_position(name, Mode::Sync, owner, params...), std::tuple<P...>(params...)};
}

// A command run as a task on the runtime.
template <class R, class... P>
consteval CommandDecl<Mode::Async, R, P...> async_command(std::string_view name, Owner owner, P... params) {
  return {detail::checked_position(name, Mode::Async, owner, params...), std::tuple<P...>(params...)};
}

// The declarations of one command group, each name once.
template <class... D>
consteval std::tuple<D...> command_list(D... decls) {
  std::size_t positions[] = {kCommandCount, decls.position...};
  for (std::size_t i = 1; i <= sizeof...(D); ++i)
    for (std::size_t j = 1; j < i; ++j)
      if (positions[i] == positions[j]) throw "a command is declared twice in one command list";
  return std::tuple<D...>(decls...);
}

}  // namespace quilo::ipc
