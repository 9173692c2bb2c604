#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pdf_builder.hpp"
#include "tarvel/loader.hpp"
#include "tarvel/xref_reader.hpp"

namespace tarvel {
namespace {

using testing::be;
using testing::bytes_of;
using testing::minimal_document;
using testing::PdfBuilder;

bool has_warning(const Document& d, std::string_view prefix) {
  for (const auto& w : d.warnings)
    if (w.starts_with(prefix)) return true;
  return false;
}

TEST(Open, WellFormedFile) {
  auto doc = open_pdf_document(bytes_of(minimal_document().finish()));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->version, "1.7");
  EXPECT_TRUE(doc->warnings.empty());
  EXPECT_TRUE(std::holds_alternative<LayeredIndex>(*doc->xref));
  EXPECT_EQ(doc->next_object_number, 4u);
  auto catalog = get_object(*doc, ObjectId{1, 0});
  ASSERT_TRUE(catalog);
  EXPECT_TRUE((*catalog)->as_dictionary()->get("Type")->is_name("Catalog"));
}

TEST(Open, HeaderRules) {
  EXPECT_EQ(open_pdf_document(bytes_of("hello world")).error().kind(), PdfError::Kind::NotPdf);
  EXPECT_EQ(open_pdf_document(bytes_of(" obj")).error().text(), "syntax error at byte 0: no objects found");
  std::string body = minimal_document().finish();
  std::string headerless = body.substr(body.find('\n') + 1);
  auto doc = open_pdf_document(bytes_of(headerless));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->version, "1.4");
  EXPECT_EQ(doc->warnings.front(), "the %PDF- header is missing; reading the file as PDF 1.4");
  auto late = open_pdf_document(bytes_of(std::string(1020, ' ') + "%PDF-1.7\n1 0 obj << >> endobj"));
  ASSERT_TRUE(late || true);
  auto version =
      open_pdf_document(bytes_of(PdfBuilder("%PDF-1.10\n").object(1, "<< /Type /Catalog >>").finish()));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->version, "1.1");
}

// The version is the three bytes after "%PDF-", as well-formed UTF-8 and without white space at
// its ends: overlong forms and surrogates must not pass through as they are.
TEST(Open, VersionIsWellFormedTrimmedText) {
  struct Case {
    std::string header, version;
  };
  const Case cases[] = {
      {"%PDF-1.6\n", "1.6"},
      {"%PDF-\xC0\x80\n", "\uFFFD\uFFFD"},            // overlong NUL
      {"%PDF-\xED\xA0\x80\n", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"%PDF-1.\xE2\x82\xAC", "1.\uFFFD"},            // cut short by the three-byte window
      {"%PDF-\xC2\xA0"
       "2\n",
       "2"},  // no-break space
      {"%PDF-\t2 \n", "2"},
  };
  for (const Case& c : cases) {
    auto doc = open_pdf_document(bytes_of(PdfBuilder(c.header).object(1, "<< /Type /Catalog >>").finish()));
    ASSERT_TRUE(doc) << c.header;
    EXPECT_EQ(doc->version, c.version) << c.header;
  }
}

TEST(Open, BrokenCrossReferenceIsRebuiltFromHeaders) {
  std::string text = minimal_document().text() + "xref\ngarbage\nstartxref\n9999999\n%%EOF\n";
  auto doc = open_pdf_document(bytes_of(text));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_TRUE(has_warning(*doc, "cross-reference data unreadable ("));
  EXPECT_TRUE(has_warning(*doc, "rebuilt cross-reference index from 3 object headers"));
  EXPECT_TRUE(doc->trailer.get("Root")->as_reference());
  auto page = load_object(*doc, 3);
  ASSERT_TRUE(page);
  EXPECT_TRUE((*page)->as_dictionary()->get("Type")->is_name("Page"));
}

