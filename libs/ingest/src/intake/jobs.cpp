// g++ 12 mistakes the coroutine frames' own operator delete, which asio pairs with its own
// operator new, for a mismatched one once it inlines the blocking-pool hand-off.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "quilo/ingest/intake/jobs.hpp"

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/log/log.hpp"

namespace quilo::ingest {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kLogTarget = "quilo_ingest::intake";

template <class T>
base::MutexGuard<T> lock_anyway(base::Mutex<T>& mutex) {
  auto locked = mutex.lock();
  if (locked) return std::move(*locked);
  return std::move(locked.error().guard);
}

// Records a step run in the library while it lasts: a file named by this process's run id,
// holding the source's id. A file of another run found later means that run ended while
// reading the source (see collect_pending_sources).
class RunningMark {
 public:
  RunningMark(base::Mutex<std::set<fs::path>>& records, const core::Db& db, const std::string& run_id,
              std::uint64_t seq, std::string_view source_id)
      : records_(records) {
    fs::path folder = db.dir() / kRunningFolder;
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string name = fmt::format("{}.{}", run_id, seq);
    path_ = folder / name;
    // Written whole under a temporary name, then renamed: a record is never read half-written.
    // (No random temporary name: that would set up the crypto library's state on pool threads.)
    const fs::path part = folder / fmt::format(".{}.part", name);
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out << source_id;
      out.flush();
      if (!out) ec = std::make_error_code(std::errc::io_error);
    }
    if (!ec) fs::rename(part, path_, ec);
    if (ec) {
      QLOG_WARN("intake: can't record the running step run in {}: {}", path_.string(), ec.message());
      fs::remove(part, ec);
      path_.clear();
      return;
    }
    lock_anyway(records_)->insert(path_);
  }
  ~RunningMark() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
    lock_anyway(records_)->erase(path_);
  }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  base::Mutex<std::set<fs::path>>& records_;
  fs::path path_;
};

// Lowers the running count however the run ends, a crash included.
struct RunningCount {
  std::atomic<std::uint64_t>& count;
  explicit RunningCount(std::atomic<std::uint64_t>& c) : count(c) { count.fetch_add(1); }
  ~RunningCount() { count.fetch_sub(1); }
};
}  // namespace

std::string_view stage_name(SourceStage stage) noexcept {
  switch (stage) {
    case SourceStage::queued: return "queued";
    case SourceStage::converting: return "converting";
    case SourceStage::extracting: return "extracting";
    case SourceStage::indexing: return "indexing";
    case SourceStage::ready: return "ready";
    case SourceStage::failed: return "failed";
  }
  return "failed";
}

SourceStage stage_of_step(std::uint8_t step_stage) noexcept {
  if (step_stage == kStageConverting) return SourceStage::converting;
  if (step_stage == kStageExtracting) return SourceStage::extracting;
  return SourceStage::indexing;
}

Json source_progress_json(const SourceProgress& report) {
  Json j = Json::object();
  j["source_id"] = report.source_id;
  j["stage"] = std::string(stage_name(report.stage));
  j["progress"] = report.progress;
  if (report.error) j["error"] = *report.error;
  return j;
}

bool ProgressCell::set(ProgressSink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sink_) return false;
  sink_ = std::make_shared<const ProgressSink>(std::move(sink));
  return true;
}

bool ProgressCell::is_set() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sink_ != nullptr;
}

void ProgressCell::send(SourceProgress report) const {
  std::shared_ptr<const ProgressSink> sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sink = sink_;
  }
  // Outside the lock: the sink may take its time, and reports come from many threads.
  if (sink && *sink) (*sink)(std::move(report));
}

ProgressSink forward_to(std::shared_ptr<const ProgressCell> cell) {
  return [cell = std::move(cell)](SourceProgress report) { cell->send(std::move(report)); };
}

JobOutcome outcome_of_error(const core::CoreError& error) {
  switch (error.kind) {
    case core::CoreErrorKind::Invalid: return JobOutcome::failed(error.text);
    case core::CoreErrorKind::Unreadable: return JobOutcome::unreadable(error.text);
    default: return JobOutcome::failed(error.display());
  }
}

