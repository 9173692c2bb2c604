// The raster instance: job queue, render workers, collector thread and scheduler.

#include "tarvel/render/raster.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "quilo/rt/runtime.hpp"

namespace tarvel::render {

namespace {

using Clock = std::chrono::steady_clock;

// Workers and the collector run on small stacks: a document may start several of them, and
// the interpreter's own recursion is bounded well below this.
constexpr std::size_t kThreadStack = std::size_t{2} << 20;
using Flag = std::shared_ptr<std::atomic<bool>>;
using DocPtr = std::shared_ptr<quilo::mupdf::Document>;

Flag make_flag(bool v) { return std::make_shared<std::atomic<bool>>(v); }

// A wake-up counter: increased, then every waiter is woken.
struct Counter {
  std::mutex m;
  std::condition_variable cv;
  std::uint32_t value = 0;
  void bump() {
    {
      std::lock_guard lock(m);
      ++value;
    }
    cv.notify_all();
  }
  std::uint32_t get() {
    std::lock_guard lock(m);
    return value;
  }
  std::uint32_t wait(std::uint32_t seen, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(m);
    cv.wait_for(lock, timeout, [&] { return value != seen; });
    return value;
  }
};

struct StoredResult {
  PageResult result;
  std::vector<Flag> tokens;
  std::uint64_t size = 0;
};

std::uint64_t size_estimate(const PageResult& r) {
  std::uint64_t s = 144 + 4 * r.pixels.capacity();
  if (r.error) s += r.error->capacity();
  if (r.text) {
    s += 80 + 80 * r.text->glyphs.capacity();
    for (const auto& g : r.text->glyphs) s += g.text.capacity();
    s += 4 * r.text->line_numbers.capacity() + r.text->space_before.capacity();
  }
  return s;
}

struct RasterQueue {
  std::mutex m;
  bool closed = false;
  std::vector<PageJob> stack;  // most wanted last
  std::unordered_map<PageJob, std::uint64_t, PageJobHash> wanted;
  std::unordered_set<PageJob, PageJobHash> in_flight;
  std::deque<StoredResult> store;
  std::uint64_t bytes = 0;
  std::uint64_t store_budget = 33554432;
  std::uint64_t store_max = 32;
  Counter wake;

  // With the mutex held.
  void requeue(const PageJob& job) {
    in_flight.erase(job);
    if (closed) return;
    auto it = wanted.find(job);
    if (it == wanted.end()) return;
    if (std::find(stack.begin(), stack.end(), job) != stack.end()) return;
    const std::uint64_t rank = it->second;
    auto rank_of = [&](const PageJob& j) {
      auto w = wanted.find(j);
      return w == wanted.end() ? std::numeric_limits<std::uint64_t>::max() : w->second;
    };
    // Descending ranks: after every job of greater rank, before jobs of equal or smaller rank.
    std::size_t lo = 0, hi = stack.size();
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (rank_of(stack[mid]) > rank) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    stack.insert(stack.begin() + static_cast<std::ptrdiff_t>(lo), job);
  }
  std::optional<PageJob> take() {
    std::lock_guard lock(m);
    if (closed || store.size() >= store_max || bytes >= store_budget || stack.empty()) return std::nullopt;
    PageJob job = stack.back();
    stack.pop_back();
    in_flight.insert(job);
    return job;
  }
  void finish(const PageJob& job) { in_flight.erase(job); }
  void requeue_and_wake(const PageJob& job) {
    {
      std::lock_guard lock(m);
      requeue(job);
    }
    wake.bump();
  }
  bool is_wanted(const PageJob& job) { return !closed && wanted.contains(job); }
};

struct WorkerSlot {
  std::optional<PageJob> job;
  Clock::time_point started{};
  Flag stop;
  Flag token;
  std::uint8_t deadline_mode = 0;
};

enum class SharedState { not_parsed, parsing, ready, retired, retired_early };

struct WorkerPool {
  std::mutex slots_m;
  std::vector<WorkerSlot> slots;
  std::mutex marks_m;
  std::vector<Flag> marks;
  std::mutex shared_m;
  SharedState shared_state = SharedState::not_parsed;
  DocPtr shared_doc;
  Flag shared_valid = make_flag(true);
  Counter shared_wake;
  std::mutex failed_m;
  std::set<std::pair<std::uint64_t, JobKind>> failed;
  std::atomic<std::uint64_t> parses{0}, started{0}, tiled{0}, renders{0}, texts{0};

