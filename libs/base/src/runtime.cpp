#include "quilo/rt/runtime.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "quilo/base/error.hpp"
#include "quilo/log/log.hpp"
#include "quilo/platform/thread.hpp"

namespace quilo::rt {
namespace {
constexpr std::string_view kLogTarget = "quilo_base::rt";

// The runtime whose worker the calling thread is, if any.
thread_local const Runtime* t_worker_of = nullptr;
}  // namespace

std::string JoinError::display() const {
  if (cancelled) return fmt::format("task {} was cancelled", task_id);
  return fmt::format("task {} panicked with message \"{}\"", task_id, panic_message);
}

// ---------------------------------------------------------------------------------------
// Threads

std::thread spawn_thread(std::string name, std::size_t stack_size, std::function<void()> body) {
  auto run = [name = std::move(name), body = std::move(body)] {
    base::set_current_thread_name(name);
    base::ensure_signal_stack();
    try {
      body();
    } catch (...) {
      // The panic hook has already reported a panic; an escaping exception must not
      // take the whole process down with std::terminate.
      QLOG_ERROR("thread '{}' ended by a panic: {}", name, panic_message(std::current_exception()));
    }
  };
  return platform::start_thread(stack_size,
                                std::move(run));  // std::system_error when the thread cannot start
}

// ---------------------------------------------------------------------------------------
// Blocking pool

struct BlockingPool::Impl {
  Options options;
  std::mutex mutex;
  std::condition_variable work_cv;  // jobs queued or shutting down
  std::condition_variable done_cv;  // a thread ended
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool shutting_down = false;

  // Runs on each pool thread; `self` keeps the shared state alive until the thread has
  // let go of it, so the pool's destructor may return as soon as the count reaches zero.
  static void worker(std::shared_ptr<Impl> self) {
    std::unique_lock<std::mutex> lock(self->mutex);
    for (;;) {
      if (self->queue.empty()) {
        if (self->shutting_down) break;
        ++self->idle;
        bool woke = self->work_cv.wait_for(lock, self->options.keep_alive,
                                           [&] { return !self->queue.empty() || self->shutting_down; });
        --self->idle;
        if (!woke) break;  // idle for the whole keep-alive
        continue;
      }
      std::function<void()> job = std::move(self->queue.front());
      self->queue.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Jobs from spawn_blocking catch their own panics; this guards raw submit().
        QLOG_ERROR("blocking job panicked: {}", panic_message(std::current_exception()));
      }
      job = nullptr;  // release what the job holds before waiting again
      lock.lock();
    }
    // The thread's state in the crypto library (its random generator) goes before the pool
    // counts the thread as ended: a process that ends as soon as its pool is gone must not
    // race the thread's own clean-up.
    lock.unlock();
    OPENSSL_thread_stop();
    lock.lock();
    --self->threads;
    self->done_cv.notify_all();
  }
};

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : impl_(std::make_shared<Impl>()) {
  if (options.max_threads == 0) options.max_threads = 1;
  impl_->options = std::move(options);
}

