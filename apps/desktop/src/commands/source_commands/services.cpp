#include "commands/source_commands/services.hpp"

namespace quilo::desktop::cmd::source_commands {

namespace {

class UnwiredServices final : public SourceServices {
 public:
  core::Result<AddedFile> add_file_source(const core::Db&, const std::filesystem::path&) override {
    return std::unexpected(
        core::CoreError::invalid("adding files needs the source intake, which this build lacks"));
  }
  core::Result<std::string> source_kind_for_file(std::string_view, std::span<const std::uint8_t>) override {
    return std::unexpected(
        core::CoreError::invalid("adding files needs the source intake, which this build lacks"));
  }
  void start_source(const core::Db&, const core::Source&, bool, int) override {}
  void cancel_source_job(std::string_view) override {}
  void prioritize_source_job(std::string_view) override {}
  core::Result<void> collect_pending_sources(const core::Db&) override { return {}; }
  // Nothing to download or embed with: the listing never asks again.
  bool embedding_model_downloaded() const override { return true; }
  void start_embedding_catch_up(const core::Db&) override {}
  void refresh_library_profile_later() override {}
};

}  // namespace

std::shared_ptr<SourceServices> unwired_source_services() { return std::make_shared<UnwiredServices>(); }

}  // namespace quilo::desktop::cmd::source_commands
