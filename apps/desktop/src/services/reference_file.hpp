#pragma once
// Giving a bibliographic record without a document (a source of kind "reference") its file:
// the file enters the library like any added file and the reference is folded into it.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "quilo/core/db.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/shell/app.hpp"

namespace quilo::desktop {

// What attaching needs of the intake: adding a file (reusing a source of the same content)
// and queueing a source for intake, which also tells the interface that imports changed.
class SourceIntake {
 public:
  virtual ~SourceIntake() = default;
  [[nodiscard]] virtual core::Result<core::Source> add_file_source(const core::Db& db,
                                                                   const std::filesystem::path& path) = 0;
  virtual void queue_imported_source(const core::Db& db, const core::Source& source) = 0;
};

// Registered by the intake; without it no file can be added.
struct SourceIntakeState {
  std::shared_ptr<SourceIntake> intake;
};

// The attach: the reference must exist and be of kind "reference"; the added file's source
// takes over its folders, tags, import links and metadata, and the reference row goes.
// Answers the id of the source that now holds the file.
[[nodiscard]] core::Result<std::string> attach_reference_file(const core::Db& db, SourceIntake& intake,
                                                              std::string_view reference_id,
                                                              const std::filesystem::path& file);

}  // namespace quilo::desktop
