#pragma once
// The code step: reads the text files of a code folder into segments of a few dozen lines
// each, headed by the file's path in the folder and anchored "{path}#L{first}-{last}", so
// that an answer can point at the lines it used. Hidden files and folders, dependency and
// build folders, binary files and links are left out; the walk is bounded in files, bytes
// and depth.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "quilo/core/store/extracted.hpp"
#include "quilo/ingest/step.hpp"

namespace quilo::ingest::code {

struct CodeLimits {
  std::size_t max_files = 5'000;
  std::uint64_t max_file_bytes = 1024 * 1024;
  std::uint64_t max_total_bytes = 50 * 1024 * 1024;
  int max_depth = 20;
  std::size_t max_entries = 100'000;  // directory entries looked at
  std::size_t lines_per_segment = 60;
};

// The folder's segments, files in path order.
std::vector<core::Segment> code_folder_segments(const std::filesystem::path& folder,
                                                const CodeLimits& limits = {});

// One file's text as segments, headed by `relative_path`.
std::vector<core::Segment> code_file_segments(std::string_view relative_path, std::string_view text,
                                              std::size_t lines_per_segment);

class CodeStep final : public IngestStep {
 public:
  std::uint8_t stage() const override { return kStageExtracting; }
  bool reads_text() const override { return true; }
  [[nodiscard]] core::Result<void> run(const StepContext& ctx) const override;
};

}  // namespace quilo::ingest::code
