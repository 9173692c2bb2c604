#pragma once
// Text anchors: a quoted passage of a source's text with up to 32 characters on each side,
// its offsets and, in a video transcript, its times, so that a highlight can be found
// again when the text is built anew. The anchorable text of a source is built from its
// saved web page (the body's text in blocks) or from its transcript (cues grouped into
// passages); blocks are joined by one line feed.
//
// Every offset here counts Unicode code points of the text, never bytes or UTF-16 units.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/base/json.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/error.hpp"

namespace quilo::core {

// Characters of context kept on each side of a quote.
inline constexpr std::size_t kAnchorContextChars = 32;

struct TextAnchor {
  std::string quote;   // the characters from start to end; no white space at either end
  std::string prefix;  // up to 32 characters before start
  std::string suffix;  // up to 32 characters after end
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::int64_t> t_start_ms;  // transcripts only
  std::optional<std::int64_t> t_end_ms;
  friend bool operator==(const TextAnchor&, const TextAnchor&) = default;
};

// The keys quote, prefix, suffix, start, end, then t_start_ms and t_end_ms only when set.
Json text_anchor_to_json(const TextAnchor& anchor);
// Reads the anchor's keys of an object that may hold other keys too: quote, start and end
// are required, prefix and suffix default to "", the times may be absent or null. Offsets
// must be non-negative integers and times integers; fails with the reader's sentence.
[[nodiscard]] std::expected<TextAnchor, std::string> text_anchor_from_json(const JsonValue& value);

struct TextBlock {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::int64_t> t_start_ms;
  std::optional<std::int64_t> t_end_ms;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};

// The anchorable text of a source: its blocks' texts joined by one line feed. A block is
// never empty, never starts or ends with white space, and holds single spaces only.
struct SourceText {
  std::string kind;  // "web" or "transcript"
  std::string text;
  std::vector<TextBlock> blocks;
  friend bool operator==(const SourceText&, const SourceText&) = default;
};

// One transcript cue, and also one passage made of cues.
struct Cue {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  friend bool operator==(const Cue&, const Cue&) = default;
};

// Turns pieces of text into blocks: white space at a block's ends is dropped and every run
// inside it becomes one space.
class TextBuilder {
 public:
  void push_text(std::string_view piece);
  // Closes the block being built; an empty one is dropped without a line feed.
  void end_block(std::optional<std::int64_t> t_start_ms = std::nullopt,
                 std::optional<std::int64_t> t_end_ms = std::nullopt);

  const std::string& text() const noexcept { return text_; }
  const std::vector<TextBlock>& blocks() const noexcept { return blocks_; }
  std::string take_text() { return std::move(text_); }
  std::vector<TextBlock> take_blocks() { return std::move(blocks_); }

 private:
  std::string text_;
  std::vector<TextBlock> blocks_;
  std::string buffer_;
  std::uint64_t count_ = 0;  // characters in text_
  std::uint64_t buffer_count_ = 0;
  bool pending_space_ = false;
};

// The text of a saved web page's body, in blocks: script, style, forms, media and the
// like are left out, block elements (paragraphs, headings, list items, table cells, br...)
// end blocks, other elements run together. Any markup is accepted; bytes that are not UTF-8
// become U+FFFD.
struct HtmlText {
  std::string text;
  std::vector<TextBlock> blocks;
};
HtmlText html_text_blocks(std::string_view html);

// Groups cues into passages of at least about two seconds that end at sentence ends, cut
// at a gap of three seconds or when a passage would grow past ten seconds.
std::vector<Cue> group_cues(const std::vector<Cue>& cues);
// A transcript file: an object whose "cues" member (absent: no cues) lists objects with
// start_ms, end_ms and text. Fails with the reader's sentence.
[[nodiscard]] std::expected<std::vector<Cue>, std::string> read_transcript(std::string_view json);
// The anchorable text of a transcript: its cues grouped, one timed block per passage.
SourceText transcript_source_text(const std::vector<Cue>& cues);

// The anchorable text of a source, built afresh from its stored file: a "web" source's
// page or a "youtube" source's transcript. NotFound "source {id}", "file for source {id}"
// or "the text of {id}"; Invalid "transcript: {error}" or "a {kind} source has no text to
// highlight"; Io when the file cannot be read.
[[nodiscard]] Result<SourceText> load_source_text(const Db& db, std::string_view source_id);

// The anchor of a selection [start, end) of the source's text, clamped to the text and
// trimmed of white space; Invalid "nothing selected to highlight" when nothing is left.
[[nodiscard]] Result<TextAnchor> make_anchor(const SourceText& source, std::uint64_t start,
                                             std::uint64_t end);
// The anchor of a selection in the text that read_source_text answered for the source.
[[nodiscard]] Result<TextAnchor> make_text_anchor(const Db& db, std::string_view source_id,
                                                  std::uint64_t start, std::uint64_t end);

}  // namespace quilo::core
