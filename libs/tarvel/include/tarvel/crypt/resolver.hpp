#pragma once
// How the security code reaches indirect objects. The document supplies one backed by its loader;
// tests supply one over a plain map.

#include <cstdint>

#include "tarvel/object.hpp"

namespace tarvel {

class ObjectResolver {
 public:
  virtual ~ObjectResolver() = default;
  // Follows a reference (and references it leads to) to a value; a non-reference comes back as
  // itself. A failed or refused load gives Null; never gives nullptr.
  virtual SharedObject resolve(const Object& value) = 0;
  // Loads one indirect object; Null when it cannot be loaded.
  virtual SharedObject load(ObjectId id) { return resolve(Object::reference(id)); }
  // How many resolutions the per-load budget has refused so far (0 where there is no budget).
  virtual std::uint32_t refusals() const { return 0; }
};

}  // namespace tarvel
