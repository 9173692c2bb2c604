// The source commands' services over the intake of this build: its store adds files and
// tells their kind, its jobs extract and index them.

#include <algorithm>

#include "commands/source_commands/services.hpp"
#include "quilo/ingest/intake/jobs.hpp"
#include "quilo/ingest/intake/resume.hpp"
#include "quilo/ingest/intake/store.hpp"

namespace quilo::desktop::cmd::source_commands {

namespace {

class IntakeServices final : public SourceServices {
 public:
  explicit IntakeServices(std::shared_ptr<ingest::Jobs> jobs) : jobs_(std::move(jobs)) {}

  core::Result<AddedFile> add_file_source(const core::Db& db, const std::filesystem::path& path) override {
    auto added = QUILO_TRY(ingest::add_file_source(db, path));
    return AddedFile{std::move(added.source), added.already_present};
  }
  core::Result<std::string> source_kind_for_file(std::string_view name,
                                                 std::span<const std::uint8_t> head) override {
    std::string_view bytes(reinterpret_cast<const char*>(head.data()), head.size());
    return QUILO_TRY(ingest::source_kind_for_file(name, bytes)).kind;
  }
  void start_source(const core::Db& db, const core::Source& source, bool restart, int slot_class) override {
    // A job still running for the source is replaced by the new one.
    jobs_->cancel_source_job(source.id);
    (void)jobs_->start_source(db, source, restart, static_cast<std::uint8_t>(std::clamp(slot_class, 0, 255)));
  }
  void cancel_source_job(std::string_view id) override { jobs_->cancel_source_job(id); }
  void prioritize_source_job(std::string_view id) override { jobs_->prioritize_source(id); }
  core::Result<void> collect_pending_sources(const core::Db& db) override {
    QUILO_TRY_VOID(ingest::collect_pending_sources(*jobs_, db));
    return {};
  }
  // The embedding service and the library profile are not part of this build's state yet.
  bool embedding_model_downloaded() const override { return true; }
  void start_embedding_catch_up(const core::Db&) override {}
  void refresh_library_profile_later() override {}

 private:
  std::shared_ptr<ingest::Jobs> jobs_;
};

}  // namespace

std::shared_ptr<SourceServices> intake_source_services(std::shared_ptr<ingest::Jobs> jobs) {
  return std::make_shared<IntakeServices>(std::move(jobs));
}

}  // namespace quilo::desktop::cmd::source_commands
