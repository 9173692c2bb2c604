#include "quilo/rt/runtime.hpp"

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "quilo/base/error.hpp"
#include "quilo/log/log.hpp"
#include "quilo/platform/thread.hpp"

namespace quilo::rt {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> make_runtime(std::size_t workers = 2) {
  Runtime::Options options;
  options.worker_threads = workers;
  auto built = Runtime::build(options);
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

// Captures log lines written while it lives.
class LogCapture {
 public:
  LogCapture()
      : file_(std::tmpfile()),
        logger_(log::Filter::parse("trace"), log::Writer::File, file_, false),
        guard_(logger_) {}
  ~LogCapture() { std::fclose(file_); }
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  std::FILE* file_;
  log::Logger logger_;
  log::ScopedLoggerOverride guard_;
};

// Keeps the default panic hook's report off the test output.
class QuietPanics {
 public:
  QuietPanics() : previous_(base::set_panic_hook([](const PanicInfo&) {})) {}
  ~QuietPanics() { base::set_panic_hook(std::move(previous_)); }

 private:
  PanicHook previous_;
};

TEST(SpawnBlocking, ReturnsTheValueOrAJoinErrorForAPanic) {
  QuietPanics quiet;
  auto rt = make_runtime();
  auto [value, nothing, failed, thrown] = rt->block_on(
      [&]() -> asio::awaitable<
                std::tuple<std::expected<int, JoinError>, std::expected<void, JoinError>,
                           std::expected<std::string, JoinError>, std::expected<int, JoinError>>> {
        auto a = co_await rt->spawn_blocking([] { return 41 + 1; });
        auto b = co_await rt->spawn_blocking([] {});
        auto c = co_await rt->spawn_blocking([]() -> std::string { panic("index out of range"); });
        auto d = co_await rt->spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
        co_return std::tuple(std::move(a), std::move(b), std::move(c), std::move(d));
      }());
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);
  EXPECT_TRUE(nothing.has_value());
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().cancelled);
  EXPECT_EQ(failed.error().panic_message, "index out of range");
  EXPECT_EQ(failed.error().display(),
            fmt::format("task {} panicked with message \"index out of range\"", failed.error().task_id));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().panic_message, "disk gone");
  EXPECT_NE(thrown.error().task_id, failed.error().task_id);
}

TEST(SpawnBlocking, ResumesOnTheRuntimeAndRunsOffIt) {
  auto rt = make_runtime(1);
  auto ids = rt->block_on([&]() -> asio::awaitable<std::array<std::thread::id, 3>> {
    std::array<std::thread::id, 3> seen{};
    seen[0] = std::this_thread::get_id();
    auto inner = co_await rt->spawn_blocking([] { return std::this_thread::get_id(); });
    seen[1] = *inner;
    seen[2] = std::this_thread::get_id();
    co_return seen;
  }());
  EXPECT_NE(ids[0], ids[1]);  // the blocking job ran on a pool thread
  EXPECT_EQ(ids[0], ids[2]);  // the single worker resumed the task
}

// Jobs that each wait (up to one shared deadline) until all of them have started.
struct Rendezvous {
  explicit Rendezvous(int n) : expected(n), deadline(std::chrono::steady_clock::now() + 30s) {}
  bool arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex);
    if (++arrived == expected) cv.notify_all();
    return cv.wait_until(lock, deadline, [&] { return arrived >= expected; });
  }
  const int expected;
  const std::chrono::steady_clock::time_point deadline;
  int arrived = 0;
  std::mutex mutex;
  std::condition_variable cv;
};

