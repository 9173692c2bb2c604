#pragma once
// The topmost form field above a widget annotation, found through its /Parent chain, for
// callers that hold the fields they have listed in a set. The walk itself is the toolkit's
// (tarvel/forms.hpp), shared with the inspection.

#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>

#include "tarvel/forms.hpp"
#include "tarvel/object.hpp"

namespace tarvel::render {

struct ObjectIdHash {
  std::size_t operator()(const ObjectId& id) const noexcept {
    return std::hash<std::uint64_t>()((std::uint64_t{id.number} << 16) | id.generation);
  }
};

using ObjectIdSet = std::unordered_set<ObjectId, ObjectIdHash>;
// Resolves a reference; null when it cannot be resolved.
using ObjectResolver = forms::ReferenceLookup;

// The root field's reference, or none for an unresolvable start, a cycle, a chain of more than
// 63 parent steps, or a field the skip set holds.
[[nodiscard]] inline std::optional<ObjectId> find_parent_root(const ObjectResolver& resolve, ObjectId start,
                                                              const ObjectIdSet& skip) {
  return forms::find_parent_root(resolve, start, [&skip](ObjectId id) { return skip.contains(id); });
}

}  // namespace tarvel::render