Jobs::Jobs(rt::Runtime& runtime, StepRegistry registry, ProgressSink progress, JobsConfig config)
    : runtime_(&runtime),
      registry_(std::move(registry)),
      config_(config),
      slots_(JobSlots::create(config.slot_count)),
      progress_(std::move(progress)),
      run_id_(base::new_uuid_v7()) {}

std::shared_ptr<Jobs> Jobs::create(rt::Runtime& runtime, StepRegistry registry, ProgressSink progress,
                                   JobsConfig config) {
  return std::shared_ptr<Jobs>(new Jobs(runtime, std::move(registry), std::move(progress), config));
}

void Jobs::report(SourceProgress report) const {
  if (progress_) progress_(std::move(report));
}

bool Jobs::has_job(std::string_view source_id) {
  auto jobs = lock_anyway(jobs_);
  return jobs->find(source_id) != jobs->end();
}

void Jobs::end_entry(const std::string& source_id, std::uint64_t job_id) {
  auto jobs = lock_anyway(jobs_);
  auto it = jobs->find(source_id);
  // An entry of another job id belongs to a newer job of the same source.
  if (it != jobs->end() && it->second.job_id == job_id) jobs->erase(it);
}

// The body of one job, as a task of the runtime.
struct JobRun {
  std::shared_ptr<Jobs> jobs;
  core::Db db;
  core::Source source;
  rt::CancellationToken cancel;
  std::uint64_t job_id = 0;
  bool index_only = false;
  JobSlots::Ticket ticket;

  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    std::optional<SlotPermit> permit;
    {
      // Built before the co_await: g++ 12 destroys some temporaries of a co_await expression twice.
      auto waiting = jobs->slots_->wait(std::move(ticket), cancel);
      permit = co_await std::move(waiting);
    }
    if (!permit || !permit->holds()) co_return cancelled_ending(permit);

    std::uint32_t retries = jobs->config_.retries;
    JobOutcome outcome;
    for (;;) {
      auto steps = [jobs = jobs, db = db, source = source, cancel = cancel, index_only = index_only] {
        return run_source_steps(*jobs, db, source, cancel, index_only);
      };
      auto ran = co_await jobs->runtime_->spawn_blocking(std::move(steps));
      outcome = ran ? std::move(*ran)
                    : JobOutcome::failed(fmt::format("the pipeline crashed: {}", ran.error().display()));
      if (outcome.kind != JobOutcome::Kind::Failed || retries == 0 || cancel.is_cancelled()) break;
      --retries;
      QLOG_INFO("intake: source {} failed ({}); trying once more", source.id, outcome.message);
      auto pause = cancel.cancelled() || rt::sleep(jobs->config_.retry_delay);
      auto paused = co_await std::move(pause);
      if (paused.index() == 0) co_return cancelled_ending(permit);
    }
    // A job cancelled while its last step ran writes nothing, whatever that step came to: the
    // source may have a newer job already (a retry), or be gone (a purge).
    if (outcome.kind == JobOutcome::Kind::Cancelled || cancel.is_cancelled())
      co_return cancelled_ending(permit);

    const bool done = outcome.kind == JobOutcome::Kind::Done;
    std::optional<std::string> error;
    if (!done) error = outcome.message;
    auto write_status = [db = db, id = source.id, done, error] {
      return core::set_index_status(db, id, done ? core::IndexStatus::Ready : core::IndexStatus::Failed,
                                    error ? std::optional<std::string_view>(*error) : std::nullopt);
    };
    auto written = co_await jobs->runtime_->spawn_blocking(std::move(write_status));
    if (!written) {
      QLOG_WARN("intake: writing the status of source {} crashed: {}", source.id, written.error().display());
    } else if (!*written) {
      QLOG_WARN("intake: can't write the status of source {}: {}", source.id, written->error().display());
    }
    jobs->report(SourceProgress{source.id, done ? SourceStage::ready : SourceStage::failed,
                                done ? 1.0f : 0.0f, std::move(error)});
    permit->reset();
    jobs->end_entry(source.id, job_id);
  }

  // Nothing is written and nothing reported: the source keeps the statuses it had.
  void cancelled_ending(std::optional<SlotPermit>& permit) {
    if (permit) permit->reset();
    jobs->end_entry(source.id, job_id);
  }
};