  void retire_shared() {
    {
      std::lock_guard lock(shared_m);
      shared_doc.reset();
      if (shared_state == SharedState::ready || shared_state == SharedState::retired) {
        shared_state = SharedState::retired;
      } else {
        shared_state = SharedState::retired_early;
      }
      shared_valid->store(false);
    }
    shared_wake.bump();
  }
};

struct Channel {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t seq = 0;
  bool closed = false;
  void send() {
    {
      std::lock_guard lock(m);
      ++seq;
    }
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(m);
      closed = true;
    }
    cv.notify_all();
  }
  // False when closed.
  bool receive(std::uint64_t& seen) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return closed || seq != seen; });
    seen = seq;
    return !closed;
  }
};

DocPtr parse_document(const std::shared_ptr<const std::vector<std::uint8_t>>& bytes) {
  try {
    auto doc = quilo::mupdf::Document::open(bytes);
    if (!doc) return nullptr;
    return *doc;
  } catch (...) { return nullptr; }
}

std::string skipped_message(std::uint64_t page) {
  return fmt::format("page {} was skipped earlier because rendering failed or took too long", page + 1);
}

PageResult failure_result(const PageJob& job, std::string message) {
  PageResult r;
  r.job = job;
  r.error = std::move(message);
  return r;
}

}  // namespace

DeliveredKey delivered_key(const PageJob& job) { return {job.page, job.variant, job.tile, job.quick}; }

struct RasterInstance::State {
  // Collector state.
  std::mutex m;
  bool inline_mode = false;
  DocPtr own_doc;
  bool borrowed = false;
  RenderConfig config;
  DocumentContext base;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::uint64_t inline_jobs = 0, inline_tiled = 0, inline_render = 0, inline_text = 0, reparses = 0;
  std::chrono::nanoseconds time_limit{std::chrono::seconds(20)};
  std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>();
  std::shared_ptr<RasterQueue> queue = std::make_shared<RasterQueue>();
  std::mutex channels_m;
  std::vector<std::shared_ptr<Channel>> channels;
  std::mutex joins_m;
  std::vector<std::thread> joins;
  std::uint64_t spawned = 0;
  std::uint64_t replacement_budget = 0;
  std::uint64_t retired = 0;
  // Delivery.
  std::mutex delivered_m;
  std::vector<WantedEntry> wanted;
  std::vector<PageJob> text_wanted;
  std::map<DeliveredKey, PageResult> delivered;
  std::uint64_t held = 0;
  std::uint64_t delivery_budget = 100663296;
  std::uint64_t budget = 8;
  Counter delivery;
  std::atomic<bool> shut{false};

  void broadcast() {
    std::lock_guard lock(channels_m);
    for (auto& c : channels) c->send();
  }
};

