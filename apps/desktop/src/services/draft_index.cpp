#include "services/draft_index.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "app/state.hpp"
#include "quilo/rt/runtime.hpp"

namespace quilo::desktop {

DraftIndexer::DraftIndexer(RetrySource retry, rt::Runtime& runtime, std::chrono::milliseconds delay)
    : retry_(std::move(retry)), runtime_(runtime), delay_(delay) {}

void DraftIndexer::schedule(const core::Db& db, std::string_view source_id) {
  std::uint64_t request = counter_.fetch_add(1) + 1;
  lock_anyway(pending_)->insert_or_assign(std::string(source_id), request);
  runtime_.spawn(run_after_delay(shared_from_this(), db, std::string(source_id), request));
}

std::size_t DraftIndexer::waiting() const { return lock_anyway(pending_)->size(); }

asio::awaitable<void> DraftIndexer::run_after_delay(std::shared_ptr<DraftIndexer> self, core::Db db,
                                                    std::string source_id, std::uint64_t request) {
  co_await rt::sleep(self->delay_);
  {
    auto pending = lock_anyway(self->pending_);
    auto it = pending->find(source_id);
    if (it == pending->end() || it->second != request) co_return;  // a later request does the work
    pending->erase(it);
  }
  // Built before the co_await: g++ 12 destroys some temporaries of a co_await expression twice.
  auto restart = [self, db = std::move(db), id = std::move(source_id)] { return self->retry_(db, id); };
  auto done = co_await self->runtime_.spawn_blocking(std::move(restart));
  if (done && !*done) fmt::print(stderr, "[drafts] re-index: {}\n", done->error().display());
}

}  // namespace quilo::desktop
