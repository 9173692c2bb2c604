#pragma once
// How the inspector reads a document: one object form whatever reader supplied it, behind
// `DocumentSource`, and the per-run `InspectContext` every inspection section shares.
// Internal to the inspector; public for its tests and the fuzz target.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tarvel/object.hpp"

namespace tarvel::inspect {

// Hashes keyed per map from a per-thread random seed, so a hostile file cannot choose
// colliding keys.
struct SeededHash {
  SeededHash();
  std::uint64_t seed;
  std::size_t operator()(ObjectId id) const noexcept;
  std::size_t operator()(std::string_view bytes) const noexcept;
  std::size_t operator()(const void* pointer) const noexcept;
};

template <class V>
using RefMap = std::unordered_map<ObjectId, V, SeededHash>;
using RefSet = std::unordered_set<ObjectId, SeededHash>;
using PtrSet = std::unordered_set<const void*, SeededHash>;

// An object as the inspection sees it: either owned by `keep` (a loaded object) or borrowed
// from the caller's object, which must outlive this value.
class Resolved {
 public:
  Resolved() = default;
  Resolved(SharedObject keep, const Object* object, std::optional<ObjectId> via)
      : keep_(std::move(keep)), object_(object), via_(via) {}
  explicit operator bool() const noexcept { return object_ != nullptr; }
  const Object* get() const noexcept { return object_; }
  const Object& operator*() const noexcept { return *object_; }
  const Object* operator->() const noexcept { return object_; }
  // The last reference followed, when the object was reached through one.
  [[nodiscard]] std::optional<ObjectId> via() const noexcept { return via_; }
  // A dictionary, or a stream's dictionary.
  const Dictionary* dict() const noexcept { return object_ ? object_->dictionary_or_stream_dict() : nullptr; }
  const Dictionary* plain_dict() const noexcept { return object_ ? object_->as_dictionary() : nullptr; }
  const Array* array() const noexcept { return object_ ? object_->as_array() : nullptr; }
  const SharedObject& keep() const noexcept { return keep_; }

 private:
  SharedObject keep_;
  const Object* object_ = nullptr;
  std::optional<ObjectId> via_;
};

class DocumentSource {
 public:
  virtual ~DocumentSource() = default;

  virtual const Dictionary& trailer() const = 0;
  // The object with this number and generation; null when there is none.
  virtual SharedObject object(ObjectId id) = 0;
  virtual bool is_encrypted() const = 0;
  // The stream's data through its filters, at most `limit` bytes of output; nothing when
  // decoding fails or would produce more.
  [[nodiscard]] virtual std::optional<Bytes> decode_stream(const Stream& stream, std::uint64_t limit) = 0;

  // The object at the end of the reference chain (at most 127 hops); empty on failure.
  Resolved resolve(const Object& object);
  Resolved resolve(const Object* object) { return object ? resolve(*object) : Resolved(); }
  // The entry `key` of the parent's dictionary, resolved; a borrowed result shares the
  // parent's holder so it stays valid as long as the result lives.
  Resolved child(const Resolved& parent, std::string_view key);
  // The object, which must be a dictionary (or a stream's dictionary).
  Resolved dictionary(ObjectId id);
  // trailer /Root, which must be a reference to a dictionary.
  Resolved catalog();
  std::vector<ObjectId> page_references();
  // The font dictionaries of a page's resources, in the order of the resource names. With
  // `given`, a /Font dictionary already in it gives no fonts (and a new one is added), so
  // pages sharing their resources are read once.
  [[nodiscard]] std::optional<std::vector<Resolved>> page_fonts(ObjectId page, PtrSet* given = nullptr);
};

struct InspectContext {
  std::vector<ObjectId> page_refs;
  DocumentSource* source = nullptr;
  RefMap<std::uint64_t> page_index_by_ref;
  std::unordered_map<std::string, Object, SeededHash> named_destinations;
  std::optional<RefMap<std::uint64_t>> annotation_pages;
  std::optional<RefMap<ObjectId>> widget_by_field;
  std::uint64_t text_budget = 67108864;
  bool form_has_actions = false;

  const RefMap<std::uint64_t>& annotations_by_page();
  const RefMap<ObjectId>& widgets_by_field();
};

InspectContext build_inspect_context(DocumentSource& source);

}  // namespace tarvel::inspect