namespace {

using State = RasterInstance::State;

// Offers a result to the store; true when the queue was found closed.
bool offer_result(RasterQueue& q, PageResult result, std::vector<Flag> tokens) {
  const std::uint64_t size = size_estimate(result);
  std::unique_lock lock(q.m);
  for (;;) {
    if (q.closed) {
      q.in_flight.erase(result.job);
      return true;
    }
    if (q.wanted.empty() || !q.wanted.contains(result.job)) {
      q.in_flight.erase(result.job);
      return false;
    }
    if (std::any_of(tokens.begin(), tokens.end(), [](const Flag& f) { return !f->load(); })) {
      q.requeue(result.job);
      lock.unlock();
      q.wake.bump();
      return false;
    }
    if (q.store.size() < q.store_max && (q.store.empty() || q.bytes + size <= q.store_budget)) {
      q.in_flight.erase(result.job);
      q.bytes = q.bytes + size < q.bytes ? std::numeric_limits<std::uint64_t>::max() : q.bytes + size;
      q.store.push_back(StoredResult{std::move(result), std::move(tokens), size});
      lock.unlock();
      q.wake.bump();
      return false;
    }
    const std::uint32_t seen = q.wake.get();
    lock.unlock();
    q.wake.wait(seen, std::chrono::milliseconds(25));
    lock.lock();
  }
}

struct WorkerEnv {
  std::size_t slot;
  Flag mark;
  std::shared_ptr<Channel> channel;
  std::shared_ptr<RasterQueue> queue;
  std::shared_ptr<WorkerPool> pool;
  RenderConfig config;
  DocumentContext base;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

void set_slot_mode(WorkerPool& pool, std::size_t slot, std::uint8_t mode) {
  std::lock_guard lock(pool.slots_m);
  if (slot < pool.slots.size() && pool.slots[slot].deadline_mode != mode) {
    pool.slots[slot].deadline_mode = mode;
    pool.slots[slot].started = Clock::now();
  }
}

// Clears the slot's job; true when the slot still held it.
bool clear_slot(WorkerPool& pool, std::size_t slot) {
  std::lock_guard lock(pool.slots_m);
  if (slot >= pool.slots.size() || !pool.slots[slot].job) return false;
  pool.slots[slot].job.reset();
  return true;
}

void worker_loop(WorkerEnv env) {
  RasterQueue& q = *env.queue;
  WorkerPool& pool = *env.pool;
  std::uint64_t seen = 0;
  enum class Held { none, shared, own } held = Held::none;
  DocPtr doc;
  Flag doc_valid;
  for (;;) {
    if (held == Held::shared && doc_valid && !doc_valid->load()) {
      held = Held::none;
      doc.reset();
    }
    auto taken = q.take();
    if (!taken) {
      if (!env.channel->receive(seen)) return;
      continue;
    }
    const PageJob job = *taken;
    {
      std::lock_guard lock(q.m);
      if (!q.is_wanted(job)) {
        q.in_flight.erase(job);
        continue;
      }
    }
    Flag stop = make_flag(false);
    Flag token = make_flag(true);
    bool failed_page;
    {
      std::lock_guard lock(pool.failed_m);
      failed_page = pool.failed.contains({job.page, job.kind});
    }
    if (failed_page) {
      if (offer_result(q, failure_result(job, skipped_message(job.page)), {})) return;
      continue;
    }
    pool.started++;
    if (job.tile) pool.tiled++;
    (job.kind == JobKind::render ? pool.renders : pool.texts)++;
    const auto start = Clock::now();
    {
      std::lock_guard lock(pool.slots_m);
      if (env.slot < pool.slots.size()) {
        WorkerSlot& s = pool.slots[env.slot];
        s.job = job;
        s.started = start;
        s.stop = stop;
        s.token = token;
        s.deadline_mode = held == Held::none ? 0 : held == Held::shared ? 1 : 2;
      }
    }
    bool still_wanted;
    {
      std::lock_guard lock(q.m);
      still_wanted = q.is_wanted(job);
    }
    if (still_wanted && held == Held::none) {
      for (;;) {
        std::unique_lock lock(pool.shared_m);
        if (pool.shared_state == SharedState::not_parsed) {
          pool.shared_state = SharedState::parsing;
          pool.parses++;
          lock.unlock();
          DocPtr parsed = parse_document(env.bytes);
          lock.lock();
          bool private_parse = false;
          if (pool.shared_state == SharedState::parsing) {
            pool.shared_state = SharedState::ready;
            pool.shared_doc = parsed;
            doc = parsed;
            doc_valid = pool.shared_valid;
            held = Held::shared;
          } else if (pool.shared_state == SharedState::retired) {
            private_parse = true;
          }
          lock.unlock();
          pool.shared_wake.bump();
          if (!private_parse) break;
          lock.lock();
        }
        if (pool.shared_state == SharedState::parsing) {
          const std::uint32_t s = pool.shared_wake.get();
          lock.unlock();
          pool.shared_wake.wait(s, std::chrono::milliseconds(50));
          continue;
        }
        if (pool.shared_state == SharedState::ready) {
          doc = pool.shared_doc;
          doc_valid = pool.shared_valid;
          held = Held::shared;
          break;
        }
        if (pool.shared_state == SharedState::retired) {
          lock.unlock();
          set_slot_mode(pool, env.slot, 0);
          pool.parses++;
          doc = parse_document(env.bytes);
          doc_valid.reset();
          held = Held::own;
          break;
        }
        break;  // retired before it was ever ready: no document
      }
    }
    if (stop->load() || env.mark->load()) {
      if (clear_slot(pool, env.slot)) q.requeue_and_wake(job);
      return;
    }
    set_slot_mode(pool, env.slot, held == Held::shared ? 1 : 2);
    {
      std::unique_lock lock(q.m);
      if (!q.is_wanted(job)) {
        q.in_flight.erase(job);
        lock.unlock();
        if (!clear_slot(pool, env.slot)) return;
        continue;
      }
    }
    JobOutcome outcome;
    std::vector<std::uint8_t> warnings;
    const bool on_shared = held == Held::shared;
    if (held == Held::own || (on_shared && doc_valid && doc_valid->load())) {
      try {
        if (!doc) {
          outcome = JobFailure{"the document could not be parsed", false};
        } else {
          auto sink = std::make_shared<WarningSink>();
          DocumentContext context = make_job_context(env.base, sink);
          // The collector sets the stop flag when the job passes its time limit or is no
          // longer wanted: the interpreter and the layout then stop instead of running on.
          context.cancel = stop;
          outcome = run_page_job(*doc, context, env.config, job);
          warnings = sink->take();
        }
      } catch (...) {
        outcome = JobFailure{fmt::format("renderer crashed on page {}: {}", job.page + 1,
                                         panic_message(std::current_exception())),
                             true};
      }
    } else if (held == Held::none) {
      outcome = JobFailure{"the document could not be parsed", false};
    } else {
      if (!clear_slot(pool, env.slot)) return;
      Flag valid = pool.shared_valid;
      if (offer_result(q, failure_result(job, "the shared parser was retired"), {token, valid})) return;
      continue;
    }
    if (!clear_slot(pool, env.slot)) return;  // abandoned by the collector meanwhile
    const auto* failure = std::get_if<JobFailure>(&outcome);
    const bool crashed = failure != nullptr && failure->crashed;
    if (crashed) {
      pool.retire_shared();
      std::lock_guard lock(pool.failed_m);
      pool.failed.insert({job.page, job.kind});
    }
    std::vector<Flag> tokens{token};
    if (on_shared && !crashed && doc_valid) tokens.push_back(doc_valid);
    if (offer_result(q, build_page_result(job, start, std::move(outcome), std::move(warnings)),
                     std::move(tokens)))
      return;
  }
}

bool spawn_worker(State& st) {
  auto& pool = *st.pool;
  std::size_t slot;
  {
    std::lock_guard lock(pool.slots_m);
    slot = pool.slots.size();
    pool.slots.emplace_back();
  }
  Flag mark = make_flag(false);
  {
    std::lock_guard lock(pool.marks_m);
    pool.marks.push_back(mark);
  }
  auto channel = std::make_shared<Channel>();
  WorkerEnv env{slot, mark, channel, st.queue, st.pool, st.config, st.base, st.bytes};
  try {
    std::thread t =
        quilo::rt::spawn_thread(fmt::format("tarvel-render-{}", env.slot), kThreadStack,
                                [env = std::move(env)]() mutable { worker_loop(std::move(env)); });
    {
      std::lock_guard lock(st.channels_m);
      st.channels.push_back(channel);
      // A replacement started while the instance closes would otherwise wait on its channel
      // for ever, and close() would wait for it.
      if (st.shut.load()) channel->close();
    }
    std::lock_guard lock(st.joins_m);
    st.joins.push_back(std::move(t));
    ++st.spawned;
    return true;
  } catch (...) { return false; }
}

// Rebuilds the wanted map and the job stack from the wanted list; called with the delivered
// map's mutex held.
void raster_scheduler(State& st) {
  std::vector<const WantedEntry*> candidates;
  for (const WantedEntry& e : st.wanted) {
    const DeliveredKey key{
        e.page - 1, e.tag,
        e.tiled ? std::optional<Tile>(Tile{e.tile_x, e.tile_y, e.tile_width, e.tile_height}) : std::nullopt,
        e.quick};
    if (!st.delivered.contains(key)) candidates.push_back(&e);
  }
  std::vector<const WantedEntry*> chosen;
  for (const WantedEntry* e : candidates) {
    if (!e->visible) continue;
    if (!e->tiled && !e->quick) {
      const bool tiles = std::any_of(candidates.begin(), candidates.end(), [&](const WantedEntry* o) {
        return o->visible && o->tiled && o->page == e->page && o->tag == e->tag;
      });
      if (tiles) continue;
    }
    chosen.push_back(e);
  }
  const std::uint64_t v = chosen.size();
  if (st.budget > v) {
    std::uint64_t left = st.budget - v;
    for (const WantedEntry* e : candidates) {
      if (left == 0) break;
      if (e->visible) continue;
      chosen.push_back(e);
      --left;
    }
  }
  std::vector<PageJob> jobs;
  std::unordered_set<PageJob, PageJobHash> seen;
  for (const WantedEntry* e : chosen) {
    PageJob j;
    j.page = e->page - 1;
    j.variant = e->tag;
    if (e->tiled) j.tile = Tile{e->tile_x, e->tile_y, e->tile_width, e->tile_height};
    j.scale = static_cast<float>(static_cast<double>(e->tag) * std::ldexp(1.0, -16));
    j.kind = JobKind::render;
    j.quick = e->quick;
    if (seen.insert(j).second) jobs.push_back(j);
  }
  // Text jobs enter here, after the render jobs, unless their result is waiting.
  for (const PageJob& j : st.text_wanted) {
    if (st.delivered.contains(delivered_key(j))) continue;
    if (seen.insert(j).second) jobs.push_back(j);
  }
  RasterQueue& q = *st.queue;
  std::vector<PageJob> unwanted_in_flight;
  bool closed;
  {
    std::lock_guard lock(q.m);
    closed = q.closed;
    if (!closed) {
      std::unordered_map<PageJob, std::uint64_t, PageJobHash> ranks;
      for (std::size_t i = 0; i < jobs.size(); ++i) ranks.emplace(jobs[i], i);
      std::deque<StoredResult> kept;
      std::uint64_t bytes = 0;
      std::unordered_set<PageJob, PageJobHash> stored;
      for (auto& s : q.store) {
        const bool ok = ranks.contains(s.result.job) && std::all_of(s.tokens.begin(), s.tokens.end(),
                                                                    [](const Flag& f) { return f->load(); });
        if (!ok) continue;
        bytes = bytes + s.size < bytes ? std::numeric_limits<std::uint64_t>::max() : bytes + s.size;
        stored.insert(s.result.job);
        kept.push_back(std::move(s));
      }
      q.store = std::move(kept);
      q.bytes = bytes;
      for (const PageJob& j : q.in_flight) {
        if (!ranks.contains(j)) unwanted_in_flight.push_back(j);
      }
      q.wanted = std::move(ranks);
      q.stack.clear();
      for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
        if (!q.in_flight.contains(*it) && !stored.contains(*it)) q.stack.push_back(*it);
      }
    }
  }
  if (!closed) {
    q.wake.bump();
    std::lock_guard lock(st.pool->slots_m);
    for (WorkerSlot& s : st.pool->slots) {
      if (s.job && std::find(unwanted_in_flight.begin(), unwanted_in_flight.end(), *s.job) !=
                       unwanted_in_flight.end()) {
        if (s.stop) s.stop->store(true);
        if (s.token) s.token->store(false);
      }
    }
  }
  st.broadcast();
}

void deliver(State& st, PageResult result) {
  std::unique_lock lock(st.delivered_m);
  const PageJob& job = result.job;
  bool matched = false;
  for (const WantedEntry& e : st.wanted) {
    if (e.page == job.page + 1 && e.tag == job.variant && e.quick == job.quick &&
        e.tiled == job.tile.has_value() &&
        (!e.tiled || (job.tile->x == e.tile_x && job.tile->y == e.tile_y && job.tile->width == e.tile_width &&
                      job.tile->height == e.tile_height))) {
      matched = true;
      break;
    }
  }
  if (!matched)
    matched = std::find(st.text_wanted.begin(), st.text_wanted.end(), job) != st.text_wanted.end();
  const std::uint64_t amount = 4 * static_cast<std::uint64_t>(result.pixels.size());
  if (matched && st.held + amount <= st.delivery_budget) {
    const DeliveredKey key = delivered_key(job);
    auto it = st.delivered.find(key);
    if (it != st.delivered.end()) {
      st.held -= std::min<std::uint64_t>(st.held, 4 * it->second.pixels.size());
      st.delivered.erase(it);
    }
    st.held += amount;
    st.delivered.emplace(key, std::move(result));
  }
  raster_scheduler(st);
  st.delivery.bump();
}

void store_failure_front(RasterQueue& q, PageResult result) {
  const std::uint64_t size = size_estimate(result);
  {
    std::lock_guard lock(q.m);
    q.finish(result.job);
    if (q.closed || !q.wanted.contains(result.job)) return;
    while (!q.store.empty() && (q.store.size() >= q.store_max || q.bytes + size > q.store_budget)) {
      StoredResult back = std::move(q.store.back());
      q.store.pop_back();
      q.bytes -= std::min(q.bytes, back.size);
      q.requeue(back.result.job);
    }
    q.bytes += size;
    q.store.push_front(StoredResult{std::move(result), {}, size});
  }
  q.wake.bump();
}

void raster_collect_loop(std::weak_ptr<State> weak) {
  std::uint64_t idle = 0;
  for (;;) {
    std::shared_ptr<State> st = weak.lock();
    if (!st || st->shut.load()) return;
    std::optional<PageResult> pick;
    {
      std::unique_lock lock(st->m);
      RasterQueue& q = *st->queue;
      if (st->inline_mode) {
        if (auto job = q.take()) {
          st->borrowed = true;
          const auto start = Clock::now();
          JobOutcome outcome;
          std::vector<std::uint8_t> warnings;
          if (!st->own_doc) {
            outcome = JobFailure{"the document could not be parsed", false};
          } else {
            ++st->inline_jobs;
            if (job->tile) ++st->inline_tiled;
            ++(job->kind == JobKind::render ? st->inline_render : st->inline_text);
            auto sink = std::make_shared<WarningSink>();
            outcome = run_page_job(*st->own_doc, make_job_context(st->base, sink), st->config, *job);
            warnings = sink->take();
            const auto* f = std::get_if<JobFailure>(&outcome);
            if (f != nullptr && f->crashed) {
              st->own_doc = parse_document(st->bytes);
              ++st->reparses;
            }
          }
          pick = build_page_result(*job, start, std::move(outcome), std::move(warnings));
          st->borrowed = false;
          std::lock_guard qlock(q.m);
          q.finish(*job);
        }
      } else {
        WorkerPool& pool = *st->pool;
        std::vector<WorkerSlot> abandoned;
        {
          std::lock_guard slots(pool.slots_m);
          std::lock_guard marks(pool.marks_m);
          const auto now = Clock::now();
          for (std::size_t i = 0; i < pool.slots.size(); ++i) {
            WorkerSlot& s = pool.slots[i];
            if (!s.job || s.deadline_mode == 0 || s.started > now) continue;
            if (now - s.started > st->time_limit) {
              abandoned.push_back(s);
              s.job.reset();
              if (s.stop) s.stop->store(true);
              if (s.token) s.token->store(false);
              if (i < pool.marks.size()) pool.marks[i]->store(true);
            }
          }
          st->retired += abandoned.size();
        }
        for (const WorkerSlot& s : abandoned) {
          pool.retire_shared();
          if (s.deadline_mode == 1) {
            q.requeue_and_wake(*s.job);
          } else {
            {
              std::lock_guard lock2(pool.failed_m);
              pool.failed.insert({s.job->page, s.job->kind});
            }
            const float secs = std::max(std::chrono::duration<float>(st->time_limit).count(), 1.0f);
            store_failure_front(
                q, failure_result(
                       *s.job, fmt::format("{} {} took longer than {:.0f} s and was skipped; the page may be "
                                           "damaged or extremely complex",
                                           s.job->kind == JobKind::text ? "text extraction for page" : "page",
                                           s.job->page + 1, secs)));
          }
          if (st->replacement_budget > 0 && spawn_worker(*st)) --st->replacement_budget;
        }
        {
          std::lock_guard qlock(q.m);
          while (!q.store.empty()) {
            std::size_t best = 0;
            std::uint64_t best_rank = std::numeric_limits<std::uint64_t>::max();
            if (!q.wanted.empty()) {
              for (std::size_t i = 0; i < q.store.size(); ++i) {
                auto it = q.wanted.find(q.store[i].result.job);
                const std::uint64_t r =
                    it == q.wanted.end() ? std::numeric_limits<std::uint64_t>::max() : it->second;
                if (i == 0 || r < best_rank) {
                  best = i;
                  best_rank = r;
                }
              }
            }
            StoredResult s = std::move(q.store[best]);
            q.store.erase(q.store.begin() + static_cast<std::ptrdiff_t>(best));
            q.bytes -= std::min(q.bytes, s.size);
            if (!q.wanted.empty() && q.wanted.contains(s.result.job)) {
              if (std::all_of(s.tokens.begin(), s.tokens.end(), [](const Flag& f) { return f->load(); })) {
                pick = std::move(s.result);
                break;
              }
              q.requeue(s.result.job);
            }
          }
        }
        q.wake.bump();
        st->broadcast();
        if (!pick && st->spawned > 0 && st->retired >= st->spawned) {
          if (auto job = q.take()) {
            {
              std::lock_guard qlock(q.m);
              q.finish(*job);
            }
            pick = failure_result(
                *job,
                "all render workers exceeded their time limits; close and reopen the document to try again");
          }
        }
      }
    }
    if (pick) {
      deliver(*st, std::move(*pick));
      idle = 0;
      continue;
    }
    st.reset();
    if (idle != std::numeric_limits<std::uint64_t>::max()) ++idle;
    std::this_thread::sleep_for(idle < 2000 ? std::chrono::microseconds(250)
                                            : std::chrono::microseconds(5000));
  }
}

}  // namespace

