#pragma once
// The document's shared stores, each behind its own lock. A lock whose holder unwound
// while holding it is poisoned; later users see PdfError::LockPoisoned.

#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "tarvel/loader.hpp"

namespace tarvel {

template <class T>
struct Guarded {
  std::mutex mutex;
  bool poisoned = false;
  T value{};

  // Runs f on the value under the lock; nothing when the lock is poisoned.
  template <class F>
  auto with(F&& f) -> std::optional<decltype(f(value))> {
    std::lock_guard<std::mutex> lock(mutex);
    if (poisoned) return std::nullopt;
    struct Poisoner {
      Guarded* g;
      int uncaught = std::uncaught_exceptions();
      ~Poisoner() {
        if (std::uncaught_exceptions() > uncaught) g->poisoned = true;
      }
    } poisoner{this};
    return f(value);
  }
};

struct CachedObject {
  std::variant<SharedObject, PdfError> value;
  std::uint64_t size = 0;
  Dependencies dependencies;
};

struct ObjectCacheState {
  std::unordered_map<std::uint32_t, CachedObject> entries;
  std::uint64_t total = 0;
};
struct ObjectCache : Guarded<ObjectCacheState> {};

struct ObjectStreamCache : Guarded<std::unordered_map<std::uint32_t, std::shared_ptr<const ObjectStream>>> {};

struct AbsentSet : Guarded<std::unordered_set<std::uint32_t>> {};

// The places the whole-file search for an object would parse: "n g obj" whose number is
// written "n " and stands at the start or after white space. Found in one pass on first use,
// so that searching for many objects does not read the whole file once for each.
struct SearchPlaces {
  struct Place {
    std::uint32_t number = 0;
    std::size_t position = 0;
    std::size_t header_end = 0;  // just after "obj"
    bool operator<(const Place& o) const {
      return number != o.number ? number < o.number : position < o.position;
    }
  };
  std::once_flag once;
  std::vector<Place> places;  // by number, then position
};

}  // namespace tarvel
