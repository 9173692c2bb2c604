#pragma once
// Drafts, writing projects and code folders are re-indexed after their files change; writes
// come in bursts, so each source's intake job restarts once the source has been quiet for
// a while.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quilo/base/mutex.hpp"
#include "quilo/core/db.hpp"

namespace quilo::rt {
class Runtime;
}

namespace quilo::desktop {

class DraftIndexer : public std::enable_shared_from_this<DraftIndexer> {
 public:
  static constexpr std::chrono::milliseconds kDelay{10000};
  // Restarts one source's intake job (cancelling a running one first).
  using RetrySource = std::function<core::Result<void>(const core::Db& db, std::string_view source_id)>;

  DraftIndexer(RetrySource retry, rt::Runtime& runtime, std::chrono::milliseconds delay = kDelay);

  // Never fails: the source's restart runs `delay` after its last request.
  void schedule(const core::Db& db, std::string_view source_id);
  // Sources with a request still waiting.
  std::size_t waiting() const;

 private:
  // Takes its owner as a parameter, so the coroutine holds it from the moment it is made.
  static asio::awaitable<void> run_after_delay(std::shared_ptr<DraftIndexer> self, core::Db db,
                                               std::string source_id, std::uint64_t request);

  RetrySource retry_;
  rt::Runtime& runtime_;
  std::chrono::milliseconds delay_;
  std::atomic<std::uint64_t> counter_{0};
  mutable base::Mutex<std::map<std::string, std::uint64_t, std::less<>>> pending_;
};

// What the writers of drafts, writing projects and code folders call after their writes.
inline void schedule_draft_reindex(DraftIndexer& indexer, const core::Db& db, std::string_view source_id) {
  indexer.schedule(db, source_id);
}

}  // namespace quilo::desktop