RasterInstance::RasterInstance(std::shared_ptr<State> state) : state_(std::move(state)) {}

RasterInstance::~RasterInstance() { close(); }

std::shared_ptr<RasterInstance> RasterInstance::open(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                                     RasterOptions options) {
  auto st = std::make_shared<State>();
  st->bytes = std::move(bytes);
  st->config = options.config;
  st->base = context_from_config(options.config);
  st->time_limit = options.time_limit;
  st->delivery_budget = options.delivery_budget;
  st->budget = options.budget;
  st->replacement_budget = options.workers;
  for (std::size_t i = 0; i < options.workers; ++i) spawn_worker(*st);
  if (st->spawned == 0) {
    st->inline_mode = true;
    st->own_doc = parse_document(st->bytes);
  }
  std::weak_ptr<State> weak = st;
  std::thread collector =
      quilo::rt::spawn_thread("pdf-raster-collect", kThreadStack, [weak] { raster_collect_loop(weak); });
  {
    std::lock_guard lock(st->joins_m);
    st->joins.push_back(std::move(collector));
  }
  return std::shared_ptr<RasterInstance>(new RasterInstance(std::move(st)));
}

void RasterInstance::want(std::vector<WantedEntry> entries, std::vector<PageJob> text_jobs) {
  std::lock_guard lock(state_->delivered_m);
  state_->wanted = std::move(entries);
  state_->text_wanted = std::move(text_jobs);
  raster_scheduler(*state_);
}

