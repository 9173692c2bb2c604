#pragma once
// The intake steps of Office sources (kinds `slides` and `docx`): the converting step makes
// sure the source has a PDF (converting its Office file, or reading the Office file's own text
// when no PDF can be made), and the extracting step reads that PDF exactly as a PDF source is
// read. Also the small file tests they decide by.
//
//   registry.by_kind["slides"] = {std::make_shared<PdfStep>(engine_dir, converter),
//                                 std::make_shared<OfficeStep>(pdf_reading_step)};

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quilo/core/error.hpp"
#include "quilo/ingest/media/office.hpp"
#include "quilo/ingest/step.hpp"

namespace quilo::ingest {

// Whether "%PDF-" occurs within the file's first 1024 bytes; false for a file that cannot be
// read or is shorter than 5 bytes.
[[nodiscard]] bool looks_like_pdf(const std::filesystem::path& path);

// The lower-case Office extension that the bytes are (rtf, ppt, doc, odt, odp, ppsx, pptx,
// docx), told from their content; `kind` (the source's) settles a package or compound file
// that names neither; none for anything else.
[[nodiscard]] std::optional<std::string> sniff_office_extension(std::string_view bytes,
                                                                std::optional<std::string_view> kind);

// An Office file beside a PDF path with the same stem: the first of pptx, ppt, pps, ppsx, odp,
// docx, doc, odt, rtf that exists as a file, with its extension.
struct OfficeSibling {
  std::filesystem::path path;
  std::string extension;
};
[[nodiscard]] std::optional<OfficeSibling> find_office_sibling(const std::filesystem::path& pdf);

// Writes `bytes` as `folder`/`name` through ".{name}.part" and a rename, creating the folder.
[[nodiscard]] core::Result<void> write_file_via_part(const std::filesystem::path& folder,
                                                     std::string_view name,
                                                     std::span<const std::uint8_t> bytes);

// The converting step: leaves a PDF alone, stops while a PDF made on another device is still
// syncing ("its PDF, made on another device, is still syncing"), converts an Office file (also
// one stored under another name, copied first to its proper extension, or found beside a
// missing PDF) into a PDF beside it, and falls back to the Office file's own text when no
// converter can make one. A cancelled conversion writes nothing.
class PdfStep final : public IngestStep {
 public:
  PdfStep(std::optional<std::filesystem::path> pdfium_dir,
          std::shared_ptr<const media::OfficeConverter> converter)
      : pdfium_dir_(std::move(pdfium_dir)), converter_(std::move(converter)) {}
  std::uint8_t stage() const override { return kStageConverting; }
  bool reads_text() const override { return false; }
  [[nodiscard]] core::Result<void> run(const StepContext& ctx) const override;

 private:
  [[nodiscard]] core::Result<void> convert(const StepContext& ctx, const std::filesystem::path& file,
                                           const std::string& extension) const;
  std::optional<std::filesystem::path> pdfium_dir_;
  std::shared_ptr<const media::OfficeConverter> converter_;
};

// The extracting step: runs the PDF reading step when the source's file is by now a real PDF
// (its extension "pdf" in any case, and no Office file standing in for it); otherwise it
// leaves the source as the converting step left it.
class OfficeStep final : public IngestStep {
 public:
  explicit OfficeStep(StepHandle pdf_reading) : pdf_reading_(std::move(pdf_reading)) {}
  std::uint8_t stage() const override { return kStageExtracting; }
  bool reads_text() const override { return true; }
  [[nodiscard]] core::Result<void> run(const StepContext& ctx) const override;

 private:
  StepHandle pdf_reading_;
};

}  // namespace quilo::ingest
