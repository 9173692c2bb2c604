#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarvel/error.hpp"
#include "tarvel/object.hpp"

namespace tarvel {
namespace {

std::vector<std::string> keys_of(const Dictionary& d) {
  std::vector<std::string> out;
  for (const auto& [k, v] : d) out.push_back(k);
  return out;
}

TEST(Dictionary, SettingAnExistingKeyKeepsItsPosition) {
  Dictionary d;
  d.set("A", Object::integer(1));
  d.set("B", Object::integer(2));
  d.set("C", Object::integer(3));
  d.set("A", Object::integer(9));
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(d.get("A")->as_integer(), 9);
  EXPECT_EQ(d.get("Types"), nullptr);
  d.set("Type", Object::name("X"));
  EXPECT_EQ(d.get("Types"), nullptr);
  EXPECT_EQ(d.get("Typ"), nullptr);
}

TEST(Dictionary, IndexIsBuiltAtTheThirtySecondKeyAndSurvivesRemovals) {
  Dictionary d;
  for (int i = 0; i < 31; ++i) d.set(fmt::format("K{}", i), Object::integer(i));
  EXPECT_FALSE(d.has_index());
  for (int i = 31; i < 40; ++i) d.set(fmt::format("K{}", i), Object::integer(i));
  EXPECT_TRUE(d.has_index());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(d.find(fmt::format("K{}", i)), static_cast<std::size_t>(i));
  auto removed = d.remove("K0");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->as_integer(), 0);
  for (int i = 1; i < 40; ++i) EXPECT_EQ(d.find(fmt::format("K{}", i)), static_cast<std::size_t>(i - 1));
  for (int i = 1; i < 35; ++i) d.remove(fmt::format("K{}", i));
  EXPECT_TRUE(d.has_index());
  EXPECT_EQ(d.size(), 5u);
  for (int i = 35; i < 40; ++i) EXPECT_EQ(d.get(fmt::format("K{}", i))->as_integer(), i);
  EXPECT_FALSE(d.remove("K1"));
  Dictionary copy = d;
  d.set("K35", Object::null());
  EXPECT_EQ(copy.get("K35")->as_integer(), 35);
  EXPECT_TRUE(copy.has_index());
}

TEST(Stream, CopiesShareTheBufferAndBadRangesReadEmpty) {
  auto buffer = std::make_shared<const Bytes>(Bytes{'a', 'b', 'c', 'd'});
  std::weak_ptr<const Bytes> watch = buffer;
  {
    Object a = Object::stream(Stream(Dictionary{}, buffer, 1, 3));
    buffer.reset();
    Object b = a.clone();
    EXPECT_EQ(a.as_stream()->buffer.get(), b.as_stream()->buffer.get());
    EXPECT_EQ(b.as_stream()->data().size(), 2u);
    a = Object::null();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  auto small = std::make_shared<const Bytes>(Bytes{'x'});
  EXPECT_TRUE(Stream(Dictionary{}, small, 0, 5).data().empty());
  EXPECT_TRUE(Stream(Dictionary{}, small, 1, 0).data().empty());
}

TEST(PdfError, Texts) {
  EXPECT_EQ(PdfError::syntax("unterminated string", 1234).text(),
            "syntax error at byte 1234: unterminated string");
  EXPECT_EQ(PdfError::not_dictionary(ObjectId{7, 2}).text(), "object 7 2 R is not a dictionary");
  EXPECT_EQ(PdfError::object_missing(7).text(), "object 7 is missing");
  EXPECT_EQ(PdfError::not_pdf().text(), "not a PDF file (no %PDF- header)");
  std::optional<PdfError> original = PdfError::stream_decode("bad data");
  PdfError copy = *original;
  original.reset();
  EXPECT_EQ(copy.text(), "stream data could not be decoded: bad data");
}

TEST(Object, WholeNumbers) {
  EXPECT_EQ(Object::real(12.0).whole_number(), 12);
  EXPECT_EQ(Object::real(12.5).whole_number(), std::nullopt);
  EXPECT_EQ(Object::real(1e300).whole_number(), INT64_MAX);
  EXPECT_EQ(Object::real(-1e300).whole_number(), INT64_MIN);
  EXPECT_EQ(Object::name("1").whole_number(), std::nullopt);
}

}  // namespace
}  // namespace tarvel
