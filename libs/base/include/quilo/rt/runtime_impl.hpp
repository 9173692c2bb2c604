#pragma once
// Template definitions of quilo/rt/runtime.hpp.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "quilo/base/error.hpp"

namespace quilo::rt {
namespace detail {

// Runs `f`, turning a panic (or any other exception) into a JoinError for task `id`.
template <class F>
[[nodiscard]] std::expected<std::invoke_result_t<F>, JoinError> run_catching(F& f, std::uint64_t id) {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (...) {
    JoinError error;
    error.task_id = id;
    error.panic_message = ::quilo::panic_message(std::current_exception());
    return std::unexpected(std::move(error));
  }
}

// Whether the calling thread is one of `runtime`'s workers.
bool on_worker_of(const Runtime* runtime);
[[noreturn]] void block_on_from_worker();

}  // namespace detail

template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, JoinError>> Runtime::spawn_blocking(F f) {
  using Result = std::expected<std::invoke_result_t<F>, JoinError>;
  const std::uint64_t id = next_task_id();
  BlockingPool& pool = blocking_pool();
  auto initiate = [&pool, id, f = std::move(f)](auto handler) mutable {
    using Handler = decltype(handler);
    // The pool takes copyable jobs; the completion handler is move-only, so the job
    // shares one state that carries it. The work guard keeps the awaiting executor
    // alive until the result is delivered.
    struct State {
      F f;
      Handler handler;
      asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    };
    auto executor = asio::get_associated_executor(handler);
    auto state =
        std::make_shared<State>(State{std::move(f), std::move(handler), asio::make_work_guard(executor)});
    pool.submit([state, id] {
      Result result = detail::run_catching(state->f, id);
      auto target = state->work.get_executor();
      asio::post(target, [state, result = std::move(result)]() mutable {
        state->work.reset();
        std::move(state->handler)(std::move(result));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(std::move(initiate),
                                                                                        asio::use_awaitable);
}

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
  if (detail::on_worker_of(this)) detail::block_on_from_worker();
  struct Waiter {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  };
  auto waiter = std::make_shared<Waiter>();
  // The result is stored by a wrapper coroutine, so T need not be default-constructible.
  auto run = [](asio::awaitable<T> inner, std::shared_ptr<Waiter> w) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      w->value.emplace(true);
    } else {
      auto result = co_await std::move(inner);
      w->value.emplace(std::move(result));
    }
  };
  asio::co_spawn(executor(), run(std::move(task), waiter), [waiter](std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(waiter->mutex);
    waiter->error = std::move(error);
    waiter->done = true;
    waiter->done_cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(waiter->mutex);
  waiter->done_cv.wait(lock, [&] { return waiter->done; });
  // A panic inside the task continues on the caller, as if the task had run here.
  if (waiter->error) std::rethrow_exception(waiter->error);
  if constexpr (!std::is_void_v<T>) return std::move(*waiter->value);
}

}  // namespace quilo::rt
