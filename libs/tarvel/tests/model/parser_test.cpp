#include <gtest/gtest.h>

#include <cmath>

#include "pdf_builder.hpp"
#include "tarvel/parser.hpp"

namespace tarvel {
namespace {

[[nodiscard]] PdfResult<Object> parse(const std::string& text) {
  Parser p(as_bytes(text));
  return parse_object(p, 0);
}

std::string error_of(const std::string& text) {
  auto r = parse(text);
  return r ? std::string("ok") : r.error().text();
}

TEST(Parser, NumbersAndReferences) {
  struct Case {
    std::string text;
    Object expected;
  };
  const Case cases[] = {
      {"[1 2 R]", Object::array({Object::reference(1, 2)})},
      {"[1 2]", Object::array({Object::integer(1), Object::integer(2)})},
      {"5 70000 R", Object::reference(5, 65535)},
      {"+-3", Object::integer(-3)},
      {"--3", Object::integer(-3)},
      {"1e3", Object::real(1000.0)},
      {"1.5e", Object::real(1.5)},
      {"1.2.3", Object::real(1.2)},
      {"-.", Object::real(0.0)},
      {"--1.5", Object::real(-1.5)},
      {"12345678901234567890", Object::real(12345678901234567890.0)},
      {"-inf", Object::real(-INFINITY)},
      {"4294967296 0 R", Object::integer(4294967296)},
      {"true", Object::boolean(true)},
      {"null", Object::null()},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(Parser, Errors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"[-1 0 R]", "syntax error at byte 6: unexpected keyword R"},
      {"---3", "syntax error at byte 0: bad number ---3"},
      {"12abc", "syntax error at byte 0: bad number 12abc"},
      {"(abc", "syntax error at byte 4: unterminated string"},
      {"<4G>", "syntax error at byte 3: invalid hex digit"},
      {"<41", "syntax error at byte 3: unterminated hex string"},
      {"[1 2", "syntax error at byte 4: unterminated array"},
      {"<< /A 1", "syntax error at byte 7: unterminated dictionary"},
      {")", "syntax error at byte 0: unexpected byte 0x29"},
      {"   ", "syntax error at byte 3: unexpected end of data"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(Parser, StringsAndNames) {
  EXPECT_EQ(parse("(a(b)c)")->as_string()->bytes, "a(b)c");
  EXPECT_EQ(parse("(x\\\r\ny)")->as_string()->bytes, "xy");
  EXPECT_EQ(parse("(\\101\\400)")->as_string()->bytes, std::string("A\0", 2));
  EXPECT_EQ(parse("(a\r\nb\rc)")->as_string()->bytes, "a\nb\nc");
  auto hex = parse("<41 4>");
  EXPECT_EQ(hex->as_string()->bytes, "\x41\x40");
  EXPECT_EQ(hex->as_string()->format, StringFormat::Hexadecimal);
  EXPECT_EQ(parse("/A#42")->as_name()->bytes, "AB");
  EXPECT_EQ(parse("/A#4 ")->as_name()->bytes, "A#4");
  EXPECT_EQ(parse("/")->as_name()->bytes, "");
}

TEST(Parser, DictionariesTolerateJunk) {
  auto a = parse("<< /A >>");
  EXPECT_TRUE(a->as_dictionary()->get("A")->is_null());
  auto b = parse("<< 1 /B 2 >>");
  EXPECT_EQ(b->as_dictionary()->size(), 1u);
  EXPECT_EQ(b->as_dictionary()->get("B")->as_integer(), 2);
  auto c = parse("<< /A 1 /A 2 >>");
  EXPECT_EQ(c->as_dictionary()->size(), 1u);
  EXPECT_EQ(c->as_dictionary()->get("A")->as_integer(), 2);
}

TEST(Parser, NestingLimits) {
  std::string arrays = std::string(129, '[') + "1" + std::string(129, ']');
  auto r = parse(arrays);
  ASSERT_TRUE(r) << r.error().text();
  const Object* inner = &*r;
  for (int i = 0; i < 128; ++i) inner = &inner->as_array()->front();
  EXPECT_TRUE(inner->as_array()->empty());

  std::string dicts;
  for (int i = 0; i < 129; ++i) dicts += "<< /A ";
  dicts += "1";
  for (int i = 0; i < 129; ++i) dicts += " >>";
  EXPECT_EQ(error_of(dicts).substr(error_of(dicts).find(':') + 2), "nesting too deep");

  std::string many = "[";
  for (int i = 0; i < 0x400001; ++i) many += "0 ";
  many += "]";
  EXPECT_NE(error_of(many).find("object too large"), std::string::npos);
}

[[nodiscard]] PdfResult<IndirectObject> indirect(const std::string& text, std::uint64_t offset = 0) {
  auto bytes = testing::bytes_of(text);
  return parse_indirect_object(ByteView(bytes->data(), bytes->size()), bytes, offset, LengthResolver{},
                               nullptr);
}

TEST(Parser, StreamLengthsAreRepaired) {
  const std::string data = "0123456789";
  for (std::string length : {"10", "5", "3000", "10.0"}) {
    auto r = indirect("7 0 obj\n<< /Length " + length + " >>\nstream\r\n" + data + "\r\nendstream\nendobj\n");
    ASSERT_TRUE(r) << length;
    const Stream* s = r->object.as_stream();
    ASSERT_NE(s, nullptr);
    auto d = s->data();
    EXPECT_EQ(std::string(d.begin(), d.end()), data) << length;
    EXPECT_EQ(s->dict.get("Length")->as_integer(), 10);
  }
  auto missing = indirect("7 0 obj\n<< /Length 99 >>\nstream\nabc");
  EXPECT_EQ(missing.error().text(), "syntax error at byte 32: stream without endstream");
  auto empty_body = indirect("3 0 obj endobj");
  ASSERT_TRUE(empty_body);
  EXPECT_TRUE(empty_body->object.is_null());
  EXPECT_EQ(indirect("x 0 obj 1 endobj").error().text(), "syntax error at byte 0: expected object header");
}

TEST(Parser, HelpersFindKeywordsAndHeaders) {
  auto text = std::string("junk 12 3 obj << >> endobj endstream");
  ByteView b = as_bytes(text);
  auto h = probe_object_header(b, 12, 4);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->generation, 3);
  EXPECT_FALSE(probe_object_header(b, 13, 4));
  EXPECT_TRUE(is_endstream_at(b, text.size() - 9));
  EXPECT_EQ(find_bytes(b, "obj", 0, text.size()), 10u);
  EXPECT_FALSE(find_bytes(b, "obj", 0, 12));
}

}  // namespace
}  // namespace tarvel
