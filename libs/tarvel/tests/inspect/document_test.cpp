// Whole-file inspections of small generated PDFs: entry, facts, page labels, outline,
// transitions and open action.

#include <gtest/gtest.h>

#include "pdf_builder.hpp"
#include "tarvel/inspect/report.hpp"

namespace tarvel {
namespace {

using test::inspect_ok;
using test::PdfBuilder;

TEST(InspectEntry, PagesVersionAndSizes) {
  PdfBuilder b(4);
  b.version = "1.4";
  b.catalog_extra = "/Version /1.7";
  b.add(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Rotate 90 >>");
  b.add(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /CropBox [700 800 900 900] >>");
  b.add(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 0.5 0.5] >>");
  b.add(6, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /UserUnit 2 >>");
  auto r = inspect_ok(b);
  EXPECT_EQ(r.pdf_version, "1.7");
  ASSERT_EQ(r.pages.size(), 4u);
  EXPECT_EQ(r.pages[0].rotation, 90);
  EXPECT_EQ(r.pages[0].size, (std::array<float, 2>{792, 612}));
  EXPECT_EQ(r.pages[0].box, (Rect4{0, 0, 612, 792}));
  EXPECT_EQ(r.pages[1].size, (std::array<float, 2>{612, 792}));
  EXPECT_EQ(r.pages[1].box[2] - r.pages[1].box[0], 0);
  EXPECT_EQ(r.pages[2].size, (std::array<float, 2>{1, 1}));
  EXPECT_EQ(r.pages[3].size, (std::array<float, 2>{600, 800}));
  EXPECT_EQ(r.pages[3].label, "4");
  EXPECT_TRUE(r.notes.empty());
}

TEST(InspectEntry, Failures) {
  std::string junk = "%PDF-1.7\nthis is not a pdf at all\n";
  auto r = inspect_document(std::make_shared<const Bytes>(junk.begin(), junk.end()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), InspectError::Kind::Unreadable);
  EXPECT_EQ(r.error().text(),
            "the file is not a readable PDF: no readable page tree or cross-reference data was found");

  PdfBuilder empty(0);
  auto e = inspect_document(empty.bytes());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "the file is not a readable PDF: the document has no pages");
}

TEST(InspectFacts, InfoDictionaryAndCatalogFacts) {
  PdfBuilder b(3);
  b.trailer_extra = "/Info 10 0 R";
  std::string custom;
  for (int i = 0; i < 300; ++i) custom += fmt::format("/K{} (v{}) ", i, i);
  b.add(10, "<< /Title (\\000\\000Hi  ) /Author /Hello /Subject (   ) /Trapped (True) /Num 5 /Nm /x " +
                custom + " /Keywords <FEFF00E9> >>");
  b.catalog_extra =
      "/MarkInfo << /Marked 1 >> /URI << /Base (https://example.org/docs/) >> /OpenAction [4 0 R /Fit] "
      "/Metadata 11 0 R";
  b.add(11, PdfBuilder::stream("/Type /Metadata /Subtype /XML", "<x:xmpmeta/>"));
  auto r = inspect_ok(b);
  EXPECT_EQ(r.title, "Hi");
  EXPECT_EQ(r.author, "Hello");
  EXPECT_EQ(r.subject, std::nullopt);
  EXPECT_EQ(r.keywords, "\xC3\xA9");
  ASSERT_EQ(r.custom_info.size(), 256u);
  EXPECT_EQ(r.custom_info[0], (std::pair<std::string, std::string>{"K0", "v0"}));
  EXPECT_EQ(r.custom_info[255].first, "K255");
  EXPECT_FALSE(r.tagged);
  EXPECT_EQ(r.base_uri, "https://example.org/docs/");
  ASSERT_TRUE(r.open_action);
  EXPECT_EQ(r.open_action->page, 1u);
  EXPECT_EQ(r.open_action->view.kind, DestinationView::Kind::Fit);
  EXPECT_FALSE(r.has_javascript);
}

TEST(InspectFacts, OpenActionScriptsAndOutOfRangePages) {
  PdfBuilder js(2);
  js.catalog_extra = "/OpenAction << /S /JavaScript /JS (app.alert(1)) >> /MarkInfo << /Marked true >>";
  auto r = inspect_ok(js);
  EXPECT_TRUE(r.has_javascript);
  EXPECT_FALSE(r.open_action);
  EXPECT_TRUE(r.tagged);

  PdfBuilder far(2);
  far.catalog_extra = "/OpenAction << /S /GoTo /D [5 /Fit] >>";
  EXPECT_FALSE(inspect_ok(far).open_action);
}

TEST(InspectLabels, RangesStylesAndPrefixes) {
  struct Case {
    std::string labels;
    int pages;
    std::vector<std::string> expected;
    std::vector<std::string> notes;
  };
  std::vector<Case> cases = {
      {"<< /Nums [0 << /S /r >> 4 << /S /D >>] >>",
       10,
       {"i", "ii", "iii", "iv", "1", "2", "3", "4", "5", "6"},
       {}},
      {"<< /Nums [0 << /P (A-) /S /D /St 7 >>] >>", 2, {"A-7", "A-8"}, {}},
      {"<< /Nums [0 << /S /D /St -5 >>] >>", 1, {"1"}, {}},
      {"<< /Nums [0 << /P (Cover) >>] >>", 2, {"Cover", "Cover"}, {}},
      {"<< /Nums [0 << >>] >>", 2, {"1", "2"}, {}},
      {"<< /Nums [0 << /S /a /St 28 >> 1 << /S /R /St 1994 >>] >>", 2, {"bb", "MCMXCIV"}, {}},
      {"<< /Nums [0 << /S /A /St 27 >> 0 << /S /D /St 3 >>] >>",
       1,
       {"3"},
       {"Page labels: a range starts on page 1 twice; the later one is used."}},
      {"<< /Nums [0 << /S /D >> 1] >>", 2, {"1", "2"}, {}},
  };
  for (const Case& c : cases) {
    PdfBuilder b(c.pages);
    b.catalog_extra = "/PageLabels " + c.labels;
    auto r = inspect_ok(b);
    std::vector<std::string> got;
    for (const auto& p : r.pages) got.push_back(p.label);
    EXPECT_EQ(got, c.expected) << c.labels;
    EXPECT_EQ(r.notes, c.notes) << c.labels;
  }
}

TEST(InspectLabels, LongPrefixKeepsPhysicalNumbersWithOneNote) {
  PdfBuilder b(3);
  b.catalog_extra =
      fmt::format("/PageLabels << /Nums [1 << /P ({}) /S /D /St 10000 >>] >>", std::string(1020, 'x'));
  auto r = inspect_ok(b);
  EXPECT_EQ(r.pages[1].label, "2");
  EXPECT_EQ(r.pages[2].label, "3");
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(
      r.notes[0],
      "Page labels: labels from page 2 exceed 1024 UTF-8 bytes; those pages show their physical page numbers.");
}

TEST(InspectLabels, BrokenTreesAreSkippedWithOneNote) {
  std::string deep = "<< /Nums [0 << /S /r >>] >>";
  for (int i = 0; i < 40; ++i) deep = "<< /Kids [" + deep + "] >>";
  struct Case {
    std::string catalog;
    std::map<int, std::string> objects;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"/PageLabels 10 0 R",
       {{10, "<< /Kids [10 0 R] /Nums [0 << /S /r >>] >>"}},
       "the number tree repeats a node or contains a cycle"},
      {"/PageLabels " + deep, {}, "the number tree is too deep"},
      {"/PageLabels 50 0 R", {}, "a number tree reference is missing or cyclic"},
      {"/PageLabels << /Nums [0 << /P (" + std::string(3000, 'p') + ") >>] >>",
       {},
       "a raw prefix exceeds 2050 bytes"},
      {"/PageLabels << /Nums [0 << /S /D >> 1 << /S /D /St 9223372036854775807 >>] >>",
       {},
       "a page number overflows"},
  };
  for (const Case& c : cases) {
    PdfBuilder b(3);
    b.catalog_extra = c.catalog + " /Outlines 20 0 R";
    b.add(20, "<< /First 21 0 R >>");
    b.add(21, "<< /Title (Still here) /Dest [3 0 R /Fit] >>");
    for (const auto& [n, body] : c.objects) b.add(n, body);
    auto r = inspect_ok(b);
    ASSERT_EQ(r.notes.size(), 1u) << c.reason;
    EXPECT_EQ(r.notes[0], "Page labels were skipped: " + c.reason + "; using physical page numbers.");
    EXPECT_EQ(r.pages[0].label, "1");
    ASSERT_EQ(r.outline.size(), 1u);
    EXPECT_EQ(r.outline[0].title, "Still here");
  }
}

TEST(InspectOutline, EveryDestinationForm) {
  PdfBuilder b(3);
  b.catalog_extra =
      "/Outlines 10 0 R /Names << /Dests << /Names [(chap) [4 0 R /FitH 500] (both) [3 0 R /Fit]] >> >> "
      "/Dests << /old [5 0 R /FitV 20] /both [5 0 R /Fit] >>";
  b.add(10, "<< /First 11 0 R /Count 9 >>");
  std::vector<std::string> items = {
      "/Title (xyz) /Dest [3 0 R /XYZ 100 null 0]",
      "/Title (fit) /Dest [4 0 R /FitB]",
      "/Title (fith) /Dest [4 0 R /FitBH 300]",
      "/Title (fitv) /Dest [4 0 R /FitV 50]",
      "/Title (fitr) /Dest [5 0 R /FitR 30 40 10 20]",
      "/Title (fitr3) /Dest [5 0 R /FitR 10 10 5]",
      "/Title (named tree) /Dest (chap)",
      "/Title (named catalog) /Dest /old",
      "/Title (both) /Dest (both)",
      "/Title (goto) /A << /S /GoTo /D [4 0 R /Fit] >>",
      "/Title (uri) /A << /S /URI /URI (https://example.org) >>",
      "/Title (no S) /A << /D [5 0 R /Fit] >>",
      "/Dest [3 0 R /Fit] /A << /S /URI /URI (ignored) >>",
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string next = i + 1 < items.size() ? fmt::format("/Next {} 0 R", 12 + i) : "";
    b.add(static_cast<int>(11 + i), fmt::format("<< {} {} /Parent 10 0 R >>", items[i], next));
  }
  auto r = inspect_ok(b);
  ASSERT_EQ(r.outline.size(), items.size());
  using K = DestinationView::Kind;
  auto dest = [&](std::size_t i) { return r.outline[i].destination.value_or(Destination{99, {}}); };
  EXPECT_EQ(dest(0).page, 0u);
  EXPECT_EQ(dest(0).view.kind, K::XYZ);
  EXPECT_EQ(dest(0).view.left, 100.0f);
  EXPECT_FALSE(dest(0).view.top);
  EXPECT_FALSE(dest(0).view.zoom);
  EXPECT_EQ(dest(1).view.kind, K::Fit);
  EXPECT_EQ(dest(2).view.kind, K::FitH);
  EXPECT_EQ(dest(2).view.top, 300.0f);
  EXPECT_EQ(dest(3).view.kind, K::FitV);
  EXPECT_EQ(dest(3).view.left, 50.0f);
  EXPECT_EQ(dest(4).page, 2u);
  EXPECT_EQ(dest(4).view, (DestinationView{K::FitR, 10.0f, 20.0f, 30.0f, 40.0f, std::nullopt}));
  EXPECT_EQ(dest(5).view.kind, K::Unspecified);
  EXPECT_EQ(dest(6).page, 1u);
  EXPECT_EQ(dest(6).view.top, 500.0f);
  EXPECT_EQ(dest(7).page, 2u);
  EXPECT_EQ(dest(7).view.kind, K::FitV);
  EXPECT_EQ(dest(8).page, 0u);  // the name tree wins over the catalog's /Dests
  EXPECT_EQ(dest(9).page, 1u);
  EXPECT_FALSE(r.outline[10].destination);
  ASSERT_TRUE(r.outline[10].action);
  EXPECT_EQ(std::get<UriAction>(*r.outline[10].action).uri, "https://example.org");
  EXPECT_EQ(dest(11).page, 2u);
  EXPECT_EQ(dest(12).page, 0u);
  EXPECT_FALSE(r.outline[12].action);
  EXPECT_EQ(r.outline[12].title, "");
  EXPECT_FALSE(r.outline_truncated);
}

TEST(InspectOutline, StyleColourAndTree) {
  PdfBuilder b(1);
  b.catalog_extra = "/Outlines << /First 11 0 R >>";
  b.add(11, "<< /Title (a) /Count 5 /F 3 /C [2 -1 0.5] /First 12 0 R /Next 13 0 R >>");
  b.add(12, "<< /Title (a.1) /Count -3 /C [0 0 0] /Next 11 0 R >>");
  b.add(13, "<< /Title (b) /Count 20 0 R /C [1 1] /First 13 0 R >>");
  b.add(20, "4");
  auto r = inspect_ok(b);
  ASSERT_EQ(r.outline.size(), 2u);
  const OutlineItem& a = r.outline[0];
  EXPECT_TRUE(a.open);
  EXPECT_TRUE(a.bold);
  EXPECT_TRUE(a.italic);
  EXPECT_EQ(a.color, (Rgb{1, 0, 0.5f}));
  ASSERT_EQ(a.children.size(), 1u);
  EXPECT_EQ(a.children[0].title, "a.1");
  EXPECT_FALSE(a.children[0].open);
  EXPECT_FALSE(a.children[0].color);
  const OutlineItem& c = r.outline[1];
  EXPECT_FALSE(c.open);  // /Count behind a reference is not followed
  EXPECT_FALSE(c.color);
  EXPECT_TRUE(c.children.empty());  // its /First points at itself
}

TEST(InspectOutline, LimitsEndWithTruncatedFlag) {
  PdfBuilder deep(1);
  deep.catalog_extra = "/Outlines << /First 100 0 R >>";
  for (int i = 0; i < 34; ++i)
    deep.add(100 + i,
             fmt::format("<< /Title (L{}) {} >>", i, i < 33 ? fmt::format("/First {} 0 R", 101 + i) : ""));
  auto r = inspect_ok(deep);
  EXPECT_TRUE(r.outline_truncated);
  int levels = 0;
  for (const std::vector<OutlineItem>* level = &r.outline; !level->empty(); level = &(*level)[0].children)
    ++levels;
  EXPECT_EQ(levels, 33);

  PdfBuilder wide(1);
  wide.catalog_extra = "/Outlines << /First 100 0 R >>";
  for (int i = 0; i < 12000; ++i)
    wide.add(100 + i, fmt::format("<< /Title (S{}) /Next {} 0 R >>", i, 101 + i));
  auto w = inspect_ok(wide);
  EXPECT_TRUE(w.outline_truncated);
  EXPECT_EQ(w.outline.size(), 10000u);
}

TEST(InspectOutline, CyclicNameTreesAndDestinationsEnd) {
  PdfBuilder b(2);
  std::string names;
  for (int i = 0; i < 20000; ++i) names += fmt::format("(n{}) [4 0 R /Fit] ", i);
  b.catalog_extra = "/Names << /Dests 10 0 R >> /Outlines << /First 20 0 R >>";
  b.add(10, "<< /Kids [10 0 R 11 0 R] >>");
  b.add(11, "<< /Names [" + names + "(self) 12 0 R] /Kids [10 0 R] >>");
  b.add(12, "<< /D 12 0 R >>");
  b.add(20, "<< /Title (self) /Dest (self) /Next 21 0 R >>");
  b.add(21, "<< /Title (last) /Dest (n19999) /Next 20 0 R >>");
  auto r = inspect_ok(b);
  ASSERT_EQ(r.outline.size(), 2u);
  EXPECT_FALSE(r.outline[0].destination);
  ASSERT_TRUE(r.outline[1].destination);
  EXPECT_EQ(r.outline[1].destination->page, 1u);
  EXPECT_TRUE(r.notes.empty());
}

TEST(InspectTransitions, DurationsStylesAndDefaults) {
  PdfBuilder b(7);
  b.page_extra[0] = "/Dur 5";
  b.page_extra[2] = "/Dur -1 /Trans << /S /Wipe /Di 90 >>";
  b.page_extra[3] = "/Trans << /S /Fly /Di /None /SS 0 /D -2 /Dm /V /M /O /B true >>";
  b.page_extra[4] = "/Trans << /S /Zoom /Di 45 /D 0 /Dm /Vertical >>";
  b.page_extra[5] = "/Trans << /S /Split /Di 90.0 >>";
  b.page_extra[6] = "/Trans 5";
  auto r = inspect_ok(b);
  ASSERT_EQ(r.transitions.size(), 5u);
  EXPECT_EQ(r.transitions[0].page, 0u);
  EXPECT_EQ(r.transitions[0].duration, 5.0f);
  EXPECT_FALSE(r.transitions[0].style);
  EXPECT_EQ(r.transitions[1].page, 2u);
  EXPECT_FALSE(r.transitions[1].duration);
  EXPECT_EQ(r.transitions[1].style, TransitionStyle::Wipe);
  EXPECT_EQ(r.transitions[1].direction, 90);
  const auto& fly = r.transitions[2];
  EXPECT_EQ(fly.style, TransitionStyle::Fly);
  EXPECT_FALSE(fly.direction);
  EXPECT_EQ(fly.scale, 1.0f);
  EXPECT_EQ(fly.transition_duration, 1.0f);
  EXPECT_FALSE(fly.horizontal);
  EXPECT_FALSE(fly.inward);
  EXPECT_TRUE(fly.opaque);
  EXPECT_EQ(r.transitions[3].style, TransitionStyle::R);
  EXPECT_EQ(r.transitions[3].direction, 0);
  EXPECT_EQ(r.transitions[3].transition_duration, 0.0f);
  EXPECT_TRUE(r.transitions[3].horizontal);
  EXPECT_EQ(r.transitions[4].direction, 0);
}

TEST(InspectOutline, ANaNComponentIsUnreadableAndLeavesNoColour) {
  // A number token made of a sign and "nan" in any case reads as a NaN Real.
  for (const std::string c : {"[+nan 1 1]", "[1 -nan 1]", "[0 0 +NaN]", "[1 -NAN 0]"}) {
    PdfBuilder b(1);
    b.catalog_extra = "/Outlines << /First 11 0 R >>";
    b.add(11, "<< /Title (a) /C " + c + " >>");
    auto r = inspect_ok(b);
    ASSERT_EQ(r.outline.size(), 1u) << c;
    EXPECT_FALSE(r.outline[0].color) << c;
  }
}

}  // namespace
}  // namespace tarvel
