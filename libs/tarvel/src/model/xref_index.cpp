// Looking objects up in the document's cross-reference index.

#include <algorithm>

#include "tarvel/xref.hpp"

namespace tarvel {

std::optional<XrefEntry> lookup_xref_entry(const XrefIndex& index, std::uint32_t n, ByteView file) {
  if (const auto* merged = std::get_if<MergedIndex>(&index)) {
    if (!merged->map) return std::nullopt;
    auto it = merged->map->find(n);
    if (it == merged->map->end()) return std::nullopt;
    return it->second;
  }
  const auto& layered = std::get<LayeredIndex>(index);
  for (const auto& section : layered.sections) {
    std::optional<XrefEntry> entry;
    if (section.main) entry = lookup_section_entry(*section.main, n, file);
    if (section.hybrid && (!entry || entry->is_free())) {
      if (auto h = lookup_section_entry(*section.hybrid, n, file)) entry = h;
    }
    if (entry) return entry;
  }
  return std::nullopt;
}

bool xref_index_empty(const XrefIndex& index) {
  if (const auto* merged = std::get_if<MergedIndex>(&index)) return !merged->map || merged->map->empty();
  for (const auto& s : std::get<LayeredIndex>(index).sections) {
    if (s.main && s.main->has_entries) return false;
    if (s.hybrid && s.hybrid->has_entries) return false;
  }
  return true;
}

std::vector<std::uint32_t> list_live_objects(const XrefIndex& index, ByteView file) {
  std::vector<std::uint32_t> out;
  if (const auto* merged = std::get_if<MergedIndex>(&index)) {
    if (merged->map)
      for (const auto& [n, e] : *merged->map)
        if (!e.is_free()) out.push_back(n);
    return out;
  }
  const auto& layered = std::get<LayeredIndex>(index);
  std::vector<std::uint32_t> numbers;
  bool single = layered.sections.size() == 1 && !layered.sections[0].hybrid;
  for (const auto& s : layered.sections) {
    if (s.main) section_object_numbers(*s.main, numbers);
    if (s.hybrid) section_object_numbers(*s.hybrid, numbers);
  }
  if (!single) {
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  }
  for (std::uint32_t n : numbers) {
    auto e = lookup_xref_entry(index, n, file);
    if (e && !e->is_free()) out.push_back(n);
  }
  return out;
}

}  // namespace tarvel
