#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "stores.hpp"
#include "tarvel/codecs/stream_decode.hpp"
#include "tarvel/parser.hpp"

namespace tarvel {

Document::Document()
    : bytes(std::make_shared<const Bytes>()),
      endstreams(std::make_shared<EndstreamIndex>()),
      xref(std::make_shared<const XrefIndex>(MergedIndex{})),
      headers(std::make_shared<const HeaderMap>()),
      object_cache(std::make_shared<ObjectCache>()),
      stream_cache(std::make_shared<ObjectStreamCache>()),
      no_decrypt(std::make_shared<const std::unordered_set<std::uint32_t>>()),
      absent(std::make_shared<AbsentSet>()),
      overrun(std::make_shared<OverrunGuard>()),
      search_places(std::make_shared<SearchPlaces>()),
      decode_budget(std::make_shared<DecodeBudget>(kDefaultDecodeBudget)),
      marker(std::make_shared<const int>(0)) {}

PdfResult<Bytes> decode_document_stream(const Document& doc, const Stream& stream, std::uint64_t limit) {
  limit = std::min(limit, kMaxDecodeLimit);
  DecodeBudget* budget = doc.decode_budget.get();
  if (budget == nullptr) return decode_stream(stream, limit);
  auto spent = [&] {
    return PdfError::stream_decode(
        fmt::format("the document's budget of {} decoded bytes is spent", budget->total));
  };
  const std::uint64_t left = budget->left.load();
  if (left == 0) return std::unexpected(spent());
  const std::uint64_t allowed = std::min(limit, left);
  auto decoded = decode_stream(stream, allowed);
  const bool cut = !decoded && decoded.error().message() == CodecError::limit_exceeded(allowed).text();
  // A decode cut at its limit did that much work before it stopped.
  const std::uint64_t used = decoded ? decoded->size() : cut ? allowed : 0;
  std::uint64_t current = budget->left.load();
  while (!budget->left.compare_exchange_weak(current, current - std::min(current, used))) {}
  if (cut && allowed < limit) return std::unexpected(spent());
  return decoded;
}

ByteView Document::data() const noexcept {
  if (!bytes) return {};
  return ByteView(bytes->data(), bytes->size());
}

void reset_loader_stores(Document& doc) {
  doc.object_cache = std::make_shared<ObjectCache>();
  doc.stream_cache = std::make_shared<ObjectStreamCache>();
  doc.absent = std::make_shared<AbsentSet>();
}

std::optional<XrefEntry> lookup_xref_entry(const Document& doc, std::uint32_t number) {
  if (!doc.xref) return std::nullopt;
  return lookup_xref_entry(*doc.xref, number, doc.data());
}

std::vector<std::uint32_t> list_live_objects(const Document& doc) {
  if (!doc.xref) return {};
  return list_live_objects(*doc.xref, doc.data());
}

std::uint16_t object_generation(const Document& doc, std::uint32_t number) {
  if (auto it = doc.overlay.find(number); it != doc.overlay.end()) return it->second.generation;
  if (doc.headers) {
    if (auto it = doc.headers->find(number); it != doc.headers->end()) return it->second.generation;
  }
  auto e = lookup_xref_entry(doc, number);
  if (e && !e->is_compressed()) return e->generation;
  return 0;
}

}  // namespace tarvel
