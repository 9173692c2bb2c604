#include "services/pick.hpp"

#include "quilo/rt/runtime.hpp"

namespace quilo::desktop {

asio::awaitable<PickAnswer> pick_file(std::shared_ptr<shell::AppHandle> app, shell::DialogRequest request) {
  // Built before the co_await: g++ 12 destroys some temporaries of a co_await expression twice.
  auto ask = [app, request = std::move(request)] { return app->backend().dialog(request); };
  auto answered = co_await app->runtime().spawn_blocking(std::move(ask));
  if (!answered) co_return std::unexpected(ipc::CommandError::internal(answered.error().display()));
  if (!*answered) co_return std::optional<std::filesystem::path>();
  const Json& chosen = **answered;
  if (!chosen.is_string() || chosen.get_ref<const std::string&>().empty() ||
      !std::filesystem::path(chosen.get<std::string>()).is_absolute())
    co_return std::unexpected(
        ipc::CommandError::internal("the dialog answered with a location that is no local path"));
  co_return std::optional<std::filesystem::path>(chosen.get<std::string>());
}

}  // namespace quilo::desktop
