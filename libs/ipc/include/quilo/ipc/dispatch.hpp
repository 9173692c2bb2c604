#pragma once
// The invoke dispatcher: routes each call to its bound command. Synchronous commands run
// on the calling thread; asynchronous ones become tasks on the runtime's executor.

#include <asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "quilo/ipc/command_table.hpp"
#include "quilo/ipc/wire.hpp"

namespace quilo::ipc {

struct TaskLauncher {
  asio::any_io_executor executor;
};

// Holds no state of its own between calls.
class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<const CommandTable> table, asio::any_io_executor executor);

  // True when the name is a command (the call is now that command's to answer); false
  // when no command has the name (the request is released unanswered; the shell rejects
  // it with not_found_text). An index name that this build does not bind answers that
  // it is not available.
  bool invoke(InvokeRequest request);

  // "Command {} not found"
  static std::string not_found_text(std::string_view name);

 private:
  std::shared_ptr<const CommandTable> table_;
  TaskLauncher launcher_;
};

}  // namespace quilo::ipc
