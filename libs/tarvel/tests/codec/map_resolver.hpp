#pragma once
// An object resolver over a plain map of numbered objects, optionally with a resolution budget.

#include <map>

#include "tarvel/crypt/resolver.hpp"

namespace tarvel::testing {

class MapResolver : public ObjectResolver {
 public:
  std::map<std::uint32_t, Object> objects;
  int budget = -1;  // resolutions of references still allowed; negative: unlimited
  std::uint32_t refused = 0;
  int loads = 0;

  SharedObject resolve(const Object& value) override {
    const Object* current = &value;
    for (int hops = 0; hops < 33 && current->is_reference(); ++hops) {
      if (budget == 0) {
        ++refused;
        return share(Object::null());
      }
      if (budget > 0) --budget;
      ++loads;
      auto it = objects.find(current->as_reference()->number);
      if (it == objects.end()) return share(Object::null());
      current = &it->second;
    }
    return share(*current);
  }
  SharedObject load(ObjectId id) override {
    ++loads;
    auto it = objects.find(id.number);
    return share(it == objects.end() ? Object::null() : it->second);
  }
  std::uint32_t refusals() const override { return refused; }
};

}  // namespace tarvel::testing
