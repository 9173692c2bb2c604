#include "commands/organisation_commands/intake_jobs.hpp"

#include "app/state.hpp"
#include "quilo/base/error.hpp"
#include "quilo/ingest/intake/jobs.hpp"
#include "quilo/ingest/intake/resume.hpp"

namespace quilo::desktop::cmd::organisation_commands {

namespace {

// The queue class of what a person asked for just now: served before imports and catch-up.
constexpr std::uint8_t kUserSlotClass = 1;

class StateSourceJobs final : public SourceJobs {
 public:
  explicit StateSourceJobs(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  void start_source(const core::Db& db, const core::Source& source) override {
    if (auto jobs = state_->jobs) {
      jobs->cancel_source_job(source.id);
      (void)jobs->start_source(db, source, false, kUserSlotClass);
    }
  }
  void cancel_source_job(std::string_view source_id) override {
    if (auto jobs = state_->jobs) jobs->cancel_source_job(source_id);
  }
  core::Result<core::Source> requeue_source(const core::Db& db, std::string_view id) override {
    if (auto jobs = state_->jobs) return ingest::retry_source_job(*jobs, db, id);  // replaces a running job
    QUILO_TRY_VOID(core::set_index_status(db, id, core::IndexStatus::Pending));
    return core::source_by_id(db, id);
  }

 private:
  std::shared_ptr<AppState> state_;
};

}  // namespace

std::shared_ptr<SourceJobs> state_source_jobs(std::shared_ptr<AppState> state) {
  return std::make_shared<StateSourceJobs>(std::move(state));
}

}  // namespace quilo::desktop::cmd::organisation_commands
