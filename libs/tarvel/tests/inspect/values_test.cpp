// The shared readers on their own: text values and budgets, the XFA path reader.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tarvel/inspect/readers.hpp"

namespace tarvel::inspect {
namespace {

// A source without objects: enough for direct values.
class EmptySource final : public DocumentSource {
 public:
  const Dictionary& trailer() const override { return trailer_; }
  SharedObject object(ObjectId) override { return nullptr; }
  bool is_encrypted() const override { return false; }
  std::optional<Bytes> decode_stream(const Stream&, std::uint64_t) override { return std::nullopt; }

 private:
  Dictionary trailer_;
};

TEST(InspectValues, TextValuesTrimAndBudget) {
  EmptySource source;
  InspectContext ctx = build_inspect_context(source);
  Dictionary d;
  d.set("A", Object::name("Hello"));
  d.set("B", Object::string(std::string("\0\0Hi  ", 6)));
  d.set("C", Object::string("   "));
  d.set("L", Object::string(std::string(20, 'x')));
  EXPECT_EQ(text_value(ctx, d, "A"), "Hello");
  EXPECT_EQ(text_value(ctx, d, "B"), "Hi");
  EXPECT_EQ(text_value(ctx, d, "C"), std::nullopt);
  std::uint64_t budget = 10;
  EXPECT_TRUE(std::holds_alternative<BudgetExhausted>(text_value_budgeted(ctx, d, "L", budget)));
  EXPECT_EQ(budget, 10u);

  Dictionary free;
  free.set("Subtype", Object::name("FreeText"));
  free.set("Contents", Object::string("  typed\n"));
  EXPECT_EQ(text_value(ctx, free, "Contents"), "typed");
  free.set("IT", Object::name("FreeTextTypeWriter"));
  EXPECT_EQ(text_value(ctx, free, "Contents"), "  typed\n");
}

TEST(InspectValues, UriBudgetAndOtherActionNames) {
  EmptySource source;
  InspectContext ctx = build_inspect_context(source);
  Dictionary uri;
  uri.set("S", Object::name("URI"));
  uri.set("URI", Object::string(std::string(100, 'u')));
  std::uint64_t budget = 50;
  auto action = inspect_action(ctx, uri, budget);
  ASSERT_TRUE(action);
  EXPECT_EQ(std::get<OtherAction>(*action).type, "URI");
  EXPECT_EQ(budget, 50u);
  uri.set("URI", Object::string("a\xFF"
                                "b"));
  action = inspect_action(ctx, uri, budget);
  EXPECT_EQ(std::get<UriAction>(*action).uri,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(budget, 45u);
  Dictionary named;
  named.set("S", Object::name("Named"));
  action = inspect_action(ctx, named, budget);
  EXPECT_EQ(std::get<OtherAction>(*action).type, "Named");
  EXPECT_EQ(budget, 40u);
}

TEST(InspectValues, XfaPath) {
  const std::vector<std::string_view> path{"xdp", "config", "acrobat", "acrobat7", "dynamicRender"};
  std::string packet =
      "<?xml version='1.0'?><!-- c --><xdp:xdp><config><acrobat><acrobat7><dynamicRender> required "
      "</dynamicRender></acrobat7></acrobat></config></xdp:xdp>";
  EXPECT_EQ(xml_path_text(packet, path), "required");
  std::string nested =
      "<xdp:xdp><config><acrobat><acrobat7><dynamicRender><x/></dynamicRender></acrobat7>"
      "</acrobat></config></xdp:xdp>";
  EXPECT_EQ(xml_path_text(nested, path), std::nullopt);
  EXPECT_EQ(xml_path_text("<xdp><config></acrobat></config></xdp>", path), std::nullopt);
  EXPECT_EQ(xml_path_text("<config><acrobat><acrobat7><dynamicRender>forbidden</dynamicRender></acrobat7>"
                          "</acrobat></config>",
                          {"config", "acrobat", "acrobat7", "dynamicRender"}),
            "forbidden");
}

// Texts that end inside a character: the helpers must read no byte past the end (the buffer
// is exactly as long as the text, so the sanitizer sees any read beyond it).
TEST(InspectValues, WhiteSpaceHelpersStayInsideTextThatEndsInsideACharacter) {
  struct Case {
    std::string_view bytes, trimmed;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"a\xC3", "a\xC3", {"a\xC3"}},
      {"\xE3\x80", "\xE3\x80", {"\xE3\x80"}},
      {"\u3000x \xF0\x9F\x98", "x \xF0\x9F\x98", {"x", "\xF0\x9F\x98"}},
      {"x\u2003\xE2", "x\u2003\xE2", {"x", "\xE2"}},
  };
  for (const Case& c : cases) {
    auto buffer = std::make_unique<char[]>(c.bytes.size());
    std::memcpy(buffer.get(), c.bytes.data(), c.bytes.size());
    const std::string_view exact(buffer.get(), c.bytes.size());
    EXPECT_EQ(trim_white(exact), c.trimmed) << testing::PrintToString(c.bytes);
    EXPECT_EQ(split_white(exact), c.pieces) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace tarvel::inspect