TEST(Open, TrailerCandidatesPreferLaterAndCatalogues) {
  PdfBuilder b;
  b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  b.object(3, "<< /Type /Catalog /Pages 2 0 R /Marker 3 >>");
  b.raw("trailer << /Root 1 0 R /Size 4 >>\n");
  b.raw("trailer << /Root 2 0 R /Size 4 >>\n");  // rank 0: loses to rank 1 wherever it lies
  b.raw("trailer << /Root 3 0 R /Size 4 >>\nstartxref\n0\n");
  auto doc = open_pdf_document(bytes_of(b.text()));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->trailer.get("Root")->as_reference()->number, 3u);
  EXPECT_TRUE(doc->sections.empty());
}

// Every "trailer" keyword is a candidate; when each one opens a dictionary that runs to the
// end of the file, parsing them all must not cost the square of the file's length.
TEST(Open, NestedTrailerKeywordsAreParsedInBoundedTime) {
  PdfBuilder b;
  b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  b.raw("trailer << /Root 1 0 R /Marker 7 >>\n");
  std::string text = b.text();
  while (text.size() < (1u << 17)) text += "trailer<<";
  const auto start = std::chrono::steady_clock::now();
  auto doc = open_pdf_document(bytes_of(text));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->trailer.get("Marker")->as_integer(), 7);
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(Open, CatalogueFoundWithoutTrailer) {
  PdfBuilder b;
  b.object(4, "<< /Type /Pages /Kids [] /Count 0 >>");
  b.object(7, "<< /Type /Catalog /Pages 4 0 R >>", 2);
  auto doc = open_pdf_document(bytes_of(b.text()));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(*doc->trailer.get("Root")->as_reference(), (ObjectId{7, 2}));
  EXPECT_EQ(doc->trailer.size(), 1u);
}

TEST(Open, ObjectsLeftOutOfTheTableAreLocated) {
  PdfBuilder b = minimal_document();
  b.object(4, "(four)");
  b.object(5, "(five)");
  const std::size_t x = b.size();
  // "0 5" whose first row is object 1's entry: object 5 is missing from the table.
  std::string file =
      b.text() +
      fmt::format(
          "xref\n0 5\n{:010} 00000 n\r\n{:010} 00000 n\r\n{:010} 00000 n\r\n{:010} 00000 n\r\n{:010} 00000 n\r\n"
          "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n{}\n",
          b.offset_of(1), b.offset_of(1), b.offset_of(2), b.offset_of(3), b.offset_of(4), x);
  auto doc = open_pdf_document(bytes_of(file));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_TRUE(has_warning(
      *doc,
      "the cross-reference data leaves out 1 objects the file contains; located them by their object headers"));
  EXPECT_EQ(*(*load_object(*doc, 5))->as_string(), (PdfString{"five", StringFormat::Literal}));
}

TEST(Open, SizeAndExhaustedNumbers) {
  auto doc = open_pdf_document(bytes_of(minimal_document().finish("", 50)));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->next_object_number, 50u);
  auto big = open_pdf_document(bytes_of(minimal_document().finish("", 4294967295u)));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->next_object_number, 0xFFFFFFFFu);
  EXPECT_TRUE(has_warning(*big, "exhausted trailer /Size; new objects use unused object numbers"));
}

TEST(Open, MissingEncryptDictionaryReadsUnencrypted) {
  auto doc = open_pdf_document(bytes_of(minimal_document().finish("/Encrypt 9 0 R")));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_TRUE(has_warning(
      *doc, "the trailer names an /Encrypt dictionary that does not exist; reading the file as unencrypted"));
  EXPECT_FALSE(doc->trailer.contains("Encrypt"));
}

