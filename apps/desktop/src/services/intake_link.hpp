#pragma once
// The desktop services' side of the intake jobs: adding a picked file and queueing a
// source, and restarting a source's job.

#include <memory>

#include "services/draft_index.hpp"
#include "services/reference_file.hpp"

namespace quilo::ingest {
class Jobs;
}

namespace quilo::desktop {

// Adds files through the intake's store and starts their jobs (unless their text is already
// "ready" or "failed"), then tells the interface with "imports-changed".
std::shared_ptr<SourceIntake> make_source_intake(std::weak_ptr<shell::AppHandle> app,
                                                 std::shared_ptr<ingest::Jobs> jobs);

// The draft re-index's restart: the source's job cancelled and started again.
DraftIndexer::RetrySource retry_with_jobs(std::shared_ptr<ingest::Jobs> jobs);

}  // namespace quilo::desktop
