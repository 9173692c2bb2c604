#pragma once
// The intake step that gives a PDF source its bibliographic details, the writer of what it
// found (with the duplicate notes), and the storing of a PDF that a link returned.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"
#include "quilo/ingest/meta/http.hpp"
#include "quilo/ingest/meta/matching.hpp"
#include "quilo/ingest/step.hpp"

namespace quilo::ingest::meta {

// Writes what the lookup found into the source row: the found fields and "matched", or the
// title candidate and "failed". A DOI or arXiv identifier that another source holds is noted
// as a duplicate, and a DOI another source holds is left out. A source whose details a
// person entered ("manual") is left as it is, even when that happened during the lookup.
[[nodiscard]] core::Result<void> apply_metadata_result(const core::Db& db, std::string_view source_id,
                                                       const MetadataMatch& match);

// Reads a PDF's own information: its Title, Subject and Keywords entries and the first
// page's lines with their font sizes.
using PdfInfoReader = std::function<core::Result<PdfInfo>(const std::filesystem::path& pdf)>;
// The reader over the PDF engine of `engine_dir` (none: the engine's own search).
[[nodiscard]] core::Result<PdfInfo> read_pdf_info(const std::optional<std::filesystem::path>& engine_dir,
                                                  const std::filesystem::path& pdf);

// The metadata step of PDF sources (stage 2; it produces no text).
class MetadataStep final : public IngestStep {
 public:
  MetadataStep(MetadataServices services, std::shared_ptr<const MetadataHttp> client,
               PdfInfoReader read_pdf_info);
  std::uint8_t stage() const override { return kStageExtracting; }
  [[nodiscard]] core::Result<void> run(const StepContext& ctx) const override;
  bool reads_text() const override { return false; }

 private:
  MetadataServices services_;
  std::shared_ptr<const MetadataHttp> client_;
  PdfInfoReader read_pdf_info_;
};

// The steps a link source that turned out to be a PDF runs at once, in the same job.
struct FetchedPdfSteps {
  const IngestStep* pdf_reading = nullptr;  // stores the PDF's text segments
  const MetadataStep* metadata = nullptr;
};

// Stores the PDF a link returned in the source's folder, records its hash, titles the source
// from the file name while its title is still the link, and turns a source taken for a web
// page into a PDF source whose text and details are read at once.
[[nodiscard]] core::Result<void> store_fetched_pdf(const FetchedPdfSteps& steps, const StepContext& ctx,
                                                   std::string_view url, std::string_view file_name,
                                                   std::string_view bytes);

}  // namespace quilo::ingest::meta
