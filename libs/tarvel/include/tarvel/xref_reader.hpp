#pragma once
// Reading cross-reference data: one section at a time (eagerly into a map, or compactly
// in place), the whole /Prev chain, and the helpers that document open uses around the
// index (object header scan, trailer candidates, generation checks).

#include <cstdint>
#include <unordered_set>
#include <variant>
#include <vector>

#include "tarvel/document.hpp"
#include "tarvel/error.hpp"
#include "tarvel/object.hpp"
#include "tarvel/xref.hpp"

namespace tarvel {

inline constexpr std::size_t kStartxrefWindow = 4096;
inline constexpr std::size_t kMaxChainSections = 10000;
inline constexpr std::uint64_t kLayeredMaxEntries = 2000000;
inline constexpr std::uint64_t kLayeredMaxStreamBytes = 0x4000000;
inline constexpr std::uint64_t kMergedMaxEntries = 0x7FFFFF;
inline constexpr std::uint64_t kHybridCacheMaxEntries = 0x7FFFFF;

// A section read eagerly: its trailer (the stream dictionary for an xref stream).
struct XrefSectionRead {
  Dictionary trailer;
  bool from_stream = false;
};

// Reads the section at offset into map (entries already there stay), appending doubtful
// object numbers, counting rows in counter and adding the renumbering warning.
[[nodiscard]] PdfResult<XrefSectionRead> read_xref_section(const Document& source, std::uint64_t offset,
                                                           XrefMap& map, std::vector<std::uint32_t>& doubtful,
                                                           std::uint64_t& counter, Warnings& warnings);

struct XrefIrregular {};
using XrefReadOutcome = std::variant<CompactXrefSection, XrefIrregular, PdfError>;

// Checks a section and keeps it in compact form, or answers irregular or an error.
[[nodiscard]] XrefReadOutcome scan_compact_xref_section(const Document& source, std::uint64_t offset);

std::uint64_t read_be_field(ByteView row, std::size_t position, std::uint64_t width, std::uint64_t fallback);
[[nodiscard]] std::optional<std::uint32_t> highest_described_object(const std::vector<XrefSubsection>& runs);
bool section_has_entries(const CompactXrefSection& section);
std::vector<std::uint64_t> read_xref_widths(const Object& w);
[[nodiscard]] std::optional<std::int64_t> read_size_value(const Dictionary& dict);
std::vector<std::int64_t> read_index_array(const Object& index);

struct XrefChain {
  Dictionary trailer;
  std::vector<XrefSectionInfo> sections;  // oldest first
  XrefIndex index;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> objects_to_verify;
};

// Finds startxref and reads the chain of sections into an index.
[[nodiscard]] PdfResult<XrefChain> read_xref_chain(const Document& doc, Warnings& warnings);

struct ObjectHeader {
  std::uint64_t offset = 0;
  std::uint32_t number = 0;
  std::uint16_t generation = 0;
  std::uint64_t end = 0;
};
// Every "n g obj" header of the file, in file order.
std::vector<ObjectHeader> scan_object_headers(ByteView file);

// 1: /Root leads to a catalogue; 0: to another dictionary; 2: no usable /Root.
struct TrailerScore {
  std::uint8_t score = 2;
  std::uint64_t offset = 0;
};
TrailerScore score_trailer_candidate(const Document& doc, std::uint64_t offset, const Dictionary& candidate);

// Compares an InUse entry's generation with the object header's; notes a disagreement.
// False once 256 objects were noted (the pass stops).
bool check_header_generation(ByteView file, std::uint64_t header_offset, std::uint32_t number,
                             const XrefEntry& entry, std::unordered_set<std::uint32_t>& reported,
                             std::vector<std::string>& notes);

}  // namespace tarvel
