#include "services/reference_file.hpp"

#include "quilo/core/store/imports.hpp"

namespace quilo::desktop {

core::Result<std::string> attach_reference_file(const core::Db& db, SourceIntake& intake,
                                                std::string_view reference_id,
                                                const std::filesystem::path& file) {
  auto reference = core::find_source_by(db, "s.id", reference_id);
  if (!reference) return std::unexpected(std::move(reference).error());
  if (!*reference) return std::unexpected(core::CoreError::not_found("source " + std::string(reference_id)));
  if ((*reference)->kind != "reference")
    return std::unexpected(core::CoreError::invalid((*reference)->title + " already has a file"));
  auto metadata = core::get_source_metadata(db, reference_id);
  if (!metadata) return std::unexpected(std::move(metadata).error());
  auto added = intake.add_file_source(db, file);
  if (!added) return std::unexpected(std::move(added).error());
  // Three separate writes: a failed fold leaves the reference as it was, a failed metadata
  // write leaves the fold done.
  if (auto merged = core::merge_duplicate_source(db, added->id, reference_id); !merged)
    return std::unexpected(std::move(merged).error());
  if (auto set = core::set_source_metadata(db, added->id, *metadata); !set)
    return std::unexpected(std::move(set).error());
  auto source = core::source_by_id(db, added->id);
  if (!source) return std::unexpected(std::move(source).error());
  intake.queue_imported_source(db, *source);
  return source->id;
}

}  // namespace quilo::desktop
