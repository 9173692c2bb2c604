#pragma once
// What finding a reference's paper asks of the import services: identifying the paper and
// fetching an open PDF of it, attaching a fetched PDF to the reference, and starting the new
// source's intake. The import services register an implementation as shared state; a build
// without them answers that finding papers is not part of it.

#include <optional>
#include <string>
#include <string_view>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/core/store/sources.hpp"

namespace quilo::desktop::cmd::metadata_commands {

// A reference as the lookup sees it.
struct ReferenceLookupItem {
  core::Metadata details;
  std::optional<core::Author> first_author;
  std::optional<std::string> url;
  std::optional<std::string> library_proxy;  // the user's proxy prefix, when one is saved
};

struct FetchedPaper {
  std::string bytes;
  std::string file_name;
};

// Either a fetched PDF, or why there is none ("not_found": the paper was not identified;
// "blocked": a PDF was located but fetching it was refused; "no_free_pdf": no open PDF),
// with a link to the paper when the lookup has one.
struct PaperLookup {
  std::optional<FetchedPaper> pdf;
  std::string status;
  std::optional<std::string> url;
};

class ReferencePdfServices {
 public:
  virtual ~ReferencePdfServices() = default;
  [[nodiscard]] virtual core::Result<PaperLookup> enrich_imported_item(const ReferenceLookupItem& item) = 0;
  // Checks the reference again, adds the PDF as a source (or finds the source that already
  // holds it), folds the reference into it with its details, and answers that source.
  [[nodiscard]] virtual core::Result<core::Source> upsert_imported_reference(const core::Db& db,
                                                                             std::string_view reference_id,
                                                                             const FetchedPaper& pdf) = 0;
  // Starts the source's intake when it is still pending, and tells the interface.
  virtual void queue_imported_sources(const core::Db& db, const core::Source& source) = 0;
};

}  // namespace quilo::desktop::cmd::metadata_commands
