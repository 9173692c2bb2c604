#include <gtest/gtest.h>

#include <chrono>

#include "pdf_builder.hpp"
#include "tarvel/parser.hpp"
#include "tarvel/xref_reader.hpp"

namespace tarvel {
namespace {

using testing::be;
using testing::bytes_of;
using testing::minimal_document;
using testing::PdfBuilder;

Document doc_of(const std::string& text) {
  Document d;
  d.bytes = bytes_of(text);
  return d;
}

bool contains(const Warnings& w, const std::string& text) {
  return std::find(w.begin(), w.end(), text) != w.end();
}

TEST(XrefChain, WellFormedTableGivesLayeredIndex) {
  std::string file = minimal_document().finish();
  Document d = doc_of(file);
  Warnings w;
  auto chain = read_xref_chain(d, w);
  ASSERT_TRUE(chain) << chain.error().text();
  EXPECT_TRUE(std::holds_alternative<LayeredIndex>(chain->index));
  EXPECT_TRUE(w.empty());
  auto e = lookup_xref_entry(chain->index, 2, d.data());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, XrefEntryKind::InUse);
  EXPECT_EQ(e->offset, minimal_document().offset_of(2));
  EXPECT_FALSE(chain->trailer.contains("Size") == false);
  EXPECT_EQ(list_live_objects(chain->index, d.data()), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(XrefChain, SizeNotAboveHighestFallsBackToMergedWithoutWarning) {
  std::string file = minimal_document().finish("", 3);
  Document d = doc_of(file);
  Warnings w;
  auto chain = read_xref_chain(d, w);
  ASSERT_TRUE(chain);
  EXPECT_TRUE(std::holds_alternative<MergedIndex>(chain->index));
  EXPECT_TRUE(w.empty());
}

TEST(XrefChain, StartxrefWindowAndValue) {
  std::string base = minimal_document().text();
  {
    Warnings w;
    std::string file = base + "startxref\n5\n" + std::string(4097 - 12, ' ');
    EXPECT_EQ(read_xref_chain(doc_of(file), w).error().text(),
              fmt::format("syntax error at byte {}: no startxref", file.size()));
  }
  {
    Warnings w;
    std::string file = base + "startxref\n-5\n";
    EXPECT_EQ(read_xref_chain(doc_of(file), w).error().text(),
              fmt::format("syntax error at byte {}: bad startxref value", base.size()));
  }
}

TEST(XrefChain, LoopsAndPrevForms) {
  PdfBuilder b = minimal_document();
  b.object(7, "512");
  std::string body = b.text();
  const std::size_t x = body.size();
  std::string table = fmt::format(
      "xref\n0 4\n0000000000 65535 f\r\n{:010} 00000 n\r\n{:010} 00000 n\r\n{:010} 00000 n\r\n7 1\n{:010} 00000 n\r\n",
      b.offset_of(1), b.offset_of(2), b.offset_of(3), b.offset_of(7));
  {
    Warnings w;
    std::string file =
        body + table + fmt::format("trailer\n<< /Size 8 /Root 1 0 R /Prev {} >>\nstartxref\n{}\n", x, x);
    auto chain = read_xref_chain(doc_of(file), w);
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->sections.size(), 1u);
    EXPECT_TRUE(contains(w, fmt::format("cross-reference chain loops at offset {}; stopped", x)));
  }
  {
    Warnings w;
    std::string file =
        body + table + fmt::format("trailer\n<< /Size 8 /Root 1 0 R /Prev 1234.0 >>\nstartxref\n{}\n", x);
    ASSERT_TRUE(read_xref_chain(doc_of(file), w));
    EXPECT_TRUE(contains(
        w, fmt::format(
               "the trailer at {} has a /Prev that is not an offset; the sections before it are unreachable",
               x)));
  }
  {
    Warnings w;
    std::string file =
        body + table + fmt::format("trailer\n<< /Size 8 /Root 1 0 R /Prev 7 0 R >>\nstartxref\n{}\n", x);
    (void)read_xref_chain(doc_of(file), w);
    EXPECT_TRUE(contains(
        w, fmt::format(
               "the trailer at {} gives /Prev as the reference 7 0 R; reading the offset 512 it holds", x)));
  }
}

TEST(XrefChain, JunkBeforeHeaderIsRetriedRelativeToIt) {
  std::string junk(20, 'J');
  std::string inner = minimal_document().finish();
  Document d = doc_of(junk + inner);
  d.header_offset = 20;
  Warnings w;
  auto chain = read_xref_chain(d, w);
  ASSERT_TRUE(chain) << chain.error().text();
  ASSERT_EQ(chain->sections.size(), 1u);
  EXPECT_TRUE(chain->sections[0].retried);
  EXPECT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("retrying relative to the header"), std::string::npos);
}

// A cross-reference stream with /W [1 2 1] and no filter over objects 0..3.
std::string xref_stream_file(const std::string& extra_rows = "", const std::string& index = "") {
  PdfBuilder b = minimal_document();
  std::string rows = be(0, 1) + be(0, 2) + be(255, 1);
  for (std::uint32_t n = 1; n <= 3; ++n) rows += be(1, 1) + be(b.offset_of(n), 2) + be(0, 1);
  rows += extra_rows;
  const std::size_t at = b.size();
  b.object(
      4, fmt::format("<< /Type /XRef /W [1 2 1] /Size 5 {} /Root 1 0 R /Length {} >>\nstream\n{}\nendstream",
                     index, rows.size(), rows));
  return b.text() + fmt::format("startxref\n{}\n%%EOF\n", at);
}

TEST(XrefSections, StreamSectionsReadRowsAndStopWhereDataEnds) {
  std::string file = xref_stream_file();
  Document d = doc_of(file);
  Warnings w;
  auto chain = read_xref_chain(d, w);
  ASSERT_TRUE(chain) << chain.error().text();
  EXPECT_TRUE(chain->sections[0].is_stream);
  EXPECT_FALSE(chain->trailer.contains("W"));
  EXPECT_EQ(lookup_xref_entry(chain->index, 3, d.data())->offset, minimal_document().offset_of(3));
  EXPECT_FALSE(lookup_xref_entry(chain->index, 4, d.data()));  // /Size 5 asks for a row that is not there

  XrefMap map;
  std::vector<std::uint32_t> doubtful;
  std::uint64_t counter = 0;
  Document irregular = doc_of(xref_stream_file(be(3, 1) + be(0, 2) + be(0, 1)));
  const std::uint64_t at = std::stoull(
      irregular.bytes->size()
          ? std::string(
                irregular.bytes->begin() +
                    static_cast<std::ptrdiff_t>(
                        std::string(irregular.bytes->begin(), irregular.bytes->end()).rfind("startxref") +
                        10),
                irregular.bytes->end())
          : "0");
  EXPECT_TRUE(std::holds_alternative<XrefIrregular>(scan_compact_xref_section(irregular, at)));
  auto read = read_xref_section(irregular, at, map, doubtful, counter, w);
  ASSERT_TRUE(read);
  EXPECT_EQ(doubtful, (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(counter, 5u);
}

TEST(XrefSections, IndexPairsAndOverlaps) {
  Document overlapping = doc_of(xref_stream_file("", "/Index [0 3 2 2]"));
  std::string text(overlapping.bytes->begin(), overlapping.bytes->end());
  const std::uint64_t at = std::stoull(text.substr(text.rfind("startxref") + 10));
  EXPECT_TRUE(std::holds_alternative<XrefIrregular>(scan_compact_xref_section(overlapping, at)));
  Document bad = doc_of(xref_stream_file("", "/Index [4294967295 2]"));
  std::string t2(bad.bytes->begin(), bad.bytes->end());
  auto outcome = scan_compact_xref_section(bad, std::stoull(t2.substr(t2.rfind("startxref") + 10)));
  ASSERT_TRUE(std::holds_alternative<PdfError>(outcome));
  EXPECT_NE(std::get<PdfError>(outcome).text().find("invalid xref object range"), std::string::npos);
}

TEST(XrefSections, ClassicTableEdgeCases) {
  struct Case {
    std::string table;
    bool irregular;
    std::string error;  // empty when the read succeeds
  };
  const std::string t = "trailer << /Size 9 >>";
  const Case cases[] = {
      {"xref 0 2 0000000000 65535 f 0000000017 00000 n " + t, false, ""},  // one line, single spaces
      {"xref 0 3\n0000000000 65535 f\r\n0000000017 00000 n\n0000000018 00000 n\r\n" + t, true,
       ""},  // strides 20 and 19
      {"xref 0 5\n" + std::string(5 * 20, ' ') + "\n3 4\n" + t, false, "bad xref entry"},
      {"xref 3 1\n0000000000 00000 n\r\n" + t, true, ""},  // in use at offset 0
      {"xref 4294967295 1\n0000000000 65535 f\r\n" + t, false, ""},
      {"xref 4294967295 2\n" + t, false, "invalid xref object range"},
      {"xref 0 2\n0000000000 65535 f\r\n0000000017 00000 x\r\n" + t, false, "bad xref entry"},
  };
  for (const auto& c : cases) {
    Document d = doc_of(c.table);
    auto outcome = scan_compact_xref_section(d, 0);
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<PdfError>(outcome)) << c.table;
      EXPECT_NE(std::get<PdfError>(outcome).text().find(c.error), std::string::npos) << c.table;
      continue;
    }
    EXPECT_EQ(std::holds_alternative<XrefIrregular>(outcome), c.irregular) << c.table;
    XrefMap map;
    std::vector<std::uint32_t> doubtful;
    std::uint64_t counter = 0;
    Warnings w;
    EXPECT_TRUE(read_xref_section(d, 0, map, doubtful, counter, w)) << c.table;
  }
}

TEST(XrefSections, SubsectionNumberedFromOneIsReadFromZero) {
  PdfBuilder b;
  b.object(1, "<< /Type /Catalog >>");
  const std::size_t x = b.size();
  std::string file =
      b.text() + fmt::format("xref\n1 2\n0000000000 65535 f\r\n{:010} 00000 n\r\ntrailer << /Size 2 >>\n",
                             b.offset_of(1));
  Document d = doc_of(file);
  XrefMap map;
  std::vector<std::uint32_t> doubtful;
  std::uint64_t counter = 0;
  Warnings w;
  ASSERT_TRUE(read_xref_section(d, x, map, doubtful, counter, w));
  EXPECT_EQ(map.at(1).offset, b.offset_of(1));
  EXPECT_TRUE(map.at(0).is_free());
  EXPECT_EQ(
      w, Warnings{fmt::format(
             "xref subsection at {} is numbered from 1 but begins with object 0's entry; read from 0", x)});
  auto compact = scan_compact_xref_section(d, x);
  ASSERT_TRUE(std::holds_alternative<CompactXrefSection>(compact));
  EXPECT_TRUE(std::get<CompactXrefSection>(compact).renumbered);
  EXPECT_EQ(std::get<CompactXrefSection>(compact).runs[0].first, 0u);
}

// Every "1 2" subsection whose first row is object 0's free entry looks for object 1's header
// at its second row's offset; many of them naming one large array must not each parse it.
TEST(XrefSections, RenumberingChecksOfOneLargeObjectStayLinear) {
  std::string text = "%PDF-1.4\n[";
  while (text.size() < (1u << 16)) text += "1 ";
  text += "]\n";
  const std::size_t xref = text.size();
  text += "xref\n";
  while (text.size() < (1u << 17)) text += "1 2\n0000000000 65535 f\n0000000009 00000 n\n";
  text += "trailer\n<< /Size 3 >>\n";
  Document d = doc_of(text);
  XrefMap map;
  std::vector<std::uint32_t> doubtful;
  std::uint64_t counter = 0;
  Warnings w;
  const auto start = std::chrono::steady_clock::now();
  auto read = read_xref_section(d, xref, map, doubtful, counter, w);
  auto compact = scan_compact_xref_section(d, xref);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(map.at(2).offset, 9u);                              // read from 1, not renumbered
  EXPECT_TRUE(std::holds_alternative<XrefIrregular>(compact));  // the runs overlap
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(XrefSections, MergeKeepsFirstEntryAndListsDisagreements) {
  Document d = doc_of("xref 5 1\n0000000018 00000 n\r\ntrailer << >>");
  XrefMap map{{5, XrefEntry::in_use(17, 0)}};
  std::vector<std::uint32_t> doubtful;
  std::uint64_t counter = 0;
  Warnings w;
  ASSERT_TRUE(read_xref_section(d, 0, map, doubtful, counter, w));
  EXPECT_EQ(map.at(5).offset, 17u);
  EXPECT_EQ(doubtful, (std::vector<std::uint32_t>{5}));
}

TEST(XrefChain, HybridDisagreementIsListedForVerification) {
  PdfBuilder b = minimal_document();
  b.object(12, "(twelve)");
  std::string rows = be(1, 1) + be(b.offset_of(12) + 1, 2) + be(0, 1);
  const std::size_t stm = b.size();
  b.object(
      13, fmt::format("<< /Type /XRef /W [1 2 1] /Index [12 1] /Size 14 /Length {} >>\nstream\n{}\nendstream",
                      rows.size(), rows));
  const std::size_t x = b.size();
  std::string file =
      b.text() +
      fmt::format(
          "xref\n0 4\n0000000000 65535 f\r\n{:010} 00000 n\r\n{:010} 00000 n\r\n{:010} 00000 n\r\n12 1\n{:010} 00000 n\r\n"
          "trailer\n<< /Size 14 /Root 1 0 R /XRefStm {} >>\nstartxref\n{}\n%%EOF\n",
          b.offset_of(1), b.offset_of(2), b.offset_of(3), b.offset_of(12), stm, x);
  Document d = doc_of(file);
  Warnings w;
  auto chain = read_xref_chain(d, w);
  ASSERT_TRUE(chain) << chain.error().text();
  ASSERT_TRUE(std::holds_alternative<MergedIndex>(chain->index));
  EXPECT_EQ(lookup_xref_entry(chain->index, 12, d.data())->offset, b.offset_of(12));
  EXPECT_EQ(chain->objects_to_verify, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{x, 12}}));
}