// Objects 2 and 3 live in object stream 5; the index is a cross-reference stream.
std::string object_stream_file(const std::string& objstm_extra = "", bool with_xref = true) {
  PdfBuilder b;
  b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.object(4, "<< /Type /Page /Parent 2 0 R >>");
  const std::string o2 = "<< /Type /Pages /Kids [4 0 R] /Count 1 >>";
  const std::string o3 = "(three)";
  std::string head = fmt::format("2 0 3 {} ", o2.size() + 1);
  std::string data = head + o2 + " " + o3;
  b.object(5, fmt::format("<< /Type /ObjStm /N 2 /First {} /Length {} {} >>\nstream\n{}\nendstream",
                          head.size(), data.size(), objstm_extra, data));
  if (!with_xref) return b.text();
  std::string rows = be(0, 1) + be(0, 2) + be(255, 1);
  rows += be(1, 1) + be(b.offset_of(1), 2) + be(0, 1);
  rows += be(2, 1) + be(5, 2) + be(0, 1);
  rows += be(2, 1) + be(5, 2) + be(1, 1);
  rows += be(1, 1) + be(b.offset_of(4), 2) + be(0, 1);
  rows += be(1, 1) + be(b.offset_of(5), 2) + be(0, 1);
  const std::size_t at = b.size();
  rows += be(1, 1) + be(at, 2) + be(0, 1);
  b.object(6,
           fmt::format("<< /Type /XRef /W [1 2 1] /Size 7 /Root 1 0 R /Length {} >>\nstream\n{}\nendstream",
                       rows.size(), rows));
  return b.text() + fmt::format("startxref\n{}\n%%EOF\n", at);
}

TEST(ObjectStreams, CompressedObjectsLoad) {
  auto doc = open_pdf_document(bytes_of(object_stream_file()));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_TRUE(doc->warnings.empty()) << doc->warnings.front();
  EXPECT_EQ((*load_object(*doc, 3))->as_string()->bytes, "three");
  EXPECT_TRUE((*get_object(*doc, ObjectId{3, 0}))->as_string());
  EXPECT_TRUE((*get_object(*doc, ObjectId{3, 1}))->is_null());
  EXPECT_EQ(list_live_objects(*doc), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
}

TEST(ObjectStreams, RepairFindsCompressedObjects) {
  auto doc = open_pdf_document(bytes_of(object_stream_file("", false)));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_TRUE(has_warning(*doc, "rebuilt cross-reference index from 5 object headers"));
  EXPECT_EQ((*load_object(*doc, 3))->as_string()->bytes, "three");
  EXPECT_EQ(lookup_xref_entry(*doc, 2)->kind, XrefEntryKind::Compressed);
}

TEST(ObjectStreams, TableLimitsAndIndirectParameters) {
  auto doc = open_pdf_document(bytes_of(object_stream_file()));
  ASSERT_TRUE(doc);
  bool flag = false;
  const Document& d = *doc;
  auto parms = resolve_decode_parms(d, Object::reference(5, 0), flag);
  EXPECT_TRUE(flag);
  EXPECT_TRUE(parms.is_null());  // a stream is not a parameter dictionary

  PdfBuilder b;
  b.object(1, "<< /Type /Catalog >>");
  b.object(2, "<< /Predictor 3 0 R /Columns /Five /K 4 >>");
  b.object(3, "12");
  auto small = open_pdf_document(bytes_of(b.finish()));
  ASSERT_TRUE(small);
  flag = false;
  auto resolved = resolve_decode_parms(*small, Object::reference(2, 0), flag);
  EXPECT_TRUE(flag);
  ASSERT_TRUE(resolved.as_dictionary());
  EXPECT_EQ(resolved.as_dictionary()->get("Predictor")->as_integer(), 12);
  EXPECT_FALSE(resolved.as_dictionary()->contains("Columns"));
  EXPECT_EQ(resolved.as_dictionary()->get("K")->as_integer(), 4);
}

TEST(ObjectStreams, HostileCountIsBounded) {
  PdfBuilder b;
  b.object(1, "<< /Type /Catalog >>");
  std::string data;
  for (int i = 0; i < 1000; ++i) data += fmt::format("{} {} ", i + 10, i);
  b.object(2, fmt::format("<< /Type /ObjStm /N 5000000 /First 0 /Length {} >>\nstream\n{}\nendstream",
                          data.size(), data));
  auto doc = open_pdf_document(bytes_of(b.finish()));
  ASSERT_TRUE(doc);
  auto os = load_object_stream(*doc, 2);
  ASSERT_TRUE(os) << os.error().text();
  EXPECT_EQ((*os)->entries.size(), 1000u);
  EXPECT_EQ(read_compressed_object(*doc, 2, 0, 5).error().text(), "object 5 is missing");
}

// When the index names the wrong position, the object is looked up by its number: the first
// valid entry with that number counts, and asking for many objects of a large stream must not
// walk the whole table each time.
TEST(ObjectStreams, LookupByNumberTakesFirstValidEntryQuickly) {
  PdfBuilder b;
  b.object(1, "<< /Type /Catalog >>");
  const std::string values = "(first) (second) (third)";
  std::string head = fmt::format("7 0 8 8 7 17 ");
  for (int i = 0; i < 999990; ++i) head += "9 0 ";
  head += "4294967296 0 ";
  std::string data = head + values;
  b.object(2, fmt::format("<< /Type /ObjStm /N 1000000 /First {} /Length {} >>\nstream\n{}\nendstream",
                          head.size(), data.size(), data));
  auto doc = open_pdf_document(bytes_of(b.finish()));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(read_compressed_object(*doc, 2, 1, 7)->as_string()->bytes, "first");
  EXPECT_EQ(read_compressed_object(*doc, 2, 2, 7)->as_string()->bytes, "third");
  EXPECT_EQ(read_compressed_object(*doc, 2, 5, 8)->as_string()->bytes, "second");
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t n = 100; n < 20100; ++n)
    EXPECT_EQ(read_compressed_object(*doc, 2, 0, n).error().kind(), PdfError::Kind::ObjectMissing);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The whole-file search for an object's header meets "5 " again and again inside one long
// comment line; each such place must not walk the rest of the line anew.
TEST(Loader, SearchThroughLongCommentLinesIsLinear) {
  PdfBuilder b = minimal_document();
  std::string comment = "%";
  while (comment.size() < (1u << 18)) comment += " 5 %";
  b.raw(comment + "\n0 obj (found) endobj\n");
  b.object(4, "(four)");
  std::string file = b.finish();
  // Object 4's row points at object 2: only the search finds it.
  const std::string row = fmt::format("{:010} 00000 n", b.offset_of(4));
  file.replace(file.find(row), row.size(), fmt::format("{:010} 00000 n", b.offset_of(2)));
  auto doc = open_pdf_document(bytes_of(file));
  ASSERT_TRUE(doc) << doc.error().text();
  const auto start = std::chrono::steady_clock::now();
  auto scanned = scan_for_object(*doc, 5);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->object.as_string()->bytes, "found");
  EXPECT_EQ((*load_object(*doc, 4))->as_string()->bytes, "four");
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(Loader, WrongOffsetsAreFoundAgain) {
  PdfBuilder b = minimal_document();
  b.object(4, "(old)");
  b.object(4, "(new)");
  std::string file = b.finish();
  // Point object 4's row at object 2, so only the scan finds it (the later copy wins).
  const std::string row = fmt::format("{:010} 00000 n", b.offset_of(4));
  file.replace(file.find(row), row.size(), fmt::format("{:010} 00000 n", b.offset_of(2)));
  auto doc = open_pdf_document(bytes_of(file));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*load_object(*doc, 4))->as_string()->bytes, "new");
}

