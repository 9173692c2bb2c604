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
            fmt::format("objects run on into the objects after them; past {} bytes of such overlap each object ends "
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

TEST(OverlappingObjects, BoundaryIsTheNextHeaderOrEndobj) {
  struct Case {
    const char* text;
    std::size_t boundary;
  };
  const Case cases[] = {
      {"<</A(\n12 0 obj <<", 6},   // the header's object number
      {"(a) endobj", 4},            // endobj after white space
      {"(a)endobj", 3},             // endobj after a delimiter
      {"/Xendobj 1 0 objx", 17},    // neither is a keyword here
      {"(object) 7 obj", 14},       // one number is no header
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
