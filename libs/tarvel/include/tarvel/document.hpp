#pragma once
// An opened PDF file: its bytes, cross-reference index and trailer, and the loader that
// turns object numbers into objects on demand. One Document may be used from several
// threads at once; its shared stores each sit behind their own lock.
//
// The fields are public for the toolkit's own modules (open, loader, security handler
// set-up, decryption). Users outside the toolkit read a document through the functions
// below and the read-only accessors.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tarvel/error.hpp"
#include "tarvel/object.hpp"
#include "tarvel/xref.hpp"

namespace tarvel {

struct SecurityHandler;  // defined by the decryption module
struct EndstreamIndex;
struct ObjectCache;
struct ObjectStreamCache;
struct AbsentSet;
class OverrunGuard;
struct SearchPlaces;

// Position and generation of the last object header found for an object in the file.
struct HeaderLocation {
  std::uint64_t offset = 0;
  std::uint16_t generation = 0;
};
using HeaderMap = std::map<std::uint32_t, HeaderLocation>;

// An object overridden in memory; it takes precedence over the file.
struct OverlayEntry {
  enum class State : std::uint8_t { Set, SetTwoGenerations, Deleted };
  State state = State::Set;
  std::uint16_t generation = 0;
  std::uint16_t second_generation = 0;
  SharedObject object;
};
using Overlay = std::map<std::uint32_t, OverlayEntry>;

// The largest decoded size any one stream may have, whatever a caller asks.
inline constexpr std::uint64_t kMaxDecodeLimit = 1ull << 30;
// Decode limit given to documents by open.
inline constexpr std::uint64_t kDefaultDecodeLimit = 0x10000000;
// Bytes the loader may decode for one document, all its streams and loads together: at least
// this many, and as many times the file's own size, so that the work stays in proportion to
// the file however its streams expand.
inline constexpr std::uint64_t kDefaultDecodeBudget = 1ull << 29;
inline constexpr std::uint64_t kDecodeBudgetPerFileByte = 32;
constexpr std::uint64_t decode_budget_for(std::uint64_t file_size) {
  return file_size > kDefaultDecodeBudget / kDecodeBudgetPerFileByte
             ? (file_size > UINT64_MAX / kDecodeBudgetPerFileByte ? UINT64_MAX
                                                                  : file_size * kDecodeBudgetPerFileByte)
             : kDefaultDecodeBudget;
}

// What is left of a document's decode budget. Streams the caches cannot keep are decoded again
// on each use and count again: the budget bounds the document's work, not its memory.
struct DecodeBudget {
  explicit DecodeBudget(std::uint64_t bytes) : total(bytes), left(bytes) {}
  const std::uint64_t total;
  std::atomic<std::uint64_t> left;
};

class Document {
 public:
  Document();

  // The newest trailer (never holds Prev, XRefStm, Type, W, Index, Filter, DecodeParms, Length).
  Dictionary trailer;
  // Object number of the encryption dictionary when /Encrypt was a reference; that object
  // is never decrypted.
  std::optional<std::uint32_t> encrypt_number;
  SharedBytes bytes;
  std::shared_ptr<EndstreamIndex> endstreams;
  std::shared_ptr<const XrefIndex> xref;
  std::shared_ptr<const HeaderMap> headers;
  Warnings warnings;
  std::shared_ptr<ObjectCache> object_cache;
  std::shared_ptr<ObjectStreamCache> stream_cache;
  // Objects the loader never decrypts (filled by the security handler set-up).
  std::shared_ptr<const std::unordered_set<std::uint32_t>> no_decrypt;
  std::shared_ptr<AbsentSet> absent;
  // Bounds the parsing of object values that run on into the objects after them.
  std::shared_ptr<OverrunGuard> overrun;
  // Where the whole-file search for an object looks, found on its first use.
  std::shared_ptr<SearchPlaces> search_places;
  std::uint64_t decode_limit = kDefaultDecodeLimit;
  std::shared_ptr<DecodeBudget> decode_budget;
  Overlay overlay;
  // Position of "%PDF-" in the file; offsets that lead nowhere are retried shifted by it.
  std::uint64_t header_offset = 0;
  std::shared_ptr<const SecurityHandler> security;
  // Renewed by the security handler set-up.
  std::shared_ptr<const int> marker;
  std::string version;
  std::vector<XrefSectionInfo> sections;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> objects_to_verify;
  std::uint32_t next_object_number = 1;
  // The last update does not link to the earlier ones; pages were found by rebuilding.
  bool unlinked_revisions = false;

  ByteView data() const noexcept;
};

// Opens a PDF from the whole file's bytes; password is handed to the security handler.
[[nodiscard]] PdfResult<Document> open_pdf_document(SharedBytes bytes,
                                                    std::optional<std::string> password = std::nullopt);

// A stream of this document decoded within the limit (and kMaxDecodeLimit) and within what is
// left of the document's decode budget, which the bytes decoded are taken from.
[[nodiscard]] PdfResult<Bytes> decode_document_stream(const Document& doc, const Stream& stream,
                                                      std::uint64_t limit);

// The object with this number (the generation plays no part).
[[nodiscard]] PdfResult<SharedObject> load_object(const Document& doc, std::uint32_t number);
// Like load_object, but a reference whose generation does not fit reads as Null.
[[nodiscard]] PdfResult<SharedObject> get_object(const Document& doc, ObjectId id);
// Follows references (at most 33 lookups); a failed lookup reads as Null. Never fails.
SharedObject resolve(const Document& doc, const Object& object);
// For decryption: resolve within the per-thread budget of 32 resolutions per outermost
// load. A non-Reference comes back as a non-owning pointer to the argument itself (valid
// while the argument lives); a spent budget gives a shared Null.
SharedObject resolve_within_budget(const Document& doc, const Object& object);
// How many resolutions this thread's budget has refused since its outermost load or decryption
// began (saturating). Decryption compares it before and after looking up a crypt filter's name.
std::uint32_t resolve_budget_refusals();
// The indirect /Length resolver used while parsing streams of this document.
[[nodiscard]] std::optional<std::int64_t> resolve_length(const Document& doc, std::uint32_t number,
                                                         std::uint16_t generation);
// The last copy of the object found anywhere in the file.
struct ScannedObject {
  std::uint32_t number = 0;
  std::uint16_t generation = 0;
  Object object;
};
[[nodiscard]] std::optional<ScannedObject> scan_for_object(const Document& doc, std::uint32_t number);

// The object's cross-reference entry, or nothing.
[[nodiscard]] std::optional<XrefEntry> lookup_xref_entry(const Document& doc, std::uint32_t number);
// Object numbers the index makes available (InUse or Compressed), ascending.
std::vector<std::uint32_t> list_live_objects(const Document& doc);
// Generation for a made-up reference to an object (overlay, then index; 0 otherwise).
std::uint16_t object_generation(const Document& doc, std::uint32_t number);

// Replaces the loader's caches and the absent set by new empty ones (nothing loaded
// before stays visible).
void reset_loader_stores(Document& doc);

// Raises the per-thread resolution-budget nesting count for its lifetime; an outermost
// scope starts a fresh budget. Decryption holds one while it runs.
class ResolveNesting {
 public:
  ResolveNesting();
  ~ResolveNesting();
  ResolveNesting(const ResolveNesting&) = delete;
  ResolveNesting& operator=(const ResolveNesting&) = delete;
};

}  // namespace tarvel