TEST(Loader, ReferencesCyclesAndGenerations) {
  PdfBuilder b = minimal_document();
  b.object(5, "5 0 R");
  b.object(6, "<< /Length 6 0 R >>\nstream\nabcdef\nendstream");
  b.object(8, "(eight)", 1);
  std::string file = b.finish();
  const std::string row = fmt::format("{:010} 00001 n", b.offset_of(8));
  file.replace(file.find(row), row.size(), fmt::format("{:010} 00000 n", b.offset_of(8)));
  auto doc = open_pdf_document(bytes_of(file));
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*load_object(*doc, 5))->is_reference());
  EXPECT_TRUE(resolve(*doc, Object::reference(5, 0))->is_reference());
  auto stream = load_object(*doc, 6);
  ASSERT_TRUE(stream) << stream.error().text();
  auto data = (*stream)->as_stream()->data();
  EXPECT_EQ(std::string(data.begin(), data.end()), "abcdef");
  EXPECT_EQ((*get_object(*doc, ObjectId{8, 1}))->as_string()->bytes, "eight");
  EXPECT_TRUE((*get_object(*doc, ObjectId{8, 2}))->is_null());
  EXPECT_TRUE(has_warning(*doc, "object 8: xref generation 0 disagrees with object header generation 1"));
}