namespace {
asio::awaitable<void> run_job(std::shared_ptr<JobRun> run) { co_await run->run(); }
}  // namespace

bool Jobs::start_source(const core::Db& db, const core::Source& source, bool index_only,
                        std::uint8_t priority) {
  rt::CancellationToken cancel;
  const std::uint64_t job_id = next_job_id_.fetch_add(1);
  {
    auto jobs = lock_anyway(jobs_);
    if (jobs->contains(source.id)) return false;
    jobs->emplace(source.id, Entry{job_id, cancel});
  }
  report(SourceProgress{source.id, SourceStage::queued, 0.0f, std::nullopt});
  auto run = std::make_shared<JobRun>(
      JobRun{shared_from_this(), db, source, cancel, job_id, index_only, slots_->enqueue(job_id, priority)});
  runtime_->spawn(run_job(std::move(run)));
  return true;
}

void Jobs::cancel_source_job(std::string_view source_id) {
  std::optional<rt::CancellationToken> cancel;
  {
    auto jobs = lock_anyway(jobs_);
    auto it = jobs->find(source_id);
    if (it == jobs->end()) return;
    cancel = std::move(it->second.cancel);
    jobs->erase(it);
  }
  cancel->cancel();
}

void Jobs::prioritize_source(std::string_view source_id) {
  std::uint64_t job_id = 0;
  {
    auto jobs = lock_anyway(jobs_);
    auto it = jobs->find(source_id);
    if (it == jobs->end()) return;
    job_id = it->second.job_id;
  }
  slots_->promote(job_id);
}

bool Jobs::shutdown(std::chrono::milliseconds limit) {
  std::vector<rt::CancellationToken> signals;
  {
    auto jobs = lock_anyway(jobs_);
    for (auto& [id, entry] : *jobs) signals.push_back(std::move(entry.cancel));
    jobs->clear();
  }
  for (const auto& signal : signals) signal.cancel();
  signals.clear();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running_.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fputs("[exit] background jobs were still running at exit\n", stderr);
      for (const fs::path& record : *lock_anyway(records_)) {
        std::error_code ec;
        fs::remove(record, ec);
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

JobOutcome run_source_steps(Jobs& jobs, const core::Db& db, const core::Source& source,
                            const rt::CancellationToken& cancel, bool index_only) {
  RunningCount counted(jobs.running_);
  RunningMark mark(jobs.records_, db, jobs.run_id_, jobs.next_run_.fetch_add(1), source.id);

  std::vector<StepHandle> steps;
  const StepRegistry& registry = jobs.registry_;
  if (!index_only) {
    if (auto own = registry.by_kind.find(source.kind); own != registry.by_kind.end())
      steps.insert(steps.end(), own->second.begin(), own->second.end());
  }
  steps.insert(steps.end(), registry.common.begin(), registry.common.end());
  const float total = static_cast<float>(std::max<std::size_t>(steps.size(), 1));

  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (cancel.is_cancelled()) return JobOutcome::cancelled();
    const StepHandle& step = steps[i];
    const SourceStage stage = stage_of_step(step->stage());
    const float index = static_cast<float>(i);
    jobs.report(SourceProgress{source.id, stage, index / total, std::nullopt});
    StepContext ctx{db, source, cancel, [&jobs, id = source.id, index, total, stage](float fraction) {
                      // NaN counts as nothing done.
                      float f = fraction >= 0.0f ? std::min(fraction, 1.0f) : 0.0f;
                      jobs.report(SourceProgress{id, stage, (index + f) / total, std::nullopt});
                    }};
    if (auto ran = step->run(ctx); !ran) return outcome_of_error(ran.error());
  }
  return cancel.is_cancelled() ? JobOutcome::cancelled() : JobOutcome::done();
}

}  // namespace quilo::ingest
