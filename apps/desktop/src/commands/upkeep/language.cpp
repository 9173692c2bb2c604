// The interface's language reaches the backend and the account.
#include "services/language.hpp"
#include "app/state.hpp"
#include "commands/upkeep/declarations.hpp"
#include "quilo/ipc/bind.hpp"
#include "quilo/rt/runtime.hpp"

namespace quilo::desktop::cmd::upkeep {
namespace {

// The account's request blocks, so the whole change runs on the blocking pool; whatever
// becomes of it, the answer is null.
asio::awaitable<ipc::CmdResult<void>> app_set_language(std::shared_ptr<shell::AppHandle> app,
                                                       std::shared_ptr<AppState> state, std::string code) {
  // Built before the co_await: g++ 12 destroys some temporaries of a co_await expression twice.
  auto work = [state = std::move(state), code = std::move(code)] { set_application_language(*state, code); };
  (void)co_await app->runtime().spawn_blocking(std::move(work));
  co_return ipc::CmdResult<void>{};
}
}  // namespace

void register_commands(ipc::CommandTable& t) { ipc::bind<&app_set_language, commands::app_set_language>(t); }

}  // namespace quilo::desktop::cmd::upkeep
