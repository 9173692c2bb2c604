#pragma once
// Which steps each source kind gets, filled once at start-up and read-only afterwards.

#include <functional>
#include <string_view>
#include <vector>

#include "quilo/ingest/step.hpp"

namespace quilo::ingest {

// Appends `step` to the kind's list (a new kind gets a new list); never replaces a list.
[[nodiscard]] StepRegistry add_fetch_step(StepRegistry registry, std::string_view kind, StepHandle step);
[[nodiscard]] StepRegistry add_pdf_step(StepRegistry registry, std::string_view kind, StepHandle step);
// The kind's list, created empty when the kind is new.
std::vector<StepHandle>& registry_entry(StepRegistry& registry, std::string_view kind);

// The step objects the registry is filled with. Steps that fetch, read PDFs, convert or read
// Office files exist once per kind that uses them, so those come from makers. A step this
// build does not have is left out (empty), and the kinds that would use it run without it.
struct RegistrySteps {
  std::function<StepHandle()> fetch;        // downloads a link and extracts it
  std::function<StepHandle()> pdf_reading;  // reads a PDF's text and figures
  StepHandle metadata;                      // looks the work up (PDF sources)
  std::function<StepHandle()> pdf_convert;  // checks the file, converts Office files to PDF
  std::function<StepHandle()> office;       // reads the PDF made from an Office file
  StepHandle youtube;
  StepHandle text;
  StepHandle latex;
  StepHandle code;
  StepHandle sort;   // common: fingerprint, title repair, library section
  StepHandle chunk;  // common: chunks, language, references, embeddings
};

// The registry in its fixed order: "pdf" (fetch, PDF reading, metadata), "web" (fetch),
// "gdoc", "gslides", "gsheet" (fetch, PDF reading), "slides", "docx" (conversion, Office
// reading), "youtube", "text", "draft" (LaTeX), "code"; then the common sort and indexing steps.
[[nodiscard]] StepRegistry build_step_registry(const RegistrySteps& steps);

}  // namespace quilo::ingest
