// Files whose objects each run on to the end of the file: every object's value starts inside
// the one before it, so parsing each of them in full costs the square of the file's length.
// Opening such a file (with its repair) and loading every object it lists must stay fast.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pdf_builder.hpp"
#include "tarvel/loader.hpp"
#include "tarvel/parser.hpp"

namespace tarvel {
namespace {

using testing::bytes_of;

constexpr std::size_t kSize = 1u << 18;

struct Hostile {
  const char* name;
  const char* body;  // the value after each header; none of them ends
};

// The catalogue comes last and no trailer is left, so the repair loads every object before it
// finds the catalogue, and the broken startxref forces the repair.
std::string hostile_file(std::string_view body, std::size_t size) {
  std::string text = "%PDF-1.7\n";
  std::uint32_t n = 1;
  while (text.size() < size) text += fmt::format("{} 0 obj {}", n++, body);
  text += fmt::format("\n{} 0 obj << /Type /Catalog /Pages {} 0 R >> endobj\n", n, n + 1);
  text += fmt::format("{} 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n", n + 1);
  text += "startxref\n999999999\n%%EOF\n";
  return text;
}

class OverlappingObjects : public ::testing::TestWithParam<Hostile> {};

TEST_P(OverlappingObjects, OpenAndLoadEveryObjectInBoundedTime) {
  const std::string text = hostile_file(GetParam().body, kSize);
  const auto start = std::chrono::steady_clock::now();
  auto doc = open_pdf_document(bytes_of(text));
  ASSERT_TRUE(doc) << doc.error().text();
  std::size_t loaded = 0;
  for (std::uint32_t n : list_live_objects(*doc)) {
    auto obj = load_object(*doc, n);
    if (obj) (void)resolve(*doc, **obj), ++loaded;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GT(loaded, 0u);
  auto root = doc->trailer.get("Root");
  ASSERT_TRUE(root && root->as_reference());
  auto catalog = get_object(*doc, *root->as_reference());
  ASSERT_TRUE(catalog);
  EXPECT_TRUE((*catalog)->as_dictionary()->get("Type")->is_name("Catalog"));
  EXPECT_EQ(doc->warnings.back(),
            fmt::format(
                "objects run on into the objects after them; past {} bytes of such overlap each object ends "
                "at the next object header or endobj",
                OverrunGuard::budget_for(text.size())));
  EXPECT_LT(elapsed, std::chrono::seconds(5))
      << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(Values, OverlappingObjects,
                         ::testing::Values(Hostile{"String", "<</A(\n"}, Hostile{"Dictionary", "<</A 1\n"},
                                           Hostile{"NestedDictionaries", "<</A<<\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A value that runs on past the next header is read in full, as the syntax rules read it,
// while the overlap stays within the budget; loading it again gives the same value.
TEST(OverlappingObjects, ValueReachingIntoTheNextObjectReadsInFull) {
  testing::PdfBuilder b = testing::minimal_document();
  b.object(4, "(text\n5 0 obj (inner) endobj\ntail)");
  auto doc = open_pdf_document(bytes_of(b.finish()));
  ASSERT_TRUE(doc) << doc.error().text();
  for (int round = 0; round < 2; ++round) {
    reset_loader_stores(*doc);
    auto four = load_object(*doc, 4);
    ASSERT_TRUE(four) << four.error().text();
    EXPECT_EQ((*four)->as_string()->bytes, "text\n5 0 obj (inner) endobj\ntail");
  }
  EXPECT_FALSE(doc->overrun->spent());
  EXPECT_TRUE(doc->warnings.empty());
}

// An object stream whose entries each run on to the end of its data: every entry's value
// starts inside the one before it, so parsing each of them in full costs the entries times
// the data's length. Loading every object of it must stay fast, and the ordinary entry at the
// start of the data still reads.
std::string hostile_object_stream_file(std::string_view body, std::uint32_t entries) {
  testing::PdfBuilder b;
  b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  const std::string_view ordinary = "(last) ";
  std::string head = "4 0 ";
  std::string values(ordinary);
  for (std::uint32_t k = 0; k < entries; ++k) {
    head += fmt::format("{} {} ", 10 + k, values.size());
    values += body;
  }
  const std::string data = head + values;
  b.object(3, fmt::format("<< /Type /ObjStm /N {} /First {} /Length {} >>\nstream\n{}\nendstream",
                          entries + 1, head.size(), data.size(), data));
  // No cross-reference index: the repair finds the stream's objects.
  return b.text() + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

class OverlappingStreamEntries : public ::testing::TestWithParam<Hostile> {};

TEST_P(OverlappingStreamEntries, LoadEveryObjectInBoundedTime) {
  const std::string text = hostile_object_stream_file(GetParam().body, 20000);
  const auto start = std::chrono::steady_clock::now();
  auto doc = open_pdf_document(bytes_of(text));
  ASSERT_TRUE(doc) << doc.error().text();
  const auto live = list_live_objects(*doc);
  EXPECT_GT(live.size(), 20000u);
  for (int round = 0; round < 2; ++round) {
    reset_loader_stores(*doc);
    for (std::uint32_t n : live) (void)load_object(*doc, n);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  auto last = load_object(*doc, 4);
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ((*last)->as_string()->bytes, "last");
  EXPECT_LT(elapsed, std::chrono::seconds(5))
      << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(Values, OverlappingStreamEntries,
                         ::testing::Values(Hostile{"String", "<</A("}, Hostile{"Comment", "<</A%"},
                                           Hostile{"Dictionary", "<</A 1 "},
                                           Hostile{"NestedDictionaries", "<</A<<"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream entry whose value runs on into the next entry reads in full, as the syntax rules
// read it, while the budget lasts; past it, the next entry's offset ends the value.
TEST(OverlappingStreamEntries, EntryReachingIntoTheNextReadsInFullWithinBudget) {
  testing::PdfBuilder b;
  b.object(1, "<< /Type /Catalog >>");
  const std::string head = "10 0 11 2 ";
  const std::string data = head + "(a(b) c)";
  b.object(2, fmt::format("<< /Type /ObjStm /N 2 /First {} /Length {} >>\nstream\n{}\nendstream", head.size(),
                          data.size(), data));
  auto doc = open_pdf_document(bytes_of(b.finish()));
  ASSERT_TRUE(doc) << doc.error().text();
  for (int round = 0; round < 2; ++round) {
    auto ten = read_compressed_object(*doc, 2, 0, 10);
    ASSERT_TRUE(ten) << ten.error().text();
    EXPECT_EQ(ten->as_string()->bytes, "a(b) c");
    EXPECT_EQ(read_compressed_object(*doc, 2, 1, 11)->as_string()->bytes, "b");
  }
  EXPECT_FALSE((*load_object_stream(*doc, 2))->overrun->spent());

  const ByteView values = as_bytes("(a(b) c)");
  OverrunGuard spent(0);
  EXPECT_FALSE(spent.parse_value_before(values, 0, 2, false)->value);
  EXPECT_EQ(spent.parse_value_before(values, 2, 8, false)->value->as_string()->bytes, "b");
  OverrunGuard open(100);
  EXPECT_EQ(open.parse_value_before(values, 0, 2, false)->value->as_string()->bytes, "a(b) c");
}

TEST(OverlappingObjects, BoundaryIsTheNextHeaderOrEndobj) {
  struct Case {
    const char* text;
    std::size_t boundary;
  };
  const Case cases[] = {
      {"<</A(\n12 0 obj <<", 6},  // the header's object number
      {"(a) endobj", 4},          // endobj after white space
      {"(a)endobj", 3},           // endobj after a delimiter
      {"/Xendobj 1 0 objx", 17},  // neither is a keyword here
      {"(object) 7 obj", 14},     // one number is no header
      {"", 0},
  };
  for (const auto& c : cases) {
    const ByteView text = as_bytes(c.text);
    EXPECT_EQ(next_object_boundary(text, 0, text.size()), c.boundary) << c.text;
  }
  // Far beyond the first search window.
  std::string far(100000, ' ');
  far += "3 0 obj";
  EXPECT_EQ(next_object_boundary(as_bytes(far), 0, far.size()), 100000u);
  EXPECT_EQ(next_object_boundary(as_bytes(far), 0, 100002), 100002u);
}

}  // namespace
}  // namespace tarvel
