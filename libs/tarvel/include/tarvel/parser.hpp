#pragma once
// PDF object syntax: direct objects at a position of a buffer, indirect objects (with
// their stream data) at a file offset. Written for damaged files and bounded against
// hostile ones (nesting depth 128, 0x400000 values per reset of the value count).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarvel/error.hpp"
#include "tarvel/object.hpp"

namespace tarvel {

inline constexpr unsigned kMaxNesting = 128;
inline constexpr std::uint64_t kMaxValuesPerObject = 0x400000;

bool is_pdf_whitespace(std::uint8_t b) noexcept;
bool is_pdf_delimiter(std::uint8_t b) noexcept;
inline bool is_pdf_regular(std::uint8_t b) noexcept { return !is_pdf_whitespace(b) && !is_pdf_delimiter(b); }

struct Parser {
  Parser() = default;
  explicit Parser(ByteView buffer, std::size_t position = 0) : buffer(buffer), position(position) {}
  ByteView buffer;
  std::size_t position = 0;
  std::uint64_t value_count = 0;  // saturating

  bool at_end() const noexcept { return position >= buffer.size(); }
};

// Skips whitespace bytes and comments.
void skip_whitespace(Parser& p) noexcept;
// The run of regular bytes at the position (possibly empty); moves past it.
std::string_view read_token(Parser& p) noexcept;
// Skips whitespace and comments, then matches the keyword when it is followed by the
// end, whitespace or a delimiter. On a miss the position stays after the skip.
bool expect_keyword(Parser& p, std::string_view keyword) noexcept;

// One direct object at the position (top-level callers pass depth 0).
[[nodiscard]] PdfResult<Object> parse_object(Parser& p, unsigned depth);

// Resolves an indirect /Length while a stream is parsed; may give nothing.
struct LengthResolver {
  void* context = nullptr;
  std::optional<std::int64_t> (*call)(void* context, std::uint32_t number,
                                      std::uint16_t generation) = nullptr;
  [[nodiscard]] std::optional<std::int64_t> operator()(std::uint32_t n, std::uint16_t g) const {
    return call ? call(context, n, g) : std::nullopt;
  }
};

// Ascending offsets of every "endstream" keyword of a file, built once on first use.
struct EndstreamIndex {
  const std::vector<std::size_t>& offsets(ByteView file) const;

 private:
  mutable std::once_flag once_;
  mutable std::vector<std::size_t> offsets_;
};

struct IndirectObject {
  std::uint32_t number = 0;
  std::uint16_t generation = 0;
  Object object;
};

// Bounds the work spent on object values that run on past the next object header or
// "endobj" of one file (an unterminated string or dictionary after each header makes every
// value run to the end of the file, and parsing them all would cost the square of its
// length). Such values are parsed in full, as the syntax rules read them, and remembered by
// position, until the bytes they overran add up to twice the file's length plus 1 MiB; from
// then on a value ends where the next object header or "endobj" begins. Ordinary files never
// overrun, so their objects read the same whatever the guard has counted. Used with one
// buffer only (the file it was first used with); safe for concurrent use.
//
// The values of an object stream go through a guard of their own, with the stream's decoded
// data as the buffer: there a value's natural end is where the next entry's value begins.
class OverrunGuard {
 public:
  OverrunGuard() = default;
  // A guard whose budget is fixed here rather than derived from the buffer at first use.
  explicit OverrunGuard(std::uint64_t budget) : started_(true), remaining_(budget) {}

  // Whether overrunning values have used up the budget.
  bool spent() const;
  // The budget for a file of this many bytes.
  static std::uint64_t budget_for(std::size_t file_size) noexcept;

  struct Outcome {
    PdfResult<Object> value;
    std::size_t stop = 0;  // where the parse of the value stopped
  };
  // The value at body (just after "obj"), through the memory or the budget.
  std::shared_ptr<const Outcome> parse_value(ByteView buffer, std::size_t body);
  // The value at start whose natural end is cut (at most the buffer's length): parsed in full
  // while the budget lasts, and remembered when it ran past cut, which counts against the
  // budget; once the budget is spent, cut ends the data. With keep, the outcome is remembered
  // even when it stayed before cut (for a position that several values share).
  std::shared_ptr<const Outcome> parse_value_before(ByteView buffer, std::size_t start, std::size_t cut,
                                                    bool keep);

 private:
  std::shared_ptr<const Outcome> parse(ByteView buffer, std::size_t start, std::optional<std::size_t> cut,
                                       bool keep);

  mutable std::mutex mutex_;
  bool started_ = false;
  std::uint64_t remaining_ = 0;
  std::unordered_map<std::size_t, std::shared_ptr<const Outcome>> overran_;
};

// Reads "n g obj" at the offset and the object after it. With shared file bytes (which
// must be the buffer), stream data refers into them; otherwise it is copied. With a guard,
// the value goes through it.
[[nodiscard]] PdfResult<IndirectObject> parse_indirect_object(ByteView buffer, const SharedBytes& shared,
                                                              std::uint64_t offset, LengthResolver length,
                                                              const EndstreamIndex* endstreams,
                                                              OverrunGuard* guard = nullptr);

// Where the first object header ("n g obj" after white space) or "endobj" keyword at or
// after from begins; to when there is none before to.
std::size_t next_object_boundary(ByteView buffer, std::size_t from, std::size_t to) noexcept;

// (number, generation) of the header "n g obj" within 128 bytes of the offset when n is
// the expected number.
struct ProbedHeader {
  std::uint32_t number = 0;
  std::uint16_t generation = 0;
};
[[nodiscard]] std::optional<ProbedHeader> probe_object_header(ByteView file, std::uint32_t expected,
                                                              std::uint64_t offset);

bool is_endstream_at(ByteView buffer, std::size_t position) noexcept;
// First position >= from where the needle lies wholly inside [from, min(size, limit)).
[[nodiscard]] std::optional<std::size_t> find_bytes(ByteView buffer, std::string_view needle,
                                                    std::size_t from, std::size_t limit) noexcept;

// Parses an unsigned decimal token: optional single '+', digits only, no overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned_token(std::string_view token) noexcept;

inline ByteView as_bytes(std::string_view s) noexcept {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace tarvel
