#pragma once
// The asynchronous runtime: an Asio executor driven by a fixed set of worker threads,
// plus a blocking pool that grows on demand for work that waits on files, the database
// or other processes. Panics inside spawned work become JoinError values.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "quilo/base/thread.hpp"

namespace quilo::rt {

// A task that ended by panicking or was cancelled before it finished.
struct JoinError {
  std::uint64_t task_id = 0;
  bool cancelled = false;
  std::string panic_message;
  // "task {id} panicked with message \"{msg}\"" or "task {id} was cancelled"
  std::string display() const;
};

// The blocking pool: threads are created when every existing one is busy (up to
// `max_threads`), and an idle thread exits after `keep_alive`.
class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::milliseconds keep_alive{10'000};
    std::size_t stack_size = 8 * 1024 * 1024;
    std::string thread_name = "quilo-blocking";
  };
  BlockingPool();
  explicit BlockingPool(Options options);
  ~BlockingPool();  // waits for queued and running jobs
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> job);
  std::size_t thread_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the pool's threads, which outlive a job
};

class Runtime {
 public:
  struct Options {
    std::size_t worker_threads = 0;  // 0: one per processor
    std::size_t stack_size = 8 * 1024 * 1024;
    BlockingPool::Options blocking{};
  };
  [[nodiscard]] static std::expected<std::unique_ptr<Runtime>, std::string> build(Options options);
  [[nodiscard]] static std::expected<std::unique_ptr<Runtime>, std::string> build() {
    return build(Options{});
  }
  ~Runtime();  // stops the executor and joins the workers

  asio::any_io_executor executor();
  asio::io_context& context();
  BlockingPool& blocking_pool();

  // Runs `task` detached; a panic inside it is logged (target "quilo_base::rt") and does
  // not end the process.
  void spawn(asio::awaitable<void> task);

  // Runs `f` on the blocking pool and resumes the caller with its result, or a JoinError
  // when `f` panicked.
  template <class F>
  asio::awaitable<std::expected<std::invoke_result_t<F>, JoinError>> spawn_blocking(F f);

  // Runs `task` on the runtime and waits for its result; a panic inside the task continues
  // on the caller. Called from one of this runtime's workers, it panics instead of
  // waiting on itself (the blocking pool's threads may call it).
  template <class T>
  T block_on(asio::awaitable<T> task);

  std::uint64_t next_task_id();

 private:
  Runtime();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Suspends the calling coroutine.
asio::awaitable<void> sleep(std::chrono::milliseconds duration);

// A cancellation flag shared by a task and whoever may cancel it; cancelled() can be
// awaited, and children cancel with their parent (not the other way round). Copies share
// the flag. Awaiting cancelled() inside `a || token.cancelled()` ends the wait when `a`
// finishes first.
class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const;
  CancellationToken child() const;
  // Runs `callback` once when cancelled (at once if already cancelled); returns an id.
  std::uint64_t on_cancel(std::function<void()> callback) const;
  void remove_callback(std::uint64_t id) const;
  asio::awaitable<void> cancelled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Starts a named thread with the given stack size (0: the system's default; see
// quilo/base/thread.hpp for names). A panic escaping `body` is logged and ends only that
// thread. Throws std::system_error, as std::thread does, when no thread can be started.
std::thread spawn_thread(std::string name, std::size_t stack_size, std::function<void()> body);
using base::current_thread_name;
using base::set_current_thread_name;

}  // namespace quilo::rt

#include "quilo/rt/runtime_impl.hpp"
