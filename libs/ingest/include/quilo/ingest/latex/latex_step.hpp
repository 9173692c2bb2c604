#pragma once
// The draft step: reads a writing draft's text (a LaTeX project, its \input and \include
// files followed from the main file; or a Word draft through the Word reader), stores it as
// section segments under the document's headings, and records the draft's word count for
// today.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quilo/core/store/extracted.hpp"
#include "quilo/ingest/step.hpp"

namespace quilo::ingest::latex {

struct ProjectLimits {
  std::uint64_t max_file_bytes = 4 * 1024 * 1024;
  std::uint64_t max_total_bytes = 16 * 1024 * 1024;
  std::size_t max_files = 500;
  int max_input_depth = 16;
};

// The project's text from its main file, with \input and \include files put in their place
// (each file at most once on any chain, inside the project folder only), comments removed.
// A missing or refused file leaves its command out.
std::string read_latex_project(const std::filesystem::path& folder, const std::filesystem::path& main_file,
                               const ProjectLimits& limits = {});

// The main file of a project folder: the given one, else "main.tex", else the first .tex file
// (in name order) that holds \documentclass, else the only .tex file.
[[nodiscard]] std::optional<std::filesystem::path> find_main_file(
    const std::filesystem::path& folder, const std::optional<std::string>& main_file);

// The document's body (between \begin{document} and \end{document} when it has them) as
// section segments: one per heading, anchored by the heading's place ("0", "1", ...).
std::vector<core::Segment> latex_segments(std::string_view source);

// Reads a Word draft into segments (the Word reader of the office extraction).
using DocxReader = std::function<core::Result<std::vector<core::Segment>>(const std::filesystem::path& file)>;

class LatexStep final : public IngestStep {
 public:
  LatexStep() = default;
  explicit LatexStep(DocxReader docx) : docx_(std::move(docx)) {}
  std::uint8_t stage() const override { return kStageExtracting; }
  bool reads_text() const override { return true; }
  [[nodiscard]] core::Result<void> run(const StepContext& ctx) const override;

 private:
  DocxReader docx_;
};

// Today's date in the user's time zone, as YYYY-MM-DD.
std::string local_day_today();

}  // namespace quilo::ingest::latex
