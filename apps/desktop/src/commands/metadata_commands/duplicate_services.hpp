#pragma once
// What settling a duplicate asks of other parts of the application: removing the discarded
// source for good with its files, stopping its intake job, and telling the library profile
// that the library changed. Setup (or a test) registers an implementation as shared state;
// without one, the built-in default below is used.

#include <memory>
#include <string_view>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::shell {
class AppHandle;
}
namespace quilo::desktop {
struct AppState;
}

namespace quilo::desktop::cmd::metadata_commands {

class DuplicateServices {
 public:
  virtual ~DuplicateServices() = default;
  // Deletes a trashed source (not a draft or a code folder) for good with what hangs on it and
  // its stored files. NotFound "removed source {id}" when there is no such trashed row.
  [[nodiscard]] virtual core::Result<void> purge_source(const core::Db& db, std::string_view id) = 0;
  // Asks the source's intake job to stop; nothing happens when none runs.
  virtual void cancel_source_job(std::string_view id) = 0;
  // Schedules a recomputation of the library's profile; returns at once.
  virtual void note_library_changed() = 0;
};

// The registered services, else the default: the intake's purge and its jobs of the state.
// The library profile is not part of this build, so nothing is told of the change.
std::shared_ptr<DuplicateServices> duplicate_services(const shell::AppHandle& app, const AppState& state);

}  // namespace quilo::desktop::cmd::metadata_commands
