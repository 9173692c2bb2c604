#pragma once
// A mutex that owns the value it guards and is poisoned when a holder unwinds
// (a panic) while holding it: later lockers learn that the value may be half-updated.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace quilo::base {

template <class T>
class Mutex;

template <class T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        lock_(std::move(other.lock_)),
        uncaught_(other.uncaught_) {}
  MutexGuard& operator=(MutexGuard&&) = delete;
  MutexGuard(const MutexGuard&) = delete;

  ~MutexGuard() {
    // Dropped while unwinding from a panic that started after the lock was taken.
    if (owner_ && std::uncaught_exceptions() > uncaught_) owner_->poisoned_.store(true);
  }

  T& operator*() const noexcept { return owner_->value_; }
  T* operator->() const noexcept { return &owner_->value_; }
  T& get() const noexcept { return owner_->value_; }

 private:
  friend class Mutex<T>;
  MutexGuard(Mutex<T>* owner, std::unique_lock<std::mutex> lock)
      : owner_(owner), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}

  Mutex<T>* owner_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_;
};

// The error of locking a poisoned mutex; it still holds the lock, for callers that
// want to inspect or repair the value.
template <class T>
struct Poisoned {
  MutexGuard<T> guard;
};

template <class T>
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  [[nodiscard]] std::expected<MutexGuard<T>, Poisoned<T>> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    bool poisoned = poisoned_.load();
    MutexGuard<T> guard(this, std::move(lock));
    if (poisoned) return std::unexpected(Poisoned<T>{std::move(guard)});
    return guard;
  }

  // Answers at once, without waiting for a holder to let go.
  bool is_poisoned() const noexcept { return poisoned_.load(); }
  void clear_poison() {
    std::lock_guard<std::mutex> lock(mutex_);
    poisoned_.store(false);
  }

 private:
  friend class MutexGuard<T>;
  mutable std::mutex mutex_;
  // Set while the lock is held; read without it by is_poisoned().
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace quilo::base
