#include <memory>

#include "stores.hpp"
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
      marker(std::make_shared<const int>(0)) {}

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
