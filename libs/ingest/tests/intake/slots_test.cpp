// The job slots: who gets a slot, in which order, and what happens to the slot of a waiter
// that gives up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "quilo/ingest/intake/slots.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "intake_support.hpp"

namespace quilo::ingest::testing {
namespace {

// Jobs asking for slots on a runtime; each keeps its permit until the test lets it go.
class Queue {
 public:
  explicit Queue(std::size_t slots) : slots_(JobSlots::create(slots)) {}
  ~Queue() {
    for (auto& [id, token] : give_up_) token.cancel();
    // The waiting tasks end with the runtime, before what they write to goes away.
    rt_.reset();
    held_.clear();
  }

  // Job `id` asks for a slot; it gives up when `give_up(id)` is called.
  void ask(std::uint64_t id, std::uint8_t priority) {
    rt::CancellationToken token;
    give_up_[id] = token;
    const std::size_t waiting_before = slots_->waiting_count();
    const std::size_t held_before = held().size();
    rt_->spawn(wait_for_slot(this, id, priority, token));
    // The request is in the queue, or served, before the next one is made.
    EXPECT_TRUE(
        eventually([&] { return slots_->waiting_count() > waiting_before || held().size() > held_before; }));
  }
  void give_up(std::uint64_t id) { give_up_[id].cancel(); }
  void release(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.erase(id);
  }
  std::vector<std::uint64_t> held() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::uint64_t> ids;
    for (auto& [id, permit] : held_) ids.push_back(id);
    return ids;
  }
  std::vector<std::uint64_t> order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }
  JobSlots& slots() { return *slots_; }

 private:
  static asio::awaitable<void> wait_for_slot(Queue* q, std::uint64_t id, std::uint8_t priority,
                                             rt::CancellationToken token) {
    auto waiting = q->slots_->acquire(id, priority, token);
    auto got = co_await std::move(waiting);
    if (!got) co_return;
    std::lock_guard<std::mutex> lock(q->mutex_);
    q->held_.emplace(id, std::move(*got));
    q->order_.push_back(id);
  }

  std::unique_ptr<rt::Runtime> rt_ = make_runtime();
  std::shared_ptr<JobSlots> slots_;
  std::map<std::uint64_t, rt::CancellationToken> give_up_;
  std::mutex mutex_;
  std::map<std::uint64_t, SlotPermit> held_;
  std::vector<std::uint64_t> order_;
};

TEST(JobSlots, ServesByPriorityThenArrivalAndNeverLetsALaterJobOvertake) {
  Queue q(2);
  q.ask(1, kPriorityUser);
  q.ask(2, kPriorityUser);
  q.ask(3, kPriorityBackground);
  q.ask(4, kPriorityUser);
  q.ask(5, kPriorityUser);
  EXPECT_EQ(q.held(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(q.slots().free_slots(), 0u);
  q.release(1);
  ASSERT_TRUE(eventually([&] { return q.order().size() == 3; }));
  // A job that arrives after the release queues behind the waiting ones.
  q.ask(6, kPriorityUser);
  for (std::uint64_t id : {2, 4, 5}) {
    const std::size_t served = q.order().size();
    q.release(id);
    ASSERT_TRUE(eventually([&] { return q.order().size() == served + 1; }));
  }
  EXPECT_EQ(q.order(), (std::vector<std::uint64_t>{1, 2, 4, 5, 6, 3}));
}

TEST(JobSlots, PromotedJobsGoFirstInTheOrderTheyWerePromoted) {
  Queue q(1);
  q.ask(1, kPriorityUser);
  q.ask(2, kPriorityUser);
  q.ask(3, kPriorityBackground);
  q.ask(4, kPriorityBackground);
  q.slots().promote(3);
  q.slots().promote(4);
  // Promoting the running job or an unknown one changes nothing.
  q.slots().promote(1);
  q.slots().promote(99);
  for (std::uint64_t id : {1, 3, 4}) {
    const std::size_t served = q.order().size();
    q.release(id);
    ASSERT_TRUE(eventually([&] { return q.order().size() == served + 1; }));
  }
  EXPECT_EQ(q.order(), (std::vector<std::uint64_t>{1, 3, 4, 2}));
}

TEST(JobSlots, AWaiterThatGivesUpIsSkippedAndTheSlotMovesOn) {
  Queue q(1);
  q.ask(1, kPriorityUser);
  q.ask(2, kPriorityUser);
  q.ask(3, kPriorityUser);
  q.give_up(2);
  q.release(1);
  ASSERT_TRUE(eventually([&] { return q.order().size() == 2; }));
  EXPECT_EQ(q.order(), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(q.slots().free_slots(), 0u);
  // With nobody left waiting, the slot becomes free again.
  q.release(3);
  EXPECT_TRUE(eventually([&] { return q.slots().free_slots() == 1; }));
  EXPECT_EQ(q.slots().waiting_count(), 0u);
}

TEST(JobSlots, NeverHandsOutMoreSlotsThanItHasUnderManyJobs) {
  Queue q(2);
  for (std::uint64_t id = 0; id < 40; ++id) q.ask(id, static_cast<std::uint8_t>(id % 3));
  // Jobs 0 and 1 hold slots at once; nine of the waiting ones give up.
  for (std::uint64_t id = 4; id < 40; id += 4) q.give_up(id);
  std::size_t most = 0;
  for (int round = 0; round < 40; ++round) {
    auto held = q.held();
    most = std::max(most, held.size());
    if (!held.empty()) q.release(held.front());
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(eventually([&] {
    auto held = q.held();
    for (auto id : held) q.release(id);
    return q.order().size() == 31 && q.held().empty();
  }));
  EXPECT_LE(most, 2u);
  EXPECT_TRUE(eventually([&] { return q.slots().free_slots() == 2; }));
}

}  // namespace
}  // namespace quilo::ingest::testing
