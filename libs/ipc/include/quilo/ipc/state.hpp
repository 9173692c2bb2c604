#pragma once
// Shared state registered once at setup and looked up by type, and once-set slots.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace quilo::ipc {

namespace detail {
[[noreturn]] void state_missing(const char* type_name);
}

class StateRegistry {
 public:
  // Registers `value` for T. A type registered before keeps its first value; the new
  // one is dropped and false is returned.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(std::type_index(typeid(T)));
    if (it == entries_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // For code that relies on setup having registered T: its absence is a broken invariant.
  template <class T>
  std::shared_ptr<T> get() const {
    auto value = try_get<T>();
    if (!value) detail::state_missing(typeid(T).name());
    return value;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

// A slot filled at most once: the first value stays, later ones are dropped.
template <class T>
class OnceSlot {
 public:
  bool set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value_) return false;
    value_ = std::make_unique<T>(std::move(value));
    return true;
  }
  // Stable once set: the value is never replaced or freed while the slot lives.
  const T* get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_.get();
  }
  bool is_set() const { return get() != nullptr; }

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<T> value_;
};

// A progress slot: reports are dropped while it is empty and passed on once it is set.
template <class R>
class ProgressSink {
 public:
  bool set(std::function<void(const R&)> callback) { return slot_.set(std::move(callback)); }
  void report(const R& record) const {
    if (auto* callback = slot_.get()) (*callback)(record);
  }
  bool is_set() const { return slot_.is_set(); }

 private:
  OnceSlot<std::function<void(const R&)>> slot_;
};

}  // namespace quilo::ipc
