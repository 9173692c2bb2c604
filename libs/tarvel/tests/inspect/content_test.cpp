// Whole-file inspections of small generated PDFs: annotations, links and every action kind,
// form fields and XFA, layers, fonts, attachments, document scripts and the portfolio.

#include <gtest/gtest.h>

#include "pdf_builder.hpp"
#include "tarvel/inspect/report.hpp"

namespace tarvel {
namespace {

using test::inspect_ok;
using test::PdfBuilder;

// A page whose /Annots lists objects 100, 101, ...
PdfBuilder with_links(const std::vector<std::string>& annots, int pages = 2) {
  PdfBuilder b(pages);
  std::string refs;
  for (std::size_t i = 0; i < annots.size(); ++i) {
    refs += fmt::format("{} 0 R ", 100 + i);
    b.add(static_cast<int>(100 + i), "<< /Type /Annot " + annots[i] + " >>");
  }
  b.page_extra[0] = "/Annots [" + refs + "]";
  return b;
}

TEST(InspectLinks, EveryActionKind) {
  auto b = with_links({
      "/Subtype /Link /Rect [0 0 100 20] /Dest [4 0 R /Fit]",
      "/Subtype /Link /Rect [0 0 10 10] /A << /S /URI /URI (https://example.org/a b) >>",
      "/Subtype /Link /A << /S /GoToR /F (a.pdf) /D [3 /FitH 700] >>",
      "/Subtype /Link /A << /S /GoToR /F << /Type /Filespec /UF (b.pdf) >> /D (chapter) /NewWindow true >>",
      "/Subtype /Link /A << /S /GoToR /F (a.pdf) /D [-1 /Fit] >>",
      "/Subtype /Link /A << /S /Launch /F (C:\\\\docs\\\\Paper.PDF) >>",
      "/Subtype /Link /A << /S /Launch /F (run.exe) >>",
      "/Subtype /Link /A << /S /Launch /F (x.pdf) /Win << /F (cmd.exe) >> >>",
      "/Subtype /Link /A << /S /SetOCGState /State [5 0 R /ON 6 0 R /Toggle 7 0 R /Foo 8 0 R] >>",
      "/Subtype /Link /A << /S /Named /N /NextPage >>",
      "/Subtype /Link /A << /S /JavaScript /JS (app.alert\\(1\\)) >>",
      "/Subtype /Link /A << /S /GoTo /D [3 0 R /XYZ 1 2 3] >>",
      "/Subtype /Link /Dest /nowhere /A << /S /URI /URI (x) >>",
      "/Subtype /Link",
      "/Subtype /Link /A << /S /URI /URI /NotAString >>",
  });
  auto r = inspect_ok(b);
  ASSERT_EQ(r.links.size(), 12u);
  EXPECT_EQ(std::get<GoToAction>(r.links[0].target).destination.page, 1u);
  EXPECT_EQ(r.links[0].rect, (Rect4{0, 0, 100, 20}));
  EXPECT_EQ(r.links[0].index, 0u);
  EXPECT_EQ(std::get<UriAction>(r.links[1].target).uri, "https://example.org/a b");
  const auto& remote = std::get<RemoteAction>(r.links[2].target);
  EXPECT_FALSE(remote.launch);
  EXPECT_EQ(remote.file, "a.pdf");
  const auto& explicit_dest = std::get<ExplicitRemoteDestination>(remote.destination);
  EXPECT_EQ(explicit_dest.page, 3);
  EXPECT_EQ(explicit_dest.view.kind, DestinationView::Kind::FitH);
  EXPECT_EQ(explicit_dest.view.top, 700.0f);
  EXPECT_FALSE(remote.new_window);
  const auto& named = std::get<RemoteAction>(r.links[3].target);
  EXPECT_EQ(named.file, "b.pdf");
  EXPECT_EQ(std::get<NamedRemoteDestination>(named.destination).name, "chapter");
  EXPECT_EQ(named.new_window, true);
  EXPECT_EQ(std::get<OtherAction>(r.links[4].target).type, "GoToR");
  const auto& launch = std::get<RemoteAction>(r.links[5].target);
  EXPECT_TRUE(launch.launch);
  EXPECT_EQ(launch.file, "C:/docs/Paper.PDF");
  EXPECT_EQ(std::get<OtherAction>(r.links[6].target).type, "Launch");
  EXPECT_EQ(std::get<OtherAction>(r.links[7].target).type, "Launch");
  const auto& ocg = std::get<SetOcgStateAction>(r.links[8].target);
  ASSERT_EQ(ocg.entries.size(), 2u);
  EXPECT_EQ(ocg.entries[0], (OcgStateEntry{OcgStateEntry::State::On, 6, 0}));
  EXPECT_EQ(ocg.entries[1], (OcgStateEntry{OcgStateEntry::State::Toggle, 7, 0}));
  EXPECT_TRUE(ocg.preserve_rb);
  EXPECT_EQ(std::get<OtherAction>(r.links[9].target).type, "Named");
  EXPECT_EQ(std::get<JavaScriptAction>(r.links[10].target).source, "app.alert(1)");
  EXPECT_TRUE(r.has_javascript);
  const auto& xyz = std::get<GoToAction>(r.links[11].target).destination;
  EXPECT_EQ(xyz.page, 0u);
  EXPECT_EQ(xyz.view.zoom, 3.0f);
}

TEST(InspectLinks, RelativeUrisJoinTheBase) {
  struct Case {
    std::string base, uri, expected;
  };
  std::vector<Case> cases = {
      {"https://example.org/docs/", "guide.html", "https://example.org/docs/guide.html"},
      {"https://Example.org:443/docs/a.pdf", "../img/x.png?q=1#f", "https://example.org/img/x.png?q=1#f"},
      {"http://h/a/b/", "/root", "http://h/root"},
      {"file:///C:/x/", "y.pdf", "y.pdf"},
      {"https://example.org/", "mailto:someone@example.org", "mailto:someone@example.org"},
      {"https://example.org/", "a b.html", "a b.html"},
      // Backslashes in the query and fragment stay (escaped once more in the PDF string).
      {"http://user:password@h/p", "x?a\\\\b#c\\\\d", "http://user:password@h/x?a\\b#c\\d"},
      {"http://0x7f.1/", "a", "http://127.0.0.1/a"},
      {"http://example.123/", "a", "a"},
      {"https://%62%C3%BCcher.de/", "x", "https://xn--bcher-kva.de/x"},
      {"https://BÜCHER.de/a/", "b", "https://xn--bcher-kva.de/a/b"},
  };
  for (const Case& c : cases) {
    auto b = with_links({"/Subtype /Link /A << /S /URI /URI (" + c.uri + ") >>"});
    b.catalog_extra = "/URI << /Base (" + c.base + ") >>";
    auto r = inspect_ok(b);
    ASSERT_EQ(r.links.size(), 1u);
    EXPECT_EQ(std::get<UriAction>(r.links[0].target).uri, c.expected) << c.base << " + " << c.uri;
  }
}

TEST(InspectLinks, QuadPointsInsideTheRectOnly) {
  auto b = with_links({
      "/Subtype /Link /Dest [3 0 R /Fit] /Rect [0 0 100 100] /QuadPoints [10 10 20 10 10 20 20 20]",
      "/Subtype /Link /Dest [3 0 R /Fit] /Rect [0 0 100 100] /QuadPoints [10 10 20 10 10 20 20 105]",
      "/Subtype /Link /Dest [3 0 R /Fit] /Rect [0 0 100 100] /QuadPoints [10 10 20 10 10 20 20 20 1 1 2 2 3 3 4 4]",
      "/Subtype /Link /Dest [3 0 R /Fit] /Rect [0 0 100 100] /QuadPoints [10 10 20 10 10 20 20 20 1 1 2 2]",
  });
  auto r = inspect_ok(b);
  ASSERT_EQ(r.links.size(), 4u);
  EXPECT_EQ(r.links[0].quad_points.size(), 1u);
  EXPECT_TRUE(r.links[1].quad_points.empty());
  EXPECT_EQ(r.links[2].quad_points.size(), 1u);
  EXPECT_TRUE(r.links[3].quad_points.empty());
}

TEST(InspectLinks, SharedScriptStreamStopsAtTheAllowanceWithOneNote) {
  std::vector<std::string> annots(50, "/Subtype /Link /A << /S /JavaScript /JS 99 0 R >>");
  auto b = with_links(annots);
  b.add(99, PdfBuilder::stream("", std::string(102400, 'x')));
  b.add(98, PdfBuilder::stream("", std::string(300 * 1024, 'y')));
  b.page_extra[1] = "/Annots [<< /Subtype /Link /A << /S /JavaScript /JS 98 0 R >> >>]";
  auto r = inspect_ok(b);
  ASSERT_EQ(r.links.size(), 51u);
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(std::holds_alternative<JavaScriptAction>(r.links[i].target)) << i;
  for (int i = 40; i < 51; ++i) EXPECT_EQ(std::get<OtherAction>(r.links[i].target).type, "JavaScript") << i;
  EXPECT_EQ(r.notes,
            std::vector<std::string>{"Link JavaScript sources reached the 4 MiB document inspection limit; "
                                     "remaining JavaScript actions are unavailable."});
}

TEST(InspectAnnotations, CommentRecords) {
  // Long entries are split over two lines on purpose.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  auto b = with_links({
      "/Subtype /Text /Rect [10 700 30 720] /T (Ann) /Contents (a\\r\\nb\\rc) /M (D:20240131235959+01'00') "
      "/NM (n1) /C [1 0 0] /F 144 /Popup 120 0 R /StateModel /Review",
      "/Subtype /Highlight /Rect [0 100 50 110] /QuadPoints [0 100 50 100 0 110 50 110 1 2 3 4] /C [0 0 0 1] "
      "/IRT 100 0 R /M (Jan 5)",
      "/Subtype /FreeText /Rect [0 0 200 200] /DA (/Helv 12 Tf 0 0 1 rg) /CL [10 10 50 50 60 50] /RD [5 5 5 5] "
      "/IT /FreeTextTypeWriter /Contents (  typed\\n)",
      "/Subtype /Line /Rect [0 0 1 1] /L [0 0 10 10 20 20] /C [0.5]",
      "/Subtype /Square /Rect [0 0 1 1] /C [2 0 0] /Type /NotAnnot",
      "/Subtype /Widget /Rect [0 0 1 1]",
      "/Subtype /Polygon /Rect [0 0 1 1] /Vertices [1 2 3 4 5]",
  });
  // NOLINTEND(bugprone-suspicious-missing-comma)
  b.add(120, "<< /Type /Annot /Subtype /Popup /Parent 100 0 R /Rect [300 300 100 200] /Open true >>");
  auto r = inspect_ok(b);
  ASSERT_EQ(r.annotations.size(), 5u);
  // Ordered by the top edge, highest first.
  const AnnotationInfo& text = r.annotations[0];
  EXPECT_EQ(text.subtype, "Text");
  EXPECT_EQ(text.author, "Ann");
  EXPECT_EQ(text.contents, "a\nb\nc");
  EXPECT_EQ(text.modified, "2024-01-31 23:59");
  EXPECT_EQ(text.color, (Rgb{1, 0, 0}));
  EXPECT_TRUE(text.locked);
  EXPECT_TRUE(text.no_rotate);
  EXPECT_EQ(text.state, "None");
  ASSERT_TRUE(text.popup);
  EXPECT_EQ(text.popup->rect, (Rect4{100, 200, 300, 300}));
  EXPECT_TRUE(text.popup->open);
  const AnnotationInfo& free = r.annotations[1];
  EXPECT_EQ(free.subtype, "FreeText");
  EXPECT_EQ(free.color, (Rgb{0, 0, 1}));
  EXPECT_EQ(free.contents, "  typed\n");
  EXPECT_TRUE(free.fill_sign);
  ASSERT_TRUE(free.text_box);
  EXPECT_EQ(*free.text_box, (Rect4{5, 5, 195, 195}));
  EXPECT_EQ(free.vertices.size(), 2u);
  const AnnotationInfo& high = r.annotations[2];
  EXPECT_EQ(high.subtype, "Highlight");
  EXPECT_EQ(high.quad_points.size(), 1u);
  EXPECT_EQ(high.color, (Rgb{0, 0, 0}));
  EXPECT_EQ(high.reply_to, (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(high.reply_to_name, "n1");
  EXPECT_EQ(high.modified, "Jan 5");
  EXPECT_EQ(r.annotations[3].subtype, "Line");
  EXPECT_TRUE(r.annotations[3].vertices.empty());
  EXPECT_EQ(r.annotations[3].color, (Rgb{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(r.annotations[4].vertices.size(), 2u);
}

TEST(InspectAnnotations, FreeTextColourFromAnyWhiteSpaceAndSignedNumbers) {
  auto b = with_links({
      // /Helv 12 Tf 1<no-break space>0 1 rg, as UTF-8 after its mark
      "/Subtype /FreeText /Rect [0 0 1 3] /DA <EFBBBF2F48656C762031322054662031C2A030203120726720>",
      "/Subtype /FreeText /Rect [0 0 1 2] /DA (+1 0 +.5 rg)",
  });
  auto r = inspect_ok(b);
  ASSERT_EQ(r.annotations.size(), 2u);
  EXPECT_EQ(r.annotations[0].color, (Rgb{1, 0, 1}));
  EXPECT_EQ(r.annotations[1].color, (Rgb{1, 0, 0.5f}));
}

TEST(InspectAnnotations, SharedArraysRepliesAndCarets) {
  PdfBuilder b(3);
  b.add(50, "[100 0 R 101 0 R 102 0 R 103 0 R]");
  b.page_extra[0] = "/Annots 50 0 R";
  b.page_extra[1] = "/Annots 50 0 R";
  b.page_extra[2] = "/Annots [101 0 R]";
  b.add(100, "<< /Subtype /StrikeOut /Rect [0 0 10 10] /NM (s) >>");
  b.add(101, "<< /Subtype /Caret /Rect [0 0 10 9] /RT /Group /IRT 100 0 R /Contents (new text) >>");
  b.add(102, "<< /Subtype /Text /Rect [0 0 1 1] /IRT 103 0 R >>");
  b.add(103, "<< /Subtype /Text /Rect [0 0 1 1] /IRT 102 0 R >>");
  auto r = inspect_ok(b);
  ASSERT_EQ(r.annotations.size(), 4u);
  for (const auto& a : r.annotations) EXPECT_EQ(a.page, 0u);
  EXPECT_EQ(r.annotations[0].subtype, "StrikeOut");
  EXPECT_EQ(r.annotations[0].contents, "new text");
  EXPECT_FALSE(r.annotations[2].reply_to);
  EXPECT_FALSE(r.annotations[3].reply_to);
}

TEST(InspectAnnotations, RecordsStopAtTheirLimitWhileLinksGoOn) {
  std::vector<std::string> annots;
  std::string contents(10240, 'c');
  for (int i = 0; i < 7000; ++i)
    annots.push_back("/Subtype /Text /Rect [0 0 1 1] /Contents (" + contents + ")");
  annots.push_back("/Subtype /Link /Dest [3 0 R /Fit]");
  auto r = inspect_ok(with_links(annots));
  EXPECT_LT(r.annotations.size(), 7000u);
  EXPECT_GT(r.annotations.size(), 6000u);
  EXPECT_EQ(r.links.size(), 1u);
}

TEST(InspectForms, FieldsWidgetsAndKinds) {
  PdfBuilder b(2);
  b.catalog_extra = "/AcroForm << /Fields [10 0 R 20 0 R 30 0 R 40 0 R 45 0 R] >>";
  b.page_extra[1] = "/Annots [12 0 R 13 0 R 61 0 R]";
  b.add(10, "<< /T (address) /FT /Tx /Kids [11 0 R 14 0 R] >>");
  b.add(11, "<< /T (street) /Parent 10 0 R /V (Main St) /Kids [12 0 R] >>");
  b.add(12, "<< /Type /Annot /Subtype /Widget /Parent 11 0 R /Rect [10 20 5 30] >>");
  b.add(14, "<< /T (city) /Parent 10 0 R /Kids [13 0 R] /TU (City name) >>");
  b.add(13, "<< /Type /Annot /Subtype /Widget /Parent 14 0 R /Rect [0 0 1 1] /A << /S /URI /URI (x) >> >>");
  b.add(20, "<< /T (choice) /FT /Btn /Ff 32768 /Kids [21 0 R] >>");
  b.add(21, "<< /T (opt) /Kids [22 0 R] >>");
  b.add(22, "<< /Subtype /Widget /P 3 0 R /Rect [0 0 1 1] >>");
  b.add(30, "<< /T (list) /FT /Ch /V [(a) (b) (c)] /Kids [31 0 R 30 0 R] >>");
  b.add(31, "<< /Subtype /Widget /Rect [0 0 1 1] >>");
  b.add(40, "<< /T (sig) /FT /Sig /V << /Type /Sig >> /Kids [41 0 R] >>");
  b.add(41, "<< /Subtype /Widget /Rect [0 0 1 1] >>");
  b.add(45, "<< /T (text) /FT /Tx /V << /X 1 >> /Kids [46 0 R] >>");
  b.add(46, "<< /Subtype /Widget /Rect [0 0 1 1] >>");
  // A widget that only the page lists, under a field outside /Fields.
  b.add(60, "<< /T (orphan) /FT /Ch /Ff 131072 /Kids [61 0 R] >>");
  b.add(61, "<< /Type /Annot /Subtype /Widget /Parent 60 0 R /Rect [0 0 1 1] >>");
  auto r = inspect_ok(b);
  std::vector<std::string> names;
  for (const auto& f : r.form_fields) names.push_back(f.full_name);
  EXPECT_EQ(names, (std::vector<std::string>{"address.street", "address.city", "choice.opt", "list", "sig",
                                             "text", "orphan"}));
  const auto& street = r.form_fields[0];
  EXPECT_EQ(street.kind, 0);
  EXPECT_EQ(street.value, "Main St");
  EXPECT_EQ(street.page, 1u);
  EXPECT_EQ(street.rect, (Rect4{5, 20, 10, 30}));
  EXPECT_EQ(r.form_fields[1].alternate_name, "City name");
  EXPECT_TRUE(r.form_fields[1].has_actions);
  EXPECT_EQ(r.form_fields[2].kind, 2);
  EXPECT_EQ(r.form_fields[2].page, 0u);
  EXPECT_EQ(r.form_fields[3].kind, 5);
  EXPECT_EQ(r.form_fields[3].value, "a, b, c");
  EXPECT_EQ(r.form_fields[4].kind, 6);
  EXPECT_EQ(r.form_fields[4].value, "signed");
  EXPECT_FALSE(r.form_fields[5].value);
  EXPECT_EQ(r.form_fields[6].kind, 4);
  EXPECT_TRUE(r.has_javascript);  // a field's widget carries an action
  EXPECT_FALSE(r.xfa_dynamic);
}

TEST(InspectForms, WidgetsOutsideTheFieldListReachTheirRootOnce) {
  PdfBuilder b(2);
  b.catalog_extra = "/AcroForm << /Fields [] >>";
  b.page_extra[0] =
      "/Annots [50 0 R 51 0 R << /Subtype /Widget /T (inline) /Rect [0 0 1 1] >> 70 0 R 80 0 R]";
  b.page_extra[1] = "/Annots [52 0 R]";
  // Three widgets on two pages under one field: its tree is walked once, from the root.
  b.add(10, "<< /T (shared) /FT /Tx /Kids [11 0 R] >>");
  b.add(11, "<< /T (mid) /Parent 10 0 R /Kids [50 0 R 51 0 R 52 0 R] >>");
  for (int n : {50, 51, 52}) b.add(n, "<< /Type /Annot /Subtype /Widget /Parent 11 0 R /Rect [0 0 1 1] >>");
  // A /Parent cycle above a widget.
  b.add(70, "<< /Subtype /Widget /Parent 71 0 R /Rect [0 0 1 1] >>");
  b.add(71, "<< /T (a) /Parent 72 0 R /Kids [70 0 R] >>");
  b.add(72, "<< /T (b) /Parent 71 0 R >>");
  // A widget 65 parent steps below its root.
  b.add(80, "<< /Subtype /Widget /Parent 81 0 R /Rect [0 0 1 1] >>");
  for (int n = 81; n < 146; ++n)
    b.add(n, fmt::format("<< /T (c{}) /Parent {} 0 R /Kids [{} 0 R] >>", n, n + 1, n - 1));
  // Were that root reached, its own widget kid would give it a record.
  b.add(146, "<< /T (top) /Kids [145 0 R 147 0 R] >>");
  b.add(147, "<< /Subtype /Widget /Parent 146 0 R /Rect [0 0 1 1] >>");
  auto r = inspect_ok(b);
  std::vector<std::string> names;
  for (const auto& f : r.form_fields) names.push_back(f.full_name);
  EXPECT_EQ(names, std::vector<std::string>{"shared.mid"});
  ASSERT_EQ(r.form_fields.size(), 1u);
  EXPECT_EQ(r.form_fields[0].page, 0u);
}

TEST(InspectForms, XfaDynamicRender) {
  auto config = [](const std::string& value) {
    return "<?xml version=\"1.0\"?><xdp:xdp xmlns:xdp=\"http://ns.adobe.com/xdp/\"><config><acrobat><acrobat7>"
           "<dynamicRender> " +
           value + " </dynamicRender></acrobat7></acrobat></config></xdp:xdp>";
  };
  struct Case {
    std::string form, stream;
    bool needs;
    std::optional<bool> expected;
  };
  std::vector<Case> cases = {
      {"/XFA [(preamble) 5 0 R (config) 90 0 R]", config("forbidden"), false, false},
      {"/XFA [(config) 90 0 R]", config("required"), false, true},
      {"/XFA 90 0 R", config("forbidden"), true, true},
      {"/XFA [(config)]", "", false, true},
      {"", "", true, std::nullopt},
  };
  for (const Case& c : cases) {
    PdfBuilder b(1);
    b.catalog_extra = "/AcroForm << /Fields [] " + c.form + " >>" + (c.needs ? " /NeedsRendering true" : "");
    b.add(90, PdfBuilder::stream("", c.stream));
    EXPECT_EQ(inspect_ok(b).xfa_dynamic, c.expected) << c.form << " " << c.stream;
  }
  // A UTF-16LE configuration with its mark.
  std::string text = config("forbidden");
  std::string utf16 = "\xFF\xFE";
  for (char ch : text) utf16 += std::string{ch, '\0'};
  PdfBuilder b(1);
  b.catalog_extra = "/AcroForm << /Fields [] /XFA 90 0 R >>";
  b.add(90, PdfBuilder::stream("", utf16));
  EXPECT_EQ(inspect_ok(b).xfa_dynamic, false);
}

TEST(InspectForms, CyclicAndDeepTreesEnd) {
  PdfBuilder b(1);
  b.catalog_extra = "/AcroForm << /Fields [10 0 R 200 0 R] >>";
  b.add(10, "<< /T (loop) /FT /Tx /Kids [10 0 R 11 0 R] >>");
  b.add(11, "<< /T (child) /Kids [10 0 R 12 0 R] >>");
  b.add(12, "<< /Subtype /Widget /Rect [0 0 1 1] >>");
  for (int i = 0; i < 40; ++i)
    b.add(200 + i, fmt::format("<< /T (d{}) /FT /Tx /Kids [{} 0 R 300 0 R] >>", i, 201 + i));
  b.add(240, "<< /Subtype /Widget /Rect [0 0 1 1] >>");
  b.add(300, "<< /Subtype /Widget /Rect [0 0 1 1] >>");
  auto r = inspect_ok(b);
  int deep = 0;
  for (const auto& f : r.form_fields) deep += f.full_name.starts_with("d0.") || f.full_name == "d0";
  EXPECT_EQ(deep, 33);  // depths 0 to 32
  EXPECT_EQ(r.form_fields[0].full_name, "loop.child");
}

TEST(InspectLayers, VisibilityGroupsAndOrder) {
  PdfBuilder b(1);
  b.catalog_extra =
      "/OCProperties << /OCGs [10 0 R 11 0 R 12 0 R 13 0 R 10 0 R 14 0 R] /D << /BaseState /OFF /ON [10 0 R 12 0 R "
      "13 0 R] /OFF [12 0 R] /AS [<< /Event /View /Category [/View] /OCGs [13 0 R] >> << /Event /Print /Category "
      "[/Print] /OCGs [10 0 R] >>] /RBGroups [[10 0 R] [10 0 R 11 0 R 5 14 0 R]] /Order [10 0 R [(Group) 11 0 R "
      "[12 0 R]] 13 0 R] >> >>";
  b.add(10, "<< /Type /OCG /Name (One) >>");
  b.add(11, "<< /Type /OCG >>");
  b.add(12, "<< /Type /OCG /Name (Three) >>");
  b.add(13, "<< /Type /OCG /Name (Four) /Usage << /View << /ViewState /OFF >> >> >>");
  b.add(14, "<< /Type /OCG /Name (Five) >>");
  auto r = inspect_ok(b);
  ASSERT_EQ(r.layers.size(), 5u);
  EXPECT_EQ(r.layers[0].name, "One");
  EXPECT_TRUE(r.layers[0].visible);
  EXPECT_EQ(r.layers[1].name, "Layer");
  EXPECT_FALSE(r.layers[1].visible);
  EXPECT_FALSE(r.layers[2].visible);  // in both /ON and /OFF
  EXPECT_FALSE(r.layers[3].visible);  // the automatic state wins
  EXPECT_EQ(r.layers[0].object_number, 10u);
  ASSERT_EQ(r.radio_groups.size(), 1u);
  EXPECT_EQ(r.radio_groups[0].size(), 3u);
  ASSERT_EQ(r.layer_order.size(), 5u);
  EXPECT_EQ(std::get<std::uint64_t>(r.layer_order[0].item), 0u);
  EXPECT_EQ(std::get<std::string>(r.layer_order[1].item), "Group");
  EXPECT_EQ(r.layer_order[1].depth, 0u);
  EXPECT_EQ(std::get<std::uint64_t>(r.layer_order[2].item), 1u);
  EXPECT_EQ(r.layer_order[2].depth, 1u);
  EXPECT_EQ(r.layer_order[3].depth, 2u);
  EXPECT_EQ(r.layer_order[4].depth, 0u);

  PdfBuilder plain(1);
  plain.catalog_extra = "/OCProperties << /OCGs [10 0 R] >>";
  plain.add(10, "<< /Type /OCG /Name (One) >>");
  auto p = inspect_ok(plain);
  ASSERT_EQ(p.layers.size(), 1u);
  EXPECT_TRUE(p.layers[0].visible);
  EXPECT_TRUE(p.layer_order.empty());
}

TEST(InspectFonts, EmbeddedMissingAndSubstitutes) {
  PdfBuilder b(2);
  std::string fonts =
      "/F1 << /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Arial-BoldMT >> "
      "/F2 << /Type /Font /Subtype /Type1 /BaseFont /abcdef+Arial >> "
      "/F3 << /Type /Font /Subtype /Type1 /BaseFont /LiberationSerif-Italic /Encoding /WinAnsiEncoding >> "
      "/F4 << /Type /Font /Subtype /Type1 /BaseFont /DejaVuSansMono-Bold /Encoding << /Differences [] >> >> "
      "/F5 << /Type /Font /Subtype /Type0 /BaseFont /MSGothic /Encoding /Identity-H /DescendantFonts [<< "
      "/CIDSystemInfo << /Ordering (Japan1) >> >>] >> "
      "/F6 << /Type /Font /Subtype /Type1 /BaseFont /Foo /FontDescriptor << /Flags 262210 >> >> "
      "/F7 << /Type /Font /Subtype /Type3 >> "
      "/F8 << /Type /Font /Subtype /TrueType /BaseFont /Zeta /FontDescriptor << /FontFile2 5 >> >> "
      "/F9 << /Type /Font /Subtype /Type1 /BaseFont /Alpha /FontDescriptor << /FontFile 7 >> >>";
  b.add(50, "<< /Font << " + fonts + " >> >>");
  b.page_extra[0] = "/Resources 50 0 R";
  b.page_extra[1] = "/Resources 50 0 R";
  auto r = inspect_ok(b);
  std::map<std::string, FontInfo> by_name;
  for (const auto& f : r.fonts) by_name[f.name] = f;
  ASSERT_EQ(r.fonts.size(), 9u);
  EXPECT_EQ(r.fonts[0].name, "(unnamed)");
  EXPECT_EQ(r.fonts[1].name, "Alpha");
  const auto& arial = by_name.at("Arial-BoldMT");
  EXPECT_TRUE(arial.subset);
  EXPECT_EQ(arial.substitute, "Helvetica-Bold");
  EXPECT_EQ(arial.substitution_reason,
            "names one of the standard 14 fonts, or a well-known alias of one, whose metrics are exact");
  EXPECT_FALSE(by_name.at("abcdef+Arial").subset);
  EXPECT_EQ(by_name.at("abcdef+Arial").substitute, "Helvetica");
  EXPECT_EQ(by_name.at("LiberationSerif-Italic").substitute, "Times-Italic");
  EXPECT_EQ(by_name.at("LiberationSerif-Italic").encoding, "WinAnsiEncoding");
  EXPECT_EQ(by_name.at("DejaVuSansMono-Bold").substitute, "Courier-Bold");
  EXPECT_EQ(by_name.at("DejaVuSansMono-Bold").encoding, "Custom");
  EXPECT_FALSE(by_name.at("MSGothic").substitute);
  EXPECT_EQ(
      by_name.at("MSGothic").substitution_reason,
      "no licensed face is available for the script this font declares, so nothing is drawn for it rather "
      "than the wrong glyphs");
  EXPECT_EQ(by_name.at("Foo").substitute, "Times-BoldItalic");
  EXPECT_TRUE(by_name.at("(unnamed)").embedded);
  EXPECT_TRUE(by_name.at("Zeta").embedded);
  EXPECT_FALSE(by_name.at("Zeta").substitute);
}

TEST(InspectFiles, EmbeddedFilesScriptsAndPortfolio) {
  PdfBuilder b(1);
  b.page_extra[0] =
      "/Annots [<< /Subtype /FileAttachment /Rect [0 0 1 1] /FS << /Type /Filespec /F (note.txt) /Desc 5 /EF << /F "
      "12 0 R >> >> >>]";
  b.catalog_extra =
      "/Names << /EmbeddedFiles << /Kids [20 0 R] >> /JavaScript 99 0 R >> /Collection << /View /T /D (second) >>";
  b.add(20,
        "<< /Names [(first) 21 0 R (second) << /UF (b.csv) /F (old.csv) /EF << /F 11 0 R >> /Desc (Data) >> "
        "(plain) (old style) /notastring (x)] /Kids [20 0 R] >>");
  b.add(21, "<< /Type /Filespec /F (a.txt) /EF << /F 12 0 R >> /Params << /Size 1234 >> >>");
  b.add(11, PdfBuilder::stream("/Params << /Size 1234 >>", "a,b\n1,2"));
  b.add(12, PdfBuilder::stream("", "hello"));
  auto r = inspect_ok(b);
  ASSERT_EQ(r.attachments.size(), 5u);
  EXPECT_EQ(r.attachments[0].file_name, "note.txt");
  EXPECT_EQ(std::get<AnnotationOrigin>(r.attachments[0].origin), (AnnotationOrigin{0, 0}));
  EXPECT_EQ(r.attachments[0].size, 5u);
  EXPECT_TRUE(r.attachments[0].has_description_key);
  EXPECT_FALSE(r.attachments[0].description);
  EXPECT_EQ(r.attachments[1].file_name, "a.txt");
  EXPECT_EQ(r.attachments[1].size, 5u);  // /Params belongs to the stream, not the specification
  EXPECT_EQ(r.attachments[2].file_name, "b.csv");
  EXPECT_EQ(r.attachments[2].size, 1234u);
  EXPECT_EQ(r.attachments[2].description, "Data");
  EXPECT_EQ(r.attachments[3].file_name, "plain");
  EXPECT_FALSE(r.attachments[3].size);
  EXPECT_EQ(r.attachments[4].file_name, "");
  EXPECT_TRUE(r.has_javascript);
  ASSERT_TRUE(r.portfolio);
  EXPECT_EQ(r.portfolio->view, PortfolioInfo::View::Tile);
  EXPECT_EQ(r.portfolio->initial, 2u);
}

TEST(InspectJson, ReportFieldNames) {
  auto b = with_links({"/Subtype /Link /Rect [0 0 1 1] /A << /S /URI /URI (https://x.org) >>"});
  std::string json = inspection_report_json(inspect_ok(b));
  for (const char* key : {"\"pdf_version\"", "\"pages\"", "\"outline_truncated\"", "\"links\"", "\"target\"",
                          "\"Uri\"", "\"xfa_dynamic\"", "\"layer_order\"", "\"transitions\""})
    EXPECT_NE(json.find(key), std::string::npos) << key;
}

TEST(InspectAnnotations, ANaNColourComponentReadsLikeAnUnreadableOne) {
  struct Case {
    std::string annot;
    std::optional<Rgb> color;
  };
  const Case cases[] = {
      // Three components: an unreadable one gives 0, and the others are then not clamped.
      {"/Subtype /Square /Rect [0 0 1 1] /C [+nan 2 0.5]", Rgb{0, 2, 0.5f}},
      {"/Subtype /Square /Rect [0 0 1 1] /C [/x 2 0.5]", Rgb{0, 2, 0.5f}},
      {"/Subtype /Square /Rect [0 0 1 1] /C [-NaN 0 1]", Rgb{0, 0, 1}},
      // One component must be a number.
      {"/Subtype /Square /Rect [0 0 1 1] /C [+nan]", std::nullopt},
      // Of four, an unreadable one counts as 0.
      {"/Subtype /Square /Rect [0 0 1 1] /C [+nan 0 0 0.5]", Rgb{0.5f, 0.5f, 0.5f}},
      // A token of the appearance string that is not a number gives 0.
      {"/Subtype /FreeText /Rect [0 0 1 1] /DA (nan 0 1 rg)", Rgb{0, 0, 1}},
  };
  for (const Case& c : cases) {
    auto r = inspect_ok(with_links({c.annot}));
    ASSERT_EQ(r.annotations.size(), 1u) << c.annot;
    EXPECT_EQ(r.annotations[0].color, c.color) << c.annot;
    EXPECT_EQ(inspection_report_json(r).find("null, "), std::string::npos) << c.annot;
  }
}

}  // namespace
}  // namespace tarvel
