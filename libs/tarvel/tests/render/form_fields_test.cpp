#include <gtest/gtest.h>

#include <map>

#include "tarvel/render/form_fields.hpp"

namespace tarvel::render {
namespace {

struct Objects {
  std::map<std::uint32_t, std::shared_ptr<const Object>> by_number;
  void field(std::uint32_t n, std::optional<std::uint32_t> parent) {
    Dictionary d;
    d.set("T", Object::string("f"));
    if (parent) d.set("Parent", Object::reference(ObjectId{*parent, 0}));
    by_number[n] = std::make_shared<const Object>(Object::dictionary(std::move(d)));
  }
  ObjectResolver resolver() const {
    return [this](ObjectId id) -> std::shared_ptr<const Object> {
      auto it = by_number.find(id.number);
      return it == by_number.end() ? nullptr : it->second;
    };
  }
};

ObjectId id(std::uint32_t n) { return ObjectId{n, 0}; }

TEST(FormFieldRoot, WalksUpTheParentChain) {
  Objects o;
  o.field(1, 2);
  o.field(2, 3);
  o.field(3, std::nullopt);
  EXPECT_EQ(find_parent_root(o.resolver(), id(1), {}), id(3));
  EXPECT_EQ(find_parent_root(o.resolver(), id(1), {id(2)}), std::nullopt);  // parent already listed
  EXPECT_EQ(find_parent_root(o.resolver(), id(3), {id(3)}), std::nullopt);
  EXPECT_EQ(find_parent_root(o.resolver(), id(9), {}), std::nullopt);  // unresolvable start
  o.field(4, 99);                                                      // parent does not resolve
  EXPECT_EQ(find_parent_root(o.resolver(), id(4), {}), id(4));
  o.field(5, 6);
  o.field(6, 5);  // a cycle
  EXPECT_EQ(find_parent_root(o.resolver(), id(5), {}), std::nullopt);
}

TEST(FormFieldRoot, ChainsLongerThanSixtyThreeStepsAreRefused) {
  for (std::uint32_t steps : {63u, 64u}) {
    Objects o;
    for (std::uint32_t i = 1; i <= steps; ++i) o.field(i, i + 1);
    o.field(steps + 1, std::nullopt);
    auto root = find_parent_root(o.resolver(), id(1), {});
    if (steps == 63) {
      EXPECT_EQ(root, id(64));
    } else {
      EXPECT_EQ(root, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace tarvel::render
