#pragma once
// Interactive form fields: the topmost field above a widget annotation, found through its
// /Parent chain. The inspection uses it to report fields that only a page's widgets reach.

#include <functional>
#include <optional>

#include "tarvel/object.hpp"

namespace tarvel::forms {

// The object a reference names; null when it cannot be resolved.
using ReferenceLookup = std::function<SharedObject(ObjectId)>;
// Whether the caller has already listed a field; an empty function lists none.
using ListedField = std::function<bool(ObjectId)>;

// At most this many distinct objects, the start included, are visited on the way up.
inline constexpr std::size_t kMaxParentWalk = 64;

// The root field's reference, or none for an unresolvable start, a /Parent cycle, a chain of
// more than 63 parent steps, or a root or parent on the way that the caller has listed. An
// unresolvable or non-dictionary parent ends the walk at the last good object.
[[nodiscard]] std::optional<ObjectId> find_parent_root(const ReferenceLookup& resolve, ObjectId start,
                                                       const ListedField& listed);

}  // namespace tarvel::forms
