#include <algorithm>
#include <vector>

#include "tarvel/forms.hpp"

namespace tarvel::forms {

std::optional<ObjectId> find_parent_root(const ReferenceLookup& resolve, ObjectId start,
                                         const ListedField& listed) {
  auto is_listed = [&](ObjectId id) { return listed && listed(id); };
  // At most 64 entries: a linear search is as quick as hashing and needs no seed.
  std::vector<ObjectId> visited{start};
  ObjectId current = start;
  for (;;) {
    SharedObject object = resolve(current);
    const Dictionary* dict = object ? object->dictionary_or_stream_dict() : nullptr;
    if (dict == nullptr) return std::nullopt;
    const Object* parent = dict->get("Parent");
    const std::optional<ObjectId> ref = parent != nullptr ? parent->as_reference() : std::nullopt;
    if (!ref) break;
    SharedObject parent_object = resolve(*ref);
    if (!parent_object || parent_object->dictionary_or_stream_dict() == nullptr) break;
    if (std::find(visited.begin(), visited.end(), *ref) != visited.end()) return std::nullopt;
    visited.push_back(*ref);
    if (visited.size() > kMaxParentWalk) return std::nullopt;
    if (is_listed(*ref)) return std::nullopt;
    current = *ref;
  }
  if (is_listed(current)) return std::nullopt;
  return current;
}

}  // namespace tarvel::forms
