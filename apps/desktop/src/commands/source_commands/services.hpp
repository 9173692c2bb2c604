#pragma once
// What the source commands ask of the services around them: the intake (adding a file as
// a source, the intake jobs and their queue), the embedding catch-up and the library
// profile's refresh. Setup registers one implementation in the shell's state; tests
// register a fake.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::desktop::cmd::source_commands {

// A file added as a source, or the source that already had its content.
struct AddedFile {
  core::Source source;
  bool duplicate = false;  // a live source already had the content; nothing was stored
};

// Slot classes of the intake queue: lower classes are served first.
inline constexpr int kUserSlotClass = 1;

class SourceServices {
 public:
  virtual ~SourceServices() = default;

  // Checks the file's kind, dedupes by content (bringing a trashed match back) and stores a
  // copy as a new source; the given file is never changed.
  [[nodiscard]] virtual core::Result<AddedFile> add_file_source(const core::Db& db,
                                                                const std::filesystem::path& path) = 0;
  // The kind under which the intake would add a file of this name that begins with `head`
  // (its first 256 KiB), or why it would refuse it.
  [[nodiscard]] virtual core::Result<std::string> source_kind_for_file(
      std::string_view name, std::span<const std::uint8_t> head) = 0;
  // Starts the source's intake job, replacing one still running for it; does not wait.
  virtual void start_source(const core::Db& db, const core::Source& source, bool restart, int slot_class) = 0;
  // Removes the source's job and signals it to stop; nothing when it has none.
  virtual void cancel_source_job(std::string_view source_id) = 0;
  // Moves the source's job, while it waits for a slot, to the front of the queue.
  virtual void prioritize_source_job(std::string_view source_id) = 0;
  // Resumes the library's unfinished intake work; returns at once.
  [[nodiscard]] virtual core::Result<void> collect_pending_sources(const core::Db& db) = 0;

  // Whether the embedding model's files are present.
  [[nodiscard]] virtual bool embedding_model_downloaded() const = 0;
  // Starts embedding what lacks vectors, unless that already runs; returns at once.
  virtual void start_embedding_catch_up(const core::Db& db) = 0;

  // Asks for the library profile to be recomputed a little later; returns at once.
  virtual void refresh_library_profile_later() = 0;
};

}  // namespace quilo::desktop::cmd::source_commands

#include <memory>

namespace quilo::desktop::cmd::source_commands {}  // namespace quilo::desktop::cmd::source_commands

namespace quilo::ingest {
class Jobs;
}

namespace quilo::desktop::cmd::source_commands {

// The services over the intake jobs: files are added by the intake's store and their jobs run
// there.
std::shared_ptr<SourceServices> intake_source_services(std::shared_ptr<ingest::Jobs> jobs);

// The services as far as this build has them: no intake jobs run and adding a file is
// refused with a sentence. Setup registers it until the intake takes its place.
std::shared_ptr<SourceServices> unwired_source_services();

}  // namespace quilo::desktop::cmd::source_commands