TEST(SpawnBlocking, ManyJobsThatWaitForEachOtherAllRun) {
  // A pool of fixed size below the job count would leave the later jobs queued behind
  // the waiting ones until the deadline.
  constexpr int kJobs = 200;
  auto rt = make_runtime(2);
  Rendezvous rendezvous(kJobs);
  std::atomic<int> met{0};
  std::atomic<int> finished{0};
  // A coroutine lambda's captures die with the lambda; the task takes what it needs as
  // parameters, which live in its frame.
  auto job = [](Runtime* rt, Rendezvous* rendezvous, std::atomic<int>* met,
                std::atomic<int>* finished) -> asio::awaitable<void> {
    auto r = co_await rt->spawn_blocking([rendezvous] { return rendezvous->arrive_and_wait(); });
    if (r && *r) ++*met;
    ++*finished;
  };
  for (int i = 0; i < kJobs; ++i) rt->spawn(job(rt.get(), &rendezvous, &met, &finished));
  for (int i = 0; i < 6000 && finished.load() < kJobs; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(met.load(), kJobs);
  EXPECT_GE(rt->blocking_pool().thread_count(), std::size_t{kJobs});
}

TEST(BlockingPool, StaysWithinItsCapAndRetiresIdleThreads) {
  BlockingPool::Options options;
  options.max_threads = 3;
  options.keep_alive = 50ms;
  BlockingPool pool(options);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 30; ++i) {
    pool.submit([&] {
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
      std::this_thread::sleep_for(2ms);
      --running;
      ++done;
    });
  }
  for (int i = 0; i < 500 && done.load() < 30; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 30);
  EXPECT_LE(peak.load(), 3);
  EXPECT_LE(pool.thread_count(), std::size_t{3});
  for (int i = 0; i < 200 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  // A retired pool grows again on demand.
  std::promise<int> again;
  pool.submit([&] { again.set_value(7); });
  EXPECT_EQ(again.get_future().get(), 7);
}

TEST(BlockingPool, DestructionWaitsForQueuedJobs) {
  std::atomic<int> done{0};
  {
    BlockingPool::Options options;
    options.max_threads = 1;
    BlockingPool pool(options);
    for (int i = 0; i < 5; ++i) {
      pool.submit([&] {
        std::this_thread::sleep_for(5ms);
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 5);
}

TEST(Spawn, APanickingTaskIsLoggedAndTheRuntimeGoesOn) {
  QuietPanics quiet;
  LogCapture capture;
  auto rt = make_runtime();
  rt->spawn([]() -> asio::awaitable<void> {
    co_await sleep(1ms);
    panic("bad state");
  }());
  rt->spawn([]() -> asio::awaitable<void> {
    throw std::logic_error("plain exception");
    co_return;
  }());
  // The runtime still runs work after both failures.
  int after = rt->block_on([]() -> asio::awaitable<int> {
    co_await sleep(20ms);
    co_return 5;
  }());
  EXPECT_EQ(after, 5);
  std::string text = capture.text();
  EXPECT_NE(text.find(" ERROR quilo_base::rt: task "), std::string::npos) << text;
  EXPECT_NE(text.find("panicked with message \"bad state\""), std::string::npos) << text;
  EXPECT_NE(text.find("panicked with message \"plain exception\""), std::string::npos) << text;
}

TEST(BlockOn, ReturnsValuesAndCarriesAPanicToTheCaller) {
  QuietPanics quiet;
  auto rt = make_runtime();
  struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    int value;
  };
  auto got = rt->block_on([]() -> asio::awaitable<NoDefault> { co_return NoDefault(3); }());
  EXPECT_EQ(got.value, 3);
  rt->block_on([]() -> asio::awaitable<void> { co_return; }());
  EXPECT_THROW(rt->block_on([]() -> asio::awaitable<int> {
    panic("inside");
    co_return 0;
  }()),
               Panic);
}

TEST(BlockOn, FromAWorkerOfTheSameRuntimeIsRefused) {
  QuietPanics quiet;
  auto rt = make_runtime(1);
  std::string message = rt->block_on([&]() -> asio::awaitable<std::string> {
    try {
      rt->block_on([]() -> asio::awaitable<void> { co_return; }());
    } catch (const Panic& p) { co_return p.message(); }
    co_return std::string("no panic");
  }());
  EXPECT_NE(message.find("block_on"), std::string::npos) << message;
}

TEST(Sleep, WakesInOrderOfDuration) {
  auto rt = make_runtime(4);
  std::mutex mutex;
  std::vector<int> order;
  std::latch done(3);
  auto task = [](int ms, std::mutex* mutex, std::vector<int>* order,
                 std::latch* done) -> asio::awaitable<void> {
    co_await sleep(std::chrono::milliseconds(ms));
    {
      std::lock_guard<std::mutex> lock(*mutex);
      order->push_back(ms);
    }
    done->count_down();
  };
  for (int ms : {90, 10, 50}) rt->spawn(task(ms, &mutex, &order, &done));
  done.wait();
  EXPECT_EQ(order, (std::vector<int>{10, 50, 90}));
}

TEST(CancellationToken, CallbacksRunOnceAndChildrenFollowTheirParent) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  CancellationToken grandchild = child.child();
  int runs = 0;
  int removed_runs = 0;
  parent.on_cancel([&] { ++runs; });
  auto id = parent.on_cancel([&] { ++removed_runs; });
  parent.remove_callback(id);

  child.cancel();  // a child does not cancel its parent
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());

  CancellationToken other_child = parent.child();
  parent.cancel();
  parent.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);
  EXPECT_TRUE(other_child.is_cancelled());

  int late = 0;
  parent.on_cancel([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancellationToken, AwaitingResumesWhenCancelledFromAnotherThread) {
  auto rt = make_runtime();
  CancellationToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  rt->block_on(token.cancelled());
  EXPECT_TRUE(token.is_cancelled());
  canceller.join();
  // Already cancelled: completes at once.
  rt->block_on(token.cancelled());
}

TEST(CancellationToken, ARacingBranchStopsTheWait) {
  using namespace asio::experimental::awaitable_operators;
  auto rt = make_runtime();
  CancellationToken token;
  // Work finishing first ends the wait on the token; the token's callback is dropped.
  auto first = rt->block_on([&]() -> asio::awaitable<std::size_t> {
    auto r = co_await (sleep(10ms) || token.cancelled());
    co_return r.index();
  }());
  EXPECT_EQ(first, 0u);
  // The token firing first ends the work.
  CancellationToken second;
  std::thread canceller([second] {
    std::this_thread::sleep_for(10ms);
    second.cancel();
  });
  auto which = rt->block_on([&]() -> asio::awaitable<std::size_t> {
    auto r = co_await (sleep(10s) || second.cancelled());
    co_return r.index();
  }());
  canceller.join();
  EXPECT_EQ(which, 1u);
}

TEST(Runtime, ShutsDownWithTasksStillWaiting) {
  std::atomic<bool> job_ran{false};
  std::latch job_started(1);
  {
    auto rt = make_runtime();
    auto waiting = [](Runtime* rt, std::atomic<bool>* ran, std::latch* started) -> asio::awaitable<void> {
      co_await rt->spawn_blocking([ran, started] {
        started->count_down();
        std::this_thread::sleep_for(30ms);
        *ran = true;
      });
    };
    rt->spawn(waiting(rt.get(), &job_ran, &job_started));
    rt->spawn([]() -> asio::awaitable<void> { co_await sleep(1h); }());
    job_started.wait();
  }  // neither the hour-long sleep nor the blocking job's result keeps it from ending
  EXPECT_TRUE(job_ran.load());
}

TEST(JoinError, DisplaysCancellation) {
  JoinError error;
  error.task_id = 9;
  error.cancelled = true;
  EXPECT_EQ(error.display(), "task 9 was cancelled");
}

TEST(SpawnThread, NamesTheThreadAndGivesItTheStackSize) {
  std::string name;
  std::size_t stack = 0;
  // Larger than the usual default, so only the requested size passes (a reused cached
  // stack may be larger still).
  constexpr std::size_t kStack = 24 * 1024 * 1024;
  auto thread = spawn_thread("quilo-test-thread-long-name", kStack, [&] {
    name = std::string(current_thread_name());
    stack = platform::current_stack_size();
  });
  thread.join();
  EXPECT_EQ(name, "quilo-test-thread-long-name");
  EXPECT_GE(stack, kStack);
}

TEST(SpawnThread, APanicEndsOnlyThatThread) {
  QuietPanics quiet;
  LogCapture capture;
  auto thread = spawn_thread("quilo-doomed", 0, [] { panic("thread broke"); });
  thread.join();
  EXPECT_NE(capture.text().find("thread 'quilo-doomed' ended by a panic: thread broke"), std::string::npos);
}

}  // namespace
}  // namespace quilo::rt
