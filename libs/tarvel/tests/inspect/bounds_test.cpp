// Hostile sharing: many dictionaries that point at one big array or dictionary must not
// make the inspection read that array once per pointer. The work is measured as object
// look-ups, so a file that is small but shared everywhere stays cheap.

#include <gtest/gtest.h>

#include "pdf_builder.hpp"
#include "tarvel/document.hpp"
#include "tarvel/inspect/readers.hpp"

namespace tarvel::inspect {
namespace {

using test::PdfBuilder;

// Reads the objects of an opened document and counts every look-up.
class CountingSource final : public DocumentSource {
 public:
  explicit CountingSource(const Document& doc) : doc_(doc) {}
  const Dictionary& trailer() const override { return doc_.trailer; }
  SharedObject object(ObjectId id) override {
    ++lookups;
    if (auto it = cache_.find(id); it != cache_.end()) return it->second;
    auto loaded = get_object(doc_, id);
    SharedObject object = loaded ? *loaded : nullptr;
    cache_.emplace(id, object);
    return object;
  }
  bool is_encrypted() const override { return false; }
  std::optional<Bytes> decode_stream(const Stream&, std::uint64_t) override { return std::nullopt; }

  std::uint64_t lookups = 0;

 private:
  const Document& doc_;
  RefMap<SharedObject> cache_;
};

struct Counted {
  std::uint64_t lookups = 0;
  InspectionReport report;
};

Counted inspect_counting(const PdfBuilder& b) {
  auto doc = open_pdf_document(b.bytes(), std::nullopt);
  EXPECT_TRUE(doc.has_value());
  Counted run;
  if (!doc) return run;
  CountingSource source(*doc);
  InspectContext ctx = build_inspect_context(source);
  inspect_structure(ctx, run.report);
  run.lookups = source.lookups;
  return run;
}

std::string refs(int first, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += fmt::format("{} 0 R ", first + i);
  return out;
}

constexpr int kShared = 300;

PdfBuilder name_tree_sharing_kids(const char* tree) {
  PdfBuilder b;
  b.catalog_extra = fmt::format("/Names << /{} 50 0 R >>", tree);
  b.add(50, "<< /Kids 51 0 R >>");
  b.add(51, "[" + refs(1000, kShared) + "]");
  for (int i = 0; i < kShared; ++i) b.add(1000 + i, "<< /Kids 51 0 R >>");
  return b;
}

PdfBuilder pages_sharing_widgets() {
  PdfBuilder b(kShared);
  for (auto& page : b.page_extra) page = "/Annots 50 0 R";
  b.add(50, "[" + refs(1000, kShared) + "]");
  for (int i = 0; i < kShared; ++i)
    b.add(1000 + i, fmt::format("<< /Type /Annot /Subtype /Widget /FT /Tx /T (w{}) /Rect [0 0 1 1] >>", i));
  // A field whose widget names no page sends the walker to the pages' annotation lists.
  b.catalog_extra = "/AcroForm << /Fields [60 0 R] >>";
  b.add(60, "<< /FT /Tx /T (f) /Kids [61 0 R] >>");
  b.add(61, "<< /Subtype /Widget /Parent 60 0 R /Rect [0 0 1 1] >>");
  return b;
}

PdfBuilder pages_sharing_fonts() {
  PdfBuilder b(kShared);
  for (auto& page : b.page_extra) page = "/Resources 50 0 R";
  std::string fonts;
  for (int i = 0; i < kShared; ++i) {
    fonts += fmt::format("/F{} {} 0 R ", i, 1000 + i);
    b.add(1000 + i, fmt::format("<< /Type /Font /Subtype /Type1 /BaseFont /Font{} >>", i));
  }
  b.add(50, "<< /Font << " + fonts + ">> >>");
  return b;
}

// Annotations on one page that all point at one long array (its elements references, so
// that each element read is a look-up).
PdfBuilder annotations_sharing(const std::string& annotation, const std::string& shared_array_element) {
  PdfBuilder b;
  b.page_extra[0] = "/Annots 50 0 R";
  b.add(50, "[" + refs(1000, kShared) + "]");
  for (int i = 0; i < kShared; ++i) b.add(1000 + i, "<< /Type /Annot " + annotation + " >>");
  std::string items;
  for (int i = 0; i < 8 * kShared; ++i) items += shared_array_element + " ";
  b.add(51, "[" + items + "]");
  b.add(52, "/NotANumber");
  b.add(53, "1000");
  b.add(54, "<< /Subtype /Popup /Rect 51 0 R >>");
  return b;
}

// Form fields listed in /Fields, each with one (shared) widget kid and `extra` entries.
PdfBuilder fields_sharing(const std::string& extra, const std::string& before = "") {
  PdfBuilder b;
  b.catalog_extra = "/AcroForm << /Fields [" + before + refs(1000, kShared) + "] >>";
  for (int i = 0; i < kShared; ++i)
    b.add(1000 + i, fmt::format("<< /FT /Tx /T (f{}) /Kids [60 0 R] {} >>", i, extra));
  b.add(60, "<< /Subtype /Widget /Rect [0 0 1 1] >>");
  std::string many_refs;
  for (int i = 0; i < 8 * kShared; ++i) many_refs += "53 0 R ";
  b.add(51, "[" + many_refs + "]");
  std::string entries;
  for (int i = 0; i < 8 * kShared; ++i) entries += fmt::format("/K{} 53 0 R ", i);
  b.add(52, "<< " + entries + ">>");
  b.add(53, "1000");
  return b;
}

// The first field's value (one 1 MiB string listed 65 times) uses up the form texts' budget.
PdfBuilder fields_past_the_text_budget() {
  PdfBuilder b = fields_sharing("", "70 0 R ");
  std::string items;
  for (int i = 0; i < 65; ++i) items += "71 0 R ";
  b.add(70, "<< /FT /Tx /T (big) /Kids [60 0 R] /V [" + items + "] >>");
  b.add(71, "(" + std::string(1 << 20, 'x') + ")");
  for (int i = 0; i < kShared; ++i) b.add(1000 + i, fmt::format("<< /T (f{}) /Kids 54 0 R >>", i));
  b.add(54, "[" + refs(2000, kShared) + "]");
  for (int i = 0; i < kShared; ++i) b.add(2000 + i, "<< /T (k) >>");
  return b;
}

TEST(InspectBounds, SharedArraysAreReadOnce) {
  struct Case {
    const char* what;
    PdfBuilder file;
  };
  Case cases[] = {
      {"attachment name tree nodes sharing one /Kids array", name_tree_sharing_kids("EmbeddedFiles")},
      {"destination name tree nodes sharing one /Kids array", name_tree_sharing_kids("Dests")},
      {"pages sharing one /Annots array of widgets", pages_sharing_widgets()},
      {"pages sharing one /Resources with many fonts", pages_sharing_fonts()},
      {"comments sharing one /QuadPoints array of non-numbers",
       annotations_sharing("/Subtype /Highlight /QuadPoints 51 0 R", "52 0 R")},
      {"comments sharing one pop-up whose /Rect is long",
       annotations_sharing("/Subtype /Text /Popup 54 0 R", "52 0 R")},
      {"links sharing one /QuadPoints array outside their rectangle",
       annotations_sharing("/Subtype /Link /Rect [0 0 1 1] /Dest [3 0 R /Fit] /QuadPoints 51 0 R", "53 0 R")},
      {"fields sharing one long /AA dictionary", fields_sharing("/AA 52 0 R")},
      {"fields sharing one long /V array of numbers", fields_sharing("/V 51 0 R")},
      {"fields past the text budget sharing one /Kids array", fields_past_the_text_budget()},
  };
  for (const Case& c : cases) {
    Counted run = inspect_counting(c.file);
    // Each object is looked up a handful of times, not once per page or per node.
    EXPECT_LT(run.lookups, 40u * kShared) << c.what;
  }
}

TEST(InspectBounds, SharedFontsAndWidgetsKeepTheirResults) {
  Counted fonts = inspect_counting(pages_sharing_fonts());
  ASSERT_EQ(fonts.report.fonts.size(), static_cast<std::size_t>(kShared));
  EXPECT_EQ(fonts.report.fonts.front().name, "Font0");
  Counted widgets = inspect_counting(pages_sharing_widgets());
  ASSERT_EQ(widgets.report.form_fields.size(), 1u);
  EXPECT_EQ(widgets.report.form_fields[0].full_name, "f");
  EXPECT_EQ(widgets.report.form_fields[0].page, std::nullopt);
}

TEST(InspectBounds, SharedFieldValuesKeepTheirResults) {
  PdfBuilder b = fields_sharing("/V 51 0 R");
  b.add(51, "[1 (a) 2 /b 53 0 R]");
  Counted run = inspect_counting(b);
  ASSERT_EQ(run.report.form_fields.size(), static_cast<std::size_t>(kShared));
  EXPECT_EQ(run.report.form_fields.back().value, "a, b");
  Counted past = inspect_counting(fields_past_the_text_budget());
  ASSERT_FALSE(past.report.form_fields.empty());
  EXPECT_EQ(past.report.form_fields[0].full_name, "big");
  // The first 63 copies fit; the rest are cut.
  ASSERT_TRUE(past.report.form_fields[0].value.has_value());
  EXPECT_EQ(past.report.form_fields[0].value->size(), 63u * ((1u << 20) + 2) - 2 + 5);
  EXPECT_TRUE(past.report.form_fields[0].value->ends_with(", …"));
}

TEST(InspectBounds, NameTreeNodesSharingOneNamesArrayListItOnce) {
  // Every node listing the same array again would multiply the attachments by the number of
  // nodes while the file stays small.
  PdfBuilder b;
  b.catalog_extra = "/Names << /EmbeddedFiles 50 0 R >>";
  b.add(50, "<< /Kids [" + refs(1000, 50) + "] >>");
  b.add(51, "[(a) null () null]");
  for (int i = 0; i < 50; ++i) b.add(1000 + i, "<< /Names 51 0 R >>");
  Counted run = inspect_counting(b);
  ASSERT_EQ(run.report.attachments.size(), 2u);
  EXPECT_EQ(run.report.attachments[0].file_name, "a");
  EXPECT_EQ(run.report.attachments[1].file_name, "");
}

}  // namespace
}  // namespace tarvel::inspect
