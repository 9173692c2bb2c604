#pragma once
// Intake jobs live only in memory: these put back into intake the work a previous run left
// (pending sources, ready sources without chunks, ready sources whose text was never read)
// and one source on the user's request.

#include <cstddef>
#include <functional>
#include <string_view>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/intake/jobs.hpp"

namespace quilo::ingest {

// The library-wide language and reference-list pass, run on a thread of its own.
using LibraryPass = std::function<void(const core::Db&)>;

// Marks failed, with kInterruptedRead, the sources whose step run an earlier run of the
// program recorded and never finished, and forgets those records. Runs of this process are
// left alone. Answers how many sources it marked.
[[nodiscard]] core::Result<std::size_t> settle_interrupted_runs(const Jobs& jobs, const core::Db& db);

// Settles interrupted runs, starts the library pass (when given) in the background, sets
// back to pending the ready sources whose text was never read (kinds with a text step),
// starts a job for every pending source, oldest first, and an index-only job for every
// ready source with segments and no chunks. Answers how many jobs it started; jobs started
// before an error stay started.
[[nodiscard]] core::Result<std::size_t> collect_pending_sources(Jobs& jobs, const core::Db& db,
                                                                const LibraryPass& library_pass = {});

// Sets the source pending (clearing its error) and starts its job; answers the source as
// reloaded. NotFound "source {id}" when there is no such source.
[[nodiscard]] core::Result<core::Source> requeue_source(Jobs& jobs, const core::Db& db, std::string_view id);
// Cancels the source's job first, then requeues it.
[[nodiscard]] core::Result<core::Source> retry_source_job(Jobs& jobs, const core::Db& db,
                                                          std::string_view id);

}  // namespace quilo::ingest