std::optional<PageResult> RasterInstance::take(const DeliveredKey& key) {
  std::lock_guard lock(state_->delivered_m);
  auto it = state_->delivered.find(key);
  if (it == state_->delivered.end()) return std::nullopt;
  PageResult r = std::move(it->second);
  state_->delivered.erase(it);
  state_->held -= std::min<std::uint64_t>(state_->held, 4 * r.pixels.size());
  raster_scheduler(*state_);
  return r;
}

std::uint32_t RasterInstance::wait_delivery(std::uint32_t seen, std::chrono::milliseconds timeout) {
  return state_->delivery.wait(seen, timeout);
}

std::uint32_t RasterInstance::delivery_count() const { return state_->delivery.get(); }

void RasterInstance::close() {
  if (!state_ || state_->shut.exchange(true)) return;
  {
    std::lock_guard lock(state_->queue->m);
    state_->queue->closed = true;
  }
  {
    // Running jobs stop instead of running on to a result nobody takes.
    std::lock_guard lock(state_->pool->slots_m);
    for (WorkerSlot& s : state_->pool->slots) {
      if (s.stop) s.stop->store(true);
    }
  }
  state_->queue->wake.bump();
  {
    std::lock_guard lock(state_->channels_m);
    for (auto& c : state_->channels) c->close();
  }
  for (;;) {
    std::thread t;
    {
      std::lock_guard lock(state_->joins_m);
      if (state_->joins.empty()) break;
      t = std::move(state_->joins.back());
      state_->joins.pop_back();
    }
    if (t.joinable()) t.join();
  }
}

RasterStats RasterInstance::stats() const {
  RasterStats s;
  std::lock_guard lock(state_->m);
  s.parses = state_->pool->parses.load();
  s.jobs_started = state_->pool->started.load();
  s.inline_jobs = state_->inline_jobs;
  s.reparses = state_->reparses;
  s.spawned = state_->spawned;
  s.retired = state_->retired;
  return s;
}

}  // namespace tarvel::render
