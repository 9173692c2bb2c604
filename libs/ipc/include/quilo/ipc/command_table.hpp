#pragma once
// The table of bound commands: each index name that this build serves, with its wrapper.
// Bodies are bound through bind() (bind.hpp), which checks each one against its
// declaration; this header stays light, for code that only builds or passes a table on.

#include <exception>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quilo/ipc/command_error.hpp"
#include "quilo/ipc/command_index.hpp"
#include "quilo/ipc/wire.hpp"

namespace quilo::ipc {

struct TaskLauncher;  // where asynchronous commands start their tasks (dispatch.hpp)

// One plain function per command: everything else a wrapper needs is in its declaration.
using SyncWrapper = void (*)(InvokeRequest);
using AsyncWrapper = void (*)(InvokeRequest, const TaskLauncher&);

struct CommandEntry {
  const IndexEntry* index = nullptr;
  SyncWrapper sync = nullptr;    // set for Mode::Sync
  AsyncWrapper async = nullptr;  // set for Mode::Async
};

// The internal error of a body that panicked.
CommandError panicked_error(std::string_view command, const std::exception_ptr& error);
// The answer of an index name that no body is bound to in this build.
CommandError unavailable_error(std::string_view command);

class CommandTable {
 public:
  // Binds the entry's index name. Panics when the name is bound already or the entry has
  // no wrapper of its mode.
  void add(CommandEntry command);

  // The bound entry for exactly this name, or nullptr.
  const CommandEntry* find(std::string_view name) const noexcept;
  std::size_t bound_count() const { return entries_.size(); }
  // The bound names, in index order.
  std::vector<std::string_view> bound_names() const;

 private:
  std::unordered_map<std::string_view, CommandEntry> entries_;
};

}  // namespace quilo::ipc
