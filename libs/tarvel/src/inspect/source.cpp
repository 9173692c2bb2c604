// The shared operations of every document source, and the per-run inspection context.

#include <algorithm>
#include <random>

#include "tarvel/inspect/readers.hpp"
#include "tarvel/inspect/source.hpp"

namespace tarvel::inspect {
namespace {

std::uint64_t mix(std::uint64_t x) noexcept {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::uint64_t next_seed() {
  thread_local std::uint64_t base = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  thread_local std::uint64_t counter = 0;
  return mix(base + counter++);
}

constexpr unsigned kMaxHops = 127;
constexpr unsigned kMaxPageTreeDepth = 256;

}  // namespace

SeededHash::SeededHash() : seed(next_seed()) {}

std::size_t SeededHash::operator()(ObjectId id) const noexcept {
  return mix(seed ^ ((static_cast<std::uint64_t>(id.number) << 16) | id.generation));
}

std::size_t SeededHash::operator()(std::string_view bytes) const noexcept {
  std::uint64_t h = seed;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  return mix(h ^ bytes.size());
}

std::size_t SeededHash::operator()(const void* pointer) const noexcept {
  return mix(seed ^ reinterpret_cast<std::uintptr_t>(pointer));
}

Resolved DocumentSource::resolve(const Object& object) {
  auto ref = object.as_reference();
  if (!ref) return Resolved(nullptr, &object, std::nullopt);
  ObjectId id = *ref;
  for (unsigned hop = 1; hop <= kMaxHops; ++hop) {
    SharedObject target = this->object(id);
    if (!target) return {};
    auto next = target->as_reference();
    if (!next) return Resolved(target, target.get(), id);
    id = *next;
  }
  return {};
}

Resolved DocumentSource::child(const Resolved& parent, std::string_view key) {
  const Dictionary* dict = parent.dict();
  if (!dict) return {};
  const Object* value = dict->get(key);
  if (!value) return {};
  Resolved result = resolve(*value);
  if (result && !result.keep()) return Resolved(parent.keep(), result.get(), std::nullopt);
  return result;
}

Resolved DocumentSource::dictionary(ObjectId id) {
  SharedObject target = object(id);
  if (!target || !target->dictionary_or_stream_dict()) return {};
  return Resolved(target, target.get(), id);
}

Resolved DocumentSource::catalog() {
  const Object* root = trailer().get("Root");
  if (!root || !root->is_reference()) return {};
  Resolved target = resolve(*root);
  if (!target.dict()) return {};
  return target;
}

std::vector<ObjectId> DocumentSource::page_references() {
  std::vector<ObjectId> pages;
  Resolved cat = catalog();
  if (!cat) return pages;
  const Object* root = cat.dict()->get("Pages");
  if (!root || !root->is_reference()) return pages;
  RefSet seen;
  struct Pending {
    ObjectId id;
    unsigned depth;
  };
  std::vector<Pending> stack{{*root->as_reference(), 0}};
  while (!stack.empty()) {
    Pending node = stack.back();
    stack.pop_back();
    if (node.depth > kMaxPageTreeDepth || !seen.insert(node.id).second) continue;
    Resolved dict = dictionary(node.id);
    if (!dict) continue;
    const Object* type = dict.dict()->get("Type");
    if (type && type->is_name("Page")) {
      pages.push_back(node.id);
    } else if (type && type->is_name("Pages")) {
      Resolved kids = resolve(dict.dict()->get("Kids"));
      if (!kids.array()) continue;
      const Array& items = *kids.array();
      for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (auto ref = it->as_reference()) stack.push_back({*ref, node.depth + 1});
    }
  }
  return pages;
}

std::optional<std::vector<Resolved>> DocumentSource::page_fonts(ObjectId page, PtrSet* given) {
  Resolved node = dictionary(page);
  if (!node) return std::nullopt;
  // /Resources is inherited from the page tree.
  Resolved resources;
  PtrSet seen;
  for (unsigned level = 0; node && level < 32; ++level) {
    if (!seen.insert(node.get()).second) break;
    if (node.dict()->contains("Resources")) {
      resources = child(node, "Resources");
      break;
    }
    node = child(node, "Parent");
    if (!node.dict()) break;
  }
  std::vector<Resolved> fonts;
  if (!resources.dict()) return fonts;
  Resolved font_dict = child(resources, "Font");
  if (!font_dict.dict()) return fonts;
  if (given && !given->insert(font_dict.get()).second) return fonts;
  std::vector<const DictEntry*> entries;
  for (const DictEntry& entry : font_dict.dict()->entries()) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DictEntry* a, const DictEntry* b) { return a->key < b->key; });
  for (const DictEntry* entry : entries) {
    Resolved font = resolve(entry->value);
    if (!font.dict()) continue;
    if (!font.keep()) font = Resolved(font_dict.keep(), font.get(), std::nullopt);
    fonts.push_back(std::move(font));
  }
  return fonts;
}

const RefMap<std::uint64_t>& InspectContext::annotations_by_page() {
  if (annotation_pages) return *annotation_pages;
  annotation_pages.emplace();
  PtrSet walked;  // pages sharing one /Annots array: the first page keeps every entry anyway
  for (std::size_t i = 0; i < page_refs.size(); ++i) {
    Resolved page = source->dictionary(page_refs[i]);
    if (!page) continue;
    Resolved annots = source->resolve(page.dict()->get("Annots"));
    if (!annots.array() || !walked.insert(annots.get()).second) continue;
    for (const Object& element : *annots.array())
      if (auto ref = element.as_reference()) annotation_pages->emplace(*ref, i);
  }
  return *annotation_pages;
}

const RefMap<ObjectId>& InspectContext::widgets_by_field() {
  if (widget_by_field) return *widget_by_field;
  widget_by_field.emplace();
  PtrSet walked;  // pages sharing one /Annots array: the first page keeps every entry anyway
  for (ObjectId page_ref : page_refs) {
    Resolved page = source->dictionary(page_ref);
    if (!page) continue;
    Resolved annots = source->resolve(page.dict()->get("Annots"));
    if (!annots.array() || !walked.insert(annots.get()).second) continue;
    for (const Object& element : *annots.array()) {
      auto ref = element.as_reference();
      if (!ref) continue;
      Resolved widget = source->resolve(element);
      const Dictionary* dict = widget.dict();
      if (!dict || dict->contains("T")) continue;
      const Object* subtype = dict->get("Subtype");
      if (!subtype || !subtype->is_name("Widget")) continue;
      const Object* parent = dict->get("Parent");
      if (!parent) continue;
      if (auto parent_ref = parent->as_reference()) widget_by_field->emplace(*parent_ref, *ref);
    }
  }
  return *widget_by_field;
}

InspectContext build_inspect_context(DocumentSource& source) {
  InspectContext ctx;
  ctx.source = &source;
  ctx.page_refs = source.page_references();
  for (std::size_t i = 0; i < ctx.page_refs.size(); ++i) ctx.page_index_by_ref[ctx.page_refs[i]] = i;
  if (Resolved cat = source.catalog()) {
    Resolved names = source.resolve(cat.dict()->get("Names"));
    if (names.dict()) {
      Resolved dests = source.resolve(names.dict()->get("Dests"));
      if (dests.dict()) {
        PtrSet visited;
        std::uint64_t budget = kContentBudget;
        collect_named_destinations(ctx, dests, 0, visited, budget);
      }
    }
  }
  return ctx;
}

}  // namespace tarvel::inspect