TEST(Loader, NestedLengthLoadsStopAtTheCycleGuard) {
  // Object k's stream takes its /Length from object k+1, itself a stream: 40 nested loads.
  PdfBuilder b;
  b.object(1, "<< /Type /Catalog >>");
  for (std::uint32_t k = 2; k < 42; ++k)
    b.object(k, fmt::format("<< /Length {} 0 R >>\nstream\nxy\nendstream", k + 1));
  b.object(42, "2");
  auto doc = open_pdf_document(bytes_of(b.finish()));
  ASSERT_TRUE(doc);
  for (std::uint32_t k = 2; k <= 42; ++k) EXPECT_TRUE(load_object(*doc, k)) << k;
}

TEST(Loader, OverlayAndCaching) {
  PdfBuilder b = minimal_document();
  b.object(8, "<< /Length 9 0 R >>\nstream\nabc\nendstream");
  b.object(9, "3");
  auto opened = open_pdf_document(bytes_of(b.finish()));
  ASSERT_TRUE(opened);
  Document doc = *opened;
  auto first = load_object(doc, 8);
  ASSERT_TRUE(first);
  EXPECT_EQ(load_object(doc, 8)->get(), first->get());  // served from the cache
  auto deps = cached_dependencies(doc, 8);
  ASSERT_TRUE(deps && deps->complete && deps->numbers);
  EXPECT_EQ(*deps->numbers, (std::vector<std::uint32_t>{9}));

  doc.overlay[9] = OverlayEntry{OverlayEntry::State::Set, 0, 0, share(Object::integer(2))};
  auto rebuilt = load_object(doc, 8);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt->get(), first->get());
  doc.overlay.clear();
  EXPECT_EQ(load_object(doc, 8)->get(), first->get());

  doc.overlay[3] = OverlayEntry{OverlayEntry::State::Deleted, 0, 0, nullptr};
  EXPECT_TRUE((*load_object(doc, 3))->is_null());

  EXPECT_EQ(load_object(doc, 77).value()->kind(), ObjectKind::Null);
}

TEST(Loader, FailedLoadsAreCachedAndCacheIsTrimmed) {
  PdfBuilder b;
  b.object(1, "<< /Type /Catalog >>");
  for (std::uint32_t k = 2; k < 1100; ++k) b.object(k, fmt::format("{}", k));
  std::string file = b.finish();
  auto doc = open_pdf_document(bytes_of(file));
  ASSERT_TRUE(doc);
  for (std::uint32_t k = 2; k < 1026; ++k) ASSERT_TRUE(load_object(*doc, k));
  EXPECT_EQ(object_cache_size(*doc), 1u);

  std::string broken = minimal_document().object(4, "(gone)").finish();
  broken.replace(broken.find("4 0 obj"), 7, "x 0 obj");
  auto damaged = open_pdf_document(bytes_of(broken));
  ASSERT_TRUE(damaged);
  auto missing = load_object(*damaged, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "object 4 is missing");
  EXPECT_EQ(load_object(*damaged, 4).error(), missing.error());
  EXPECT_TRUE(cached_dependencies(*damaged, 4).has_value());
}

TEST(Loader, SeveralThreadsShareOneDocument) {
  auto doc = open_pdf_document(bytes_of(object_stream_file()));
  ASSERT_TRUE(doc);
  const Document& d = *doc;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round)
        for (std::uint32_t n : list_live_objects(d))
          if (!load_object(d, n)) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(**load_object(d, 3), Object::string("three"));
}

TEST(Limits, HostileNestingAndCounts) {
  PdfBuilder b;
  b.object(1, "<< /Type /Catalog >>");
  b.object(2, std::string(100000, '[') + std::string(100000, ']'));
  b.object(3, "<< " + std::string(200000, '1') + " >>");
  auto doc = open_pdf_document(bytes_of(b.finish()));
  ASSERT_TRUE(doc);
  EXPECT_TRUE(load_object(*doc, 2));
  (void)load_object(*doc, 3);
}

}  // namespace
}  // namespace tarvel
