#pragma once
// The library sort step, run for every source before indexing: it stores a fingerprint of the
// document's first pages once (so that a copy added later under another name is recognised),
// repairs a title the user did not set by hand, and sorts a source without a section into
// "paper", "mine", "course" or "other".

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quilo/ingest/step.hpp"

namespace quilo::ingest {

// The user's own name as their profile gives it.
class OwnerNameSource {
 public:
  virtual ~OwnerNameSource() = default;
  // None without a profile or a name; a profile that cannot be read counts as none.
  [[nodiscard]] virtual std::optional<std::string> owner_name() const = 0;
};

// The name in the profile file at `path`, read anew each time.
std::shared_ptr<const OwnerNameSource> profile_owner_name(std::filesystem::path path);

// The text of the segments without a page or on pages up to `last_page`, joined by line feeds.
std::string page_text(const std::vector<core::Segment>& segments, std::int64_t last_page);

class SortStep final : public IngestStep {
 public:
  explicit SortStep(std::shared_ptr<const OwnerNameSource> owner) : owner_(std::move(owner)) {}

  std::uint8_t stage() const override { return kStageIndexing; }
  [[nodiscard]] core::Result<void> run(const StepContext& ctx) const override;
  bool reads_text() const override { return false; }

 private:
  std::shared_ptr<const OwnerNameSource> owner_;
};

}  // namespace quilo::ingest
