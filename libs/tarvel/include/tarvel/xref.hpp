#pragma once
// The cross-reference index of a document: which object lives where.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarvel/object.hpp"

namespace tarvel {

enum class XrefEntryKind : std::uint16_t { Free = 0, InUse = 1, Compressed = 2 };

// One object's entry. generation is unused for Compressed entries, offset only used for
// InUse ones, stream_number/stream_index only for Compressed ones.
struct XrefEntry {
  XrefEntryKind kind = XrefEntryKind::Free;
  std::uint16_t generation = 0;
  std::uint64_t offset = 0;
  std::uint32_t stream_number = 0;
  std::uint32_t stream_index = 0;

  static XrefEntry free(std::uint16_t generation) {
    return XrefEntry{XrefEntryKind::Free, generation, 0, 0, 0};
  }
  static XrefEntry in_use(std::uint64_t offset, std::uint16_t generation) {
    return XrefEntry{XrefEntryKind::InUse, generation, offset, 0, 0};
  }
  static XrefEntry compressed(std::uint32_t stream, std::uint32_t index) {
    return XrefEntry{XrefEntryKind::Compressed, 0, 0, stream, index};
  }
  bool is_free() const noexcept { return kind == XrefEntryKind::Free; }
  bool in_use() const noexcept { return kind == XrefEntryKind::InUse; }
  bool is_compressed() const noexcept { return kind == XrefEntryKind::Compressed; }

  friend bool operator==(const XrefEntry& a, const XrefEntry& b) noexcept {
    if (a.kind != b.kind) return false;
    if (a.kind == XrefEntryKind::Compressed)
      return a.stream_number == b.stream_number && a.stream_index == b.stream_index;
    return a.offset == b.offset && a.generation == b.generation;
  }
};

using XrefMap = std::map<std::uint32_t, XrefEntry>;

// One run of equally spaced rows: the row of object n (first <= n < first + count)
// lies at start + (n - first) * stride, in the file (classic) or in the decoded rows.
struct XrefSubsection {
  std::uint64_t start = 0;
  std::uint64_t stride = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

// A section kept in place; rows are decoded only when looked up.
struct CompactXrefSection {
  std::vector<XrefSubsection> runs;
  SharedBytes rows;  // decoded stream data; null for a classic table
  std::uint64_t w1 = 0, w2 = 0, w3 = 0;
  std::uint64_t entry_count = 0;
  std::uint32_t highest_object = 0;
  bool has_entries = false;
  bool renumbered = false;
  Dictionary trailer;
  bool from_stream = false;
};

struct XrefSectionInfo {
  std::uint64_t offset = 0;  // as named by startxref or /Prev
  bool is_stream = false;
  bool retried = false;  // read at offset plus the header offset
  friend bool operator==(const XrefSectionInfo&, const XrefSectionInfo&) = default;
};

// A section of the layered index with its hybrid (/XRefStm) companion, if any.
struct LayeredSection {
  std::shared_ptr<const CompactXrefSection> main;
  std::shared_ptr<const CompactXrefSection> hybrid;
};

struct LayeredIndex {
  std::vector<LayeredSection> sections;  // newest first
  std::uint32_t highest_object = 0;
  bool has_usable_entry = false;
};

struct MergedIndex {
  std::shared_ptr<const XrefMap> map = std::make_shared<const XrefMap>();
  std::shared_ptr<const std::vector<std::string>> generation_notes =
      std::make_shared<const std::vector<std::string>>();
};

using XrefIndex = std::variant<LayeredIndex, MergedIndex>;

// Entry of object n in one compact section; rows of classic sections are read from the
// file bytes.
[[nodiscard]] std::optional<XrefEntry> lookup_section_entry(const CompactXrefSection& section,
                                                            std::uint32_t n, ByteView file);
// Entry of object n in the whole index (newest section first for a layered index).
[[nodiscard]] std::optional<XrefEntry> lookup_xref_entry(const XrefIndex& index, std::uint32_t n,
                                                         ByteView file);
// The object numbers a section lists, subsection by subsection.
void section_object_numbers(const CompactXrefSection& section, std::vector<std::uint32_t>& out);
// Object numbers whose entries are InUse or Compressed, ascending, each once.
std::vector<std::uint32_t> list_live_objects(const XrefIndex& index, ByteView file);
bool xref_index_empty(const XrefIndex& index);

}  // namespace tarvel
