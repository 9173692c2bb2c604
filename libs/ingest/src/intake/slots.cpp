#include "quilo/ingest/intake/slots.hpp"

#include <asio/this_coro.hpp>

#include <functional>
#include <mutex>

#include "quilo/rt/runtime.hpp"

namespace quilo::ingest {
namespace {
// A lock left poisoned by a crash elsewhere is used all the same: the queue's few map
// operations leave it whole between statements.
template <class T>
base::MutexGuard<T> lock_anyway(base::Mutex<T>& mutex) {
  auto locked = mutex.lock();
  if (locked) return std::move(*locked);
  return std::move(locked.error().guard);
}
}  // namespace

// One queue entry's hand-over: a releasing job marks the slot delivered and wakes the
// waiter; a waiter that gave up closes it, and a slot delivered but never taken moves on.
struct JobSlots::HandOver {
  std::mutex mutex;
  bool closed = false;
  bool delivered = false;
  bool taken = false;
  rt::CancellationToken wake;  // fired once, when the slot is delivered

  // False when the waiter gave up: the slot stays with the releasing side.
  bool deliver() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return false;
      delivered = true;
    }
    wake.cancel();
    return true;
  }
  // True when a slot had been delivered and must now be passed on.
  bool close() {
    std::lock_guard<std::mutex> lock(mutex);
    if (taken || closed) return false;
    closed = true;
    return delivered;
  }
  bool take() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!delivered || closed) return false;
    taken = true;
    return true;
  }
};

SlotPermit& SlotPermit::operator=(SlotPermit&& other) noexcept {
  if (this != &other) {
    reset();
    slots_ = std::move(other.slots_);
  }
  return *this;
}

SlotPermit::~SlotPermit() { reset(); }

void SlotPermit::reset() {
  if (auto slots = std::move(slots_)) slots->release();
}

JobSlots::JobSlots(std::size_t slot_count) { lock_anyway(state_)->free = slot_count; }

std::shared_ptr<JobSlots> JobSlots::create(std::size_t slot_count) {
  return std::shared_ptr<JobSlots>(new JobSlots(slot_count));
}

JobSlots::Ticket::~Ticket() {
  if (hand_over_ && hand_over_->close() && slots_) slots_->release();
}

JobSlots::Ticket JobSlots::enqueue(std::uint64_t job_id, std::uint8_t priority) {
  Ticket ticket;
  ticket.slots_ = shared_from_this();
  auto state = lock_anyway(state_);
  if (state->free > 0 && state->waiting.empty()) {
    --state->free;
    ticket.ready_.emplace(ticket.slots_);
    return ticket;
  }
  ticket.hand_over_ = std::make_shared<HandOver>();
  Key key{priority, state->next_seq++};
  state->waiting.emplace(key, Waiter{job_id, ticket.hand_over_});
  state->waiting_index[job_id] = key;
  return ticket;
}

asio::awaitable<std::optional<SlotPermit>> JobSlots::acquire(std::uint64_t job_id, std::uint8_t priority,
                                                             rt::CancellationToken give_up) {
  Ticket ticket = enqueue(job_id, priority);
  auto waiting = wait(std::move(ticket), std::move(give_up));
  co_return co_await std::move(waiting);
}

asio::awaitable<std::optional<SlotPermit>> JobSlots::wait(Ticket ticket, rt::CancellationToken give_up) {
  if (ticket.ready_) co_return std::move(ticket.ready_);
  auto self = ticket.slots_;
  auto hand_over = std::move(ticket.hand_over_);
  if (!self || !hand_over) co_return std::nullopt;
  // Giving up closes the hand-over, passes on a slot that reached it meanwhile, and wakes
  // the wait. The same happens when the waiting task is dropped without finishing.
  auto close = [weak = std::weak_ptr<JobSlots>(self), hand_over] {
    if (hand_over->close()) {
      if (auto slots = weak.lock()) slots->release();
    }
    hand_over->wake.cancel();
  };
  struct Closer {
    std::function<void()> close;
    rt::CancellationToken give_up;
    std::uint64_t callback;
    ~Closer() {
      give_up.remove_callback(callback);
      close();
    }
  } closer{close, give_up, give_up.on_cancel(close)};
  auto woken = hand_over->wake.cancelled();
  co_await std::move(woken);
  if (!hand_over->take()) co_return std::nullopt;
  co_return SlotPermit(self);
}

void JobSlots::release() {
  for (;;) {
    std::shared_ptr<HandOver> next;
    {
      auto state = lock_anyway(state_);
      if (state->waiting.empty()) {
        ++state->free;
        return;
      }
      auto first = state->waiting.begin();
      next = std::move(first->second.hand_over);
      const std::uint64_t job_id = first->second.job_id;
      auto indexed = state->waiting_index.find(job_id);
      if (indexed != state->waiting_index.end() && indexed->second == first->first)
        state->waiting_index.erase(indexed);
      state->waiting.erase(first);
    }
    if (next->deliver()) return;
  }
}

void JobSlots::promote(std::uint64_t job_id) {
  auto state = lock_anyway(state_);
  auto indexed = state->waiting_index.find(job_id);
  if (indexed == state->waiting_index.end() || indexed->second.first == kPriorityPromoted) return;
  auto entry = state->waiting.find(indexed->second);
  if (entry == state->waiting.end()) return;
  Waiter waiter = std::move(entry->second);
  state->waiting.erase(entry);
  Key key{kPriorityPromoted, state->next_seq++};
  state->waiting.emplace(key, std::move(waiter));
  indexed->second = key;
}

std::size_t JobSlots::free_slots() { return lock_anyway(state_)->free; }

std::size_t JobSlots::waiting_count() { return lock_anyway(state_)->waiting.size(); }

}  // namespace quilo::ingest
