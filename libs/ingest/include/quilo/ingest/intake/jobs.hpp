#pragma once
// The intake jobs: every source that enters the library is processed by one background job
// that waits for a job slot, runs the steps registered for the source's kind on the blocking
// pool, repeats a failed run once, writes the source's index status and reports each stage.
// `Jobs` owns all of them; commands, hosts and the exit handler start, cancel and stop jobs
// through it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quilo/base/json_fwd.hpp"
#include "quilo/base/mutex.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/intake/slots.hpp"
#include "quilo/ingest/step.hpp"
#include "quilo/rt/runtime.hpp"

namespace quilo::ingest {

enum class SourceStage : std::uint8_t { queued, converting, extracting, indexing, ready, failed };

// "queued", "converting", "extracting", "indexing", "ready" or "failed".
std::string_view stage_name(SourceStage stage) noexcept;
// The stage a running step reports: 1 converting, 2 extracting, anything else indexing.
SourceStage stage_of_step(std::uint8_t step_stage) noexcept;

// One progress report of a job.
struct SourceProgress {
  std::string source_id;
  SourceStage stage = SourceStage::queued;
  float progress = 0.0f;             // the share of the job done, 0 to 1
  std::optional<std::string> error;  // only in the final report of a failed job
  friend bool operator==(const SourceProgress&, const SourceProgress&) = default;
};

// The event's payload: "source_id", "stage", "progress", and "error" only when there is one.
Json source_progress_json(const SourceProgress& report);

using ProgressSink = std::function<void(SourceProgress)>;

// A sink that is known only once setup has run: set once (a later value is dropped), and
// until then every report is dropped.
class ProgressCell {
 public:
  // False when the cell already held a sink; the new one is dropped.
  bool set(ProgressSink sink);
  bool is_set() const;
  void send(SourceProgress report) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ProgressSink> sink_;
};

// A sink that hands every report to the cell's sink once there is one.
ProgressSink forward_to(std::shared_ptr<const ProgressCell> cell);

struct JobsConfig {
  std::chrono::milliseconds retry_delay{1000};
  std::uint64_t slot_count = 2;
  std::uint32_t retries = 1;
};

// The sentence a source is left with when the program ended while it was being read (a
// crash, or the process being killed): it is not read again on its own, so a document that
// brings the program down cannot do so at every start.
inline constexpr std::string_view kInterruptedRead =
    "Quilo stopped while reading this source, so it was not read again on its own. Choose Retry to try "
    "once more.";

// The folder of the library where running step runs are recorded, one file each.
inline constexpr std::string_view kRunningFolder = "intake-running";

class Jobs : public std::enable_shared_from_this<Jobs> {
 public:
  // `runtime` must outlive every job.
  [[nodiscard]] static std::shared_ptr<Jobs> create(rt::Runtime& runtime, StepRegistry registry,
                                                    ProgressSink progress, JobsConfig config = {});

  // Starts the source's job; false when the source already has one (nothing else happens).
  // Callable from any thread.
  bool start_source(const core::Db& db, const core::Source& source, bool index_only, std::uint8_t priority);
  // Stops the source's job, if any: a waiting job leaves the queue, a pausing one ends at
  // once, a running one stops before its next step. The source may be started again at once.
  void cancel_source_job(std::string_view source_id);
  // Moves the source's waiting job to the front of the queue.
  void prioritize_source(std::string_view source_id);
  // Stops every job and waits up to `limit` for step runs in progress; says so on standard
  // error when some were still running. True when none was left running. The records of step
  // runs still going are removed: the program ends normally, so their sources are resumed at
  // the next start rather than taken for the cause of a crash.
  bool shutdown(std::chrono::milliseconds limit = std::chrono::seconds(5));

  const StepRegistry& registry() const { return registry_; }
  const JobsConfig& config() const { return config_; }
  void report(SourceProgress report) const;
  bool has_job(std::string_view source_id);
  std::uint64_t running() const { return running_.load(); }
  const std::shared_ptr<JobSlots>& slots() const { return slots_; }
  // This process's mark on the step runs it records (see kRunningFolder).
  const std::string& run_id() const { return run_id_; }

 private:
  Jobs(rt::Runtime& runtime, StepRegistry registry, ProgressSink progress, JobsConfig config);
  struct Entry {
    std::uint64_t job_id = 0;
    rt::CancellationToken cancel;
  };
  friend struct JobRun;
  friend JobOutcome run_source_steps(Jobs& jobs, const core::Db& db, const core::Source& source,
                                     const rt::CancellationToken& cancel, bool index_only);
  void end_entry(const std::string& source_id, std::uint64_t job_id);

  rt::Runtime* runtime_;
  StepRegistry registry_;
  JobsConfig config_;
  std::shared_ptr<JobSlots> slots_;
  ProgressSink progress_;
  base::Mutex<std::map<std::string, Entry, std::less<>>> jobs_;
  std::atomic<std::uint64_t> next_job_id_{0};
  std::atomic<std::uint64_t> running_{0};
  std::atomic<std::uint64_t> next_run_{0};
  std::string run_id_;
  // The records of step runs in progress (see kRunningFolder).
  base::Mutex<std::set<std::filesystem::path>> records_;
};

// Runs one attempt of a source's steps on the calling (blocking) thread: its kind's steps
// then the common ones (only the common ones for an index-only run or an unknown kind),
// reporting each step's stage and progress, stopping at the first error or when cancelled
// before a step. The run is recorded in the library's kRunningFolder while it lasts.
[[nodiscard]] JobOutcome run_source_steps(Jobs& jobs, const core::Db& db, const core::Source& source,
                                          const rt::CancellationToken& cancel, bool index_only);

// The outcome a step's error gives: Invalid and Unreadable keep their bare message, every
// other kind its display text.
[[nodiscard]] JobOutcome outcome_of_error(const core::CoreError& error);

}  // namespace quilo::ingest
