#pragma once
// The frame that every library command runs in: its database and file work goes to the
// runtime's blocking pool, where the signed-in profile's library is opened and handed to the
// work; a core error becomes the command error record, and a work that panicked or was
// cancelled becomes an `internal` error carrying the runtime's description of the task.

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <type_traits>
#include <utility>

#include "app/state.hpp"
#include "quilo/core/command_error.hpp"
#include "quilo/core/db.hpp"
#include "quilo/ipc/command_error.hpp"
#include "quilo/rt/runtime.hpp"

namespace quilo::desktop::cmd::library {

namespace detail {

template <class T>
struct work_value {
  using type = T;
};
template <class T, class E>
struct work_value<std::expected<T, E>> {
  using type = T;
};

// A work result (a plain value, or std::expected with a core or command error) as a CmdResult.
template <class R>
auto to_command_result(R&& result) {
  using V = std::remove_cvref_t<R>;
  using T = typename work_value<V>::type;
  if constexpr (std::is_same_v<V, T>) {
    return ipc::CmdResult<T>(std::forward<R>(result));
  } else {
    using E = typename V::error_type;
    if (result) {
      if constexpr (std::is_void_v<T>) return ipc::CmdResult<void>();
      else return ipc::CmdResult<T>(std::move(*result));
    }
    if constexpr (std::is_same_v<E, ipc::CommandError>) {
      return ipc::CmdResult<T>(std::unexpected(std::move(result).error()));
    } else {
      return ipc::CmdResult<T>(std::unexpected(ipc::ToCommandError<E>::convert(std::move(result).error())));
    }
  }
}

}  // namespace detail

// What a work closure `F(core::Db&)` yields, as the command's value type.
template <class F>
using WorkValue = typename detail::work_value<std::remove_cvref_t<std::invoke_result_t<F&, core::Db&>>>::type;

// Runs `work` once on the blocking pool with the signed-in profile's library. The closure
// owns what was moved into it; `state` is kept alive until it ends. Without a signed-in
// profile the closure does not run and the answer is `not_found` "not found: signed-in profile".
template <class F>
asio::awaitable<ipc::CmdResult<WorkValue<F>>> with_library_blocking(rt::Runtime& runtime,
                                                                    std::shared_ptr<AppState> state, F work) {
  using T = WorkValue<F>;
  // Built before the co_await: g++ 12 destroys some temporaries of a co_await expression twice.
  auto task = [state = std::move(state), work = std::move(work)]() mutable -> ipc::CmdResult<T> {
    // The state and the work are let go here, on the pool, before the answer is delivered, so
    // that nothing of the command outlives its answer (the pool may drop the closure later).
    auto held_state = std::move(state);
    auto held_work = std::move(work);
    auto db = open_library_db(*held_state);
    if (!db) return std::unexpected(core::command_error_from_core(std::move(db).error()));
    return detail::to_command_result(held_work(*db));
  };
  auto joined = co_await runtime.spawn_blocking(std::move(task));
  if (!joined) co_return std::unexpected(ipc::CommandError::internal(joined.error().display()));
  co_return std::move(*joined);
}

// The library handle itself, for commands that do asynchronous work of their own with it.
inline asio::awaitable<ipc::CmdResult<core::Db>> library_handle(rt::Runtime& runtime,
                                                                std::shared_ptr<AppState> state) {
  return with_library_blocking(runtime, std::move(state), [](core::Db& db) { return db; });
}

}  // namespace quilo::desktop::cmd::library
