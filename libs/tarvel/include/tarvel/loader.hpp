#pragma once
// The loader's caches, dependency lists and object streams. Most callers only need
// document.hpp; this header serves the toolkit's own modules and tests.

#include <cstdint>
#include <memory>
#include <vector>

#include "tarvel/document.hpp"

namespace tarvel {

inline constexpr std::size_t kMaxLoadingStack = 32;
inline constexpr std::uint32_t kResolveBudget = 32;
inline constexpr int kMaxReferenceHops = 32;  // further lookups after the first
inline constexpr std::size_t kObjectCacheMaxEntries = 1024;
inline constexpr std::uint64_t kObjectCacheMaxBytes = 0x2000000;
inline constexpr std::size_t kStreamCacheMaxEntries = 256;
inline constexpr std::uint64_t kStreamCacheMaxBytes = 0x2000000;
inline constexpr std::int64_t kMaxObjectStreamPairs = 1000000;
inline constexpr std::size_t kMaxDependencies = 64;
inline constexpr std::size_t kMaxRecorded = 4096;

// The objects a cached value was built from: incomplete (complete == false), or at most
// 64 object numbers, ascending, without duplicates (numbers may be null for none).
struct Dependencies {
  bool complete = true;
  std::shared_ptr<const std::vector<std::uint32_t>> numbers;
  std::size_t size() const { return numbers ? numbers->size() : 0; }
};

struct ObjectStreamEntry {
  bool valid = false;
  bool shares_offset = false;  // another valid entry has the same offset
  std::uint32_t number = 0;
  std::uint64_t offset = 0;  // from the start of the decoded data
  // Where the value's natural end lies: the next greater offset of a valid entry, or the end
  // of the decoded data.
  std::uint64_t next_offset = 0;
};

// A decoded and indexed object stream, shared read-only once built.
struct ObjectStream {
  std::vector<ObjectStreamEntry> entries;
  // (object number, position in entries) of every valid entry, ascending: finds an object the
  // index places at the wrong position without walking the whole table.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_number;
  SharedBytes data;
  Dependencies dependencies;
  // Bounds the work on entries whose values run on into the entries after them, with a budget
  // of twice the decoded data's length.
  std::shared_ptr<OverrunGuard> overrun;
};

[[nodiscard]] PdfResult<std::shared_ptr<const ObjectStream>> load_object_stream(const Document& doc,
                                                                                std::uint32_t number);
// Object n stored at index i of object stream s.
[[nodiscard]] PdfResult<Object> read_compressed_object(const Document& doc, std::uint32_t stream,
                                                       std::uint32_t index, std::uint32_t number);
// Filter parameters with their numeric entries resolved (Null when there are none usable).
Object resolve_decode_parms(const Document& doc, const Object& value, bool& saw_reference);

// Fixed per-node cost estimate of an object's memory; stream data inside file costs nothing.
std::uint64_t estimate_object_size(const Object& object, const SharedBytes& file, unsigned depth = 0);

// Whether a cached value built from these dependencies holds for this document's overlay.
bool dependencies_valid(const Document& doc, const Dependencies& deps);

// The dependency list of the most recent cache entry for an object, and cache sizes
// (nothing when the object is not cached).
[[nodiscard]] std::optional<Dependencies> cached_dependencies(const Document& doc, std::uint32_t number);
std::size_t object_cache_size(const Document& doc);
std::size_t object_stream_cache_size(const Document& doc);

}  // namespace tarvel
