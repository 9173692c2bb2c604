#pragma once
// Plain text and Markdown files: decoded by their byte-order mark (UTF-8 without one), cut
// into one section per Markdown heading, stored as the source's segments.

#include <cstdint>
#include <string_view>

#include "quilo/ingest/step.hpp"

namespace quilo::ingest {

// The text of a file's bytes: UTF-8 after EF BB BF or without a mark, UTF-16 after FF FE
// (little-endian) or FE FF (big-endian). Malformed sequences become U+FFFD; never fails.
std::string decode_text_file(std::string_view bytes);

// The file as sections: the text before the first heading without heading or anchor, then the
// text under each heading with its text and its number among the headings ("0", "1"...).
// Headings inside fenced code are text. Status "ok", no figures, no metadata.
Extracted text_to_segments(std::string_view bytes);

// Larger text files are refused (as unreadable) rather than read into memory.
inline constexpr std::uintmax_t kLargestTextFile = std::uintmax_t{64} << 20;

class TextStep final : public IngestStep {
 public:
  std::uint8_t stage() const override { return kStageExtracting; }
  [[nodiscard]] core::Result<void> run(const StepContext& ctx) const override;
  bool reads_text() const override { return true; }
};

}  // namespace quilo::ingest
