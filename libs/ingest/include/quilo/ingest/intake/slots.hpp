#pragma once
// The job slots: how many intake jobs run their steps at once, and which waiting job goes
// next. Waiting jobs are served by priority, then by arrival; a freed slot is handed
// straight to the next live waiter, so a job that arrives later never overtakes the queue.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "quilo/base/mutex.hpp"
#include "quilo/rt/runtime.hpp"

namespace quilo::ingest {

class JobSlots;

// Proof that its holder occupies one slot; dropping it frees the slot for the next waiter.
class SlotPermit {
 public:
  SlotPermit() = default;
  explicit SlotPermit(std::shared_ptr<JobSlots> slots) : slots_(std::move(slots)) {}
  SlotPermit(SlotPermit&& other) noexcept = default;
  SlotPermit& operator=(SlotPermit&& other) noexcept;
  SlotPermit(const SlotPermit&) = delete;
  SlotPermit& operator=(const SlotPermit&) = delete;
  ~SlotPermit();

  bool holds() const { return slots_ != nullptr; }
  // Gives the slot back now.
  void reset();

 private:
  std::shared_ptr<JobSlots> slots_;
};

// Priorities: promoted by the user, an action of the user, background work.
inline constexpr std::uint8_t kPriorityPromoted = 0;
inline constexpr std::uint8_t kPriorityUser = 1;
inline constexpr std::uint8_t kPriorityBackground = 2;

class JobSlots : public std::enable_shared_from_this<JobSlots> {
 public:
  [[nodiscard]] static std::shared_ptr<JobSlots> create(std::size_t slot_count);

  // The hand-over of one queue entry.
  struct HandOver;

  // A place in the queue, taken at once; the slot itself is awaited with `wait`. Dropping a
  // ticket that was never waited on gives the place up.
  class Ticket {
   public:
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) noexcept = default;
    ~Ticket();

   private:
    friend class JobSlots;
    Ticket() = default;
    std::shared_ptr<JobSlots> slots_;
    std::optional<SlotPermit> ready_;
    std::shared_ptr<HandOver> hand_over_;
  };

  // A slot now when one is free and nobody waits, else a place in the queue by priority, then
  // arrival. Taking the place before the job's task starts keeps jobs in the order they were
  // started, whatever thread their tasks run on.
  [[nodiscard]] Ticket enqueue(std::uint64_t job_id, std::uint8_t priority);
  // The ticket's slot, once a release reaches it. `give_up` firing (or the waiting task being
  // dropped) gives the place up and answers none; a slot already handed to it passes on.
  asio::awaitable<std::optional<SlotPermit>> wait(Ticket ticket, rt::CancellationToken give_up = {});
  // enqueue, then wait.
  asio::awaitable<std::optional<SlotPermit>> acquire(std::uint64_t job_id, std::uint8_t priority,
                                                     rt::CancellationToken give_up = {});

  // Moves a waiting job to the front, behind the jobs promoted before it; a job that holds
  // a slot or is unknown is left alone.
  void promote(std::uint64_t job_id);

  std::size_t free_slots();
  std::size_t waiting_count();

 private:
  explicit JobSlots(std::size_t slot_count);
  friend class SlotPermit;
  void release();

  using Key = std::pair<std::uint8_t, std::uint64_t>;  // priority, arrival
  struct Waiter {
    std::uint64_t job_id = 0;
    std::shared_ptr<HandOver> hand_over;
  };
  struct State {
    std::map<std::uint64_t, Key> waiting_index;
    std::size_t free = 0;
    std::map<Key, Waiter> waiting;
    std::uint64_t next_seq = 0;
  };
  base::Mutex<State> state_;
};

}  // namespace quilo::ingest
