#include "services/intake_link.hpp"

#include "quilo/base/json.hpp"
#include "quilo/ingest/intake/jobs.hpp"
#include "quilo/ingest/intake/resume.hpp"
#include "quilo/ingest/intake/store.hpp"

namespace quilo::desktop {
namespace {

class JobsIntake final : public SourceIntake {
 public:
  JobsIntake(std::weak_ptr<shell::AppHandle> app, std::shared_ptr<ingest::Jobs> jobs)
      : app_(std::move(app)), jobs_(std::move(jobs)) {}

  core::Result<core::Source> add_file_source(const core::Db& db, const std::filesystem::path& path) override {
    auto added = ingest::add_file_source(db, path);
    if (!added) return std::unexpected(std::move(added).error());
    return std::move(added->source);
  }

  void queue_imported_source(const core::Db& db, const core::Source& source) override {
    // The import path's start: not an index-only run, at the resumption's priority.
    constexpr std::uint8_t kImportPriority = 2;
    if (jobs_ && source.text_status != "ready" && source.text_status != "failed")
      (void)jobs_->start_source(db, source, false, kImportPriority);
    if (auto app = app_.lock()) app->emit(ipc::EventName("imports-changed"), Json(nullptr));
  }

 private:
  std::weak_ptr<shell::AppHandle> app_;
  std::shared_ptr<ingest::Jobs> jobs_;
};
}  // namespace

std::shared_ptr<SourceIntake> make_source_intake(std::weak_ptr<shell::AppHandle> app,
                                                 std::shared_ptr<ingest::Jobs> jobs) {
  return std::make_shared<JobsIntake>(std::move(app), std::move(jobs));
}

DraftIndexer::RetrySource retry_with_jobs(std::shared_ptr<ingest::Jobs> jobs) {
  return [jobs = std::move(jobs)](const core::Db& db, std::string_view id) -> core::Result<void> {
    auto retried = ingest::retry_source_job(*jobs, db, id);
    if (!retried) return std::unexpected(std::move(retried).error());
    return {};
  };
}

}  // namespace quilo::desktop