TEST(ObjectHeaders, ScanRules) {
  std::string text = "1 0 obj 2 endobj12 0 obj 3 endobj >>13 0 obj 99999999999 0 obj 14 99999 obj";
  auto headers = scan_object_headers(as_bytes(text));
  std::vector<std::uint32_t> numbers;
  for (const auto& h : headers) numbers.push_back(h.number);
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 13, 14}));
  EXPECT_EQ(headers.back().generation, 0);
}

// A line of digits separated by spaces inside one long comment makes every digit a
// candidate whose skip runs to the end of the line; the scan must stay linear.
TEST(ObjectHeaders, LongCommentLinesScanInLinearTime) {
  std::string text = "7 %a\n 0 %b\r obj\n";
  while (text.size() < (1u << 19)) text += "1 % ";
  text += "\n8 0 %c\nobj\n";
  const auto start = std::chrono::steady_clock::now();
  auto headers = scan_object_headers(as_bytes(text));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].number, 7u);
  EXPECT_EQ(headers[1].number, 8u);
  EXPECT_EQ(headers[1].end, text.size() - 1);
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(GenerationCheck, NotesDisagreementsAndStopsAfter256) {
  std::string text;
  std::vector<std::uint64_t> offsets;
  for (std::uint32_t n = 1; n <= 258; ++n) {
    offsets.push_back(text.size());
    text += fmt::format("{} 1 obj null endobj\n", n);
  }
  ByteView file = as_bytes(text);
  std::unordered_set<std::uint32_t> reported;
  std::vector<std::string> notes;
  EXPECT_TRUE(check_header_generation(file, 0, 7, XrefEntry::in_use(offsets[6], 0), reported, notes));
  EXPECT_EQ(notes.back(), "object 7: xref generation 0 disagrees with object header generation 1");
  bool going = true;
  for (std::uint32_t n = 1; n <= 258 && going; ++n)
    going = check_header_generation(file, 0, n, XrefEntry::in_use(offsets[n - 1], 0), reported, notes);
  EXPECT_FALSE(going);
  EXPECT_EQ(notes.size(), 257u);
  EXPECT_EQ(notes.back(), "additional xref/header generation disagreements omitted after 256 objects");
  EXPECT_TRUE(check_header_generation(file, 0, 300, XrefEntry::in_use(3, 0), reported, notes));
}

}  // namespace
}  // namespace tarvel