BlockingPool::~BlockingPool() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->shutting_down = true;
  impl_->work_cv.notify_all();
  impl_->done_cv.wait(lock, [&] { return impl_->threads == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->queue.push_back(std::move(job));
  // A new thread whenever more jobs wait than idle threads can take, so a job that
  // waits for another job never starves it (below the cap).
  if (impl_->queue.size() > impl_->idle && impl_->threads < impl_->options.max_threads) {
    ++impl_->threads;
    lock.unlock();
    try {
      spawn_thread(impl_->options.thread_name, impl_->options.stack_size, [self = impl_] {
        Impl::worker(self);
      }).detach();
    } catch (const std::system_error& e) {
      lock.lock();
      --impl_->threads;
      bool stranded = impl_->threads == 0;
      lock.unlock();
      QLOG_ERROR("could not start a blocking thread: {}", e.what());
      if (stranded) panic(fmt::format("the blocking pool has no thread: {}", e.what()));
    }
    return;
  }
  impl_->work_cv.notify_one();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->threads;
}

// ---------------------------------------------------------------------------------------
// Runtime

struct Runtime::Impl {
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::atomic<std::uint64_t> next_id{1};
  std::optional<BlockingPool> pool;  // destroyed before the context: its jobs post into it

  explicit Impl(int concurrency) : context(concurrency) {}
};

Runtime::Runtime() = default;

Runtime::~Runtime() {
  if (!impl_) return;
  impl_->work.reset();
  impl_->context.stop();
  for (auto& worker : impl_->workers) {
    if (worker.joinable()) worker.join();
  }
  impl_->pool.reset();
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(Options options) {
  std::size_t count = options.worker_threads;
  if (count == 0) count = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> runtime(new Runtime());
  runtime->impl_ = std::make_unique<Impl>(static_cast<int>(count));
  Impl& impl = *runtime->impl_;
  impl.pool.emplace(options.blocking);
  impl.work.emplace(impl.context.get_executor());
  const Runtime* self = runtime.get();
  try {
    for (std::size_t i = 0; i < count; ++i) {
      impl.workers.push_back(spawn_thread("quilo-runtime-worker", options.stack_size, [self, &impl] {
        t_worker_of = self;
        for (;;) {
          try {
            impl.context.run();
            break;
          } catch (...) {
            // A handler that throws must not cost the runtime a worker.
            QLOG_ERROR("runtime handler panicked: {}", panic_message(std::current_exception()));
          }
        }
        t_worker_of = nullptr;
      }));
    }
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("could not start the async runtime: {}", e.what()));
  }
  return runtime;
}

asio::any_io_executor Runtime::executor() { return impl_->context.get_executor(); }

asio::io_context& Runtime::context() { return impl_->context; }

BlockingPool& Runtime::blocking_pool() { return *impl_->pool; }

std::uint64_t Runtime::next_task_id() { return impl_->next_id.fetch_add(1); }

void Runtime::spawn(asio::awaitable<void> task) {
  const std::uint64_t id = next_task_id();
  asio::co_spawn(impl_->context, std::move(task), [id](std::exception_ptr error) {
    if (!error) return;
    JoinError join;
    join.task_id = id;
    join.panic_message = panic_message(error);
    QLOG_ERROR("{}", join.display());
  });
}

namespace detail {
bool on_worker_of(const Runtime* runtime) { return t_worker_of == runtime; }

void block_on_from_worker() {
  panic("block_on called from a thread of the same runtime; it would wait on itself");
}
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Timers

asio::awaitable<void> sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------
// Cancellation

struct CancellationToken::State {
  std::mutex mutex;
  bool cancelled = false;
  std::uint64_t next_callback = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // A child's link to its parent, undone when the child goes away.
  std::weak_ptr<State> parent;
  std::uint64_t parent_callback = 0;

  ~State() {
    if (auto p = parent.lock()) remove(*p, parent_callback);
  }

  static void cancel(State& state) {
    std::map<std::uint64_t, std::function<void()>> run;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.cancelled) return;
      state.cancelled = true;
      run.swap(state.callbacks);
    }
    // Outside the lock: a callback may use this token again.
    for (auto& [id, callback] : run) callback();
  }

  static std::uint64_t add(State& state, std::function<void()> callback) {
    std::unique_lock<std::mutex> lock(state.mutex);
    std::uint64_t id = state.next_callback++;
    if (state.cancelled) {
      lock.unlock();
      callback();
      return id;
    }
    state.callbacks.emplace(id, std::move(callback));
    return id;
  }

  static void remove(State& state, std::uint64_t id) {
    std::function<void()> dropped;
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.callbacks.find(id);
    if (it == state.callbacks.end()) return;
    dropped = std::move(it->second);  // destroyed after the lock is released
    state.callbacks.erase(it);
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { State::cancel(*state_); }

bool CancellationToken::is_cancelled() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->cancelled;
}

CancellationToken CancellationToken::child() const {
  CancellationToken child;
  std::weak_ptr<State> weak = child.state_;
  child.state_->parent = state_;
  child.state_->parent_callback = State::add(*state_, [weak] {
    if (auto c = weak.lock()) State::cancel(*c);
  });
  return child;
}

std::uint64_t CancellationToken::on_cancel(std::function<void()> callback) const {
  return State::add(*state_, std::move(callback));
}

void CancellationToken::remove_callback(std::uint64_t id) const { State::remove(*state_, id); }

asio::awaitable<void> CancellationToken::cancelled() const {
  auto state = state_;
  auto initiate = [state](auto handler) {
    using Handler = decltype(handler);
    // Completed once, by whichever comes first: the token's cancellation (success) or
    // the awaiting operation being cancelled itself (operation_aborted).
    struct Wait {
      using Work = asio::executor_work_guard<asio::associated_executor_t<Handler>>;
      explicit Wait(Work w) : work(std::move(w)) {}
      std::mutex mutex;
      std::optional<Handler> handler;
      Work work;
      std::uint64_t callback = 0;
    };
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto wait = std::make_shared<Wait>(asio::make_work_guard(executor));
    wait->handler.emplace(std::move(handler));
    auto complete = [wait](std::error_code ec) {
      std::optional<Handler> h;
      {
        std::lock_guard<std::mutex> lock(wait->mutex);
        if (!wait->handler) return;
        h.emplace(std::move(*wait->handler));
        wait->handler.reset();
      }
      auto target = wait->work.get_executor();
      asio::post(target, [wait, h = std::move(h), ec]() mutable {
        wait->work.reset();
        std::move (*h)(ec);
      });
    };
    if (slot.is_connected()) {
      slot.assign([complete, wait, state](asio::cancellation_type) {
        State::remove(*state, wait->callback);
        complete(asio::error::operation_aborted);
      });
    }
    std::uint64_t id = State::add(*state, [complete] { complete(std::error_code{}); });
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->callback = id;
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(std::move(initiate),
                                                                                       asio::use_awaitable);
}

}  // namespace quilo::rt
