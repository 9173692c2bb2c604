#include "tarvel/render/form_fields.hpp"

namespace tarvel::render {

std::optional<ObjectId> find_parent_root(const ObjectResolver& resolve, ObjectId start, const ObjectIdSet& skip) {
  ObjectId current = start;
  ObjectIdSet visited{start};
  for (;;) {
    auto obj = resolve(current);
    const Dictionary* dict = obj ? obj->dictionary_or_stream_dict() : nullptr;
    if (dict == nullptr) return std::nullopt;
    const Object* parent = dict->get("Parent");
    std::optional<ObjectId> ref = parent != nullptr ? parent->as_reference() : std::nullopt;
    if (!ref) break;
    auto parent_obj = resolve(*ref);
    if (!parent_obj || parent_obj->dictionary_or_stream_dict() == nullptr) break;
    if (!visited.insert(*ref).second || visited.size() > 64) return std::nullopt;
    if (!skip.empty() && skip.contains(*ref)) return std::nullopt;
    current = *ref;
  }
  if (!skip.empty() && skip.contains(current)) return std::nullopt;
  return current;
}

}  // namespace tarvel::render
