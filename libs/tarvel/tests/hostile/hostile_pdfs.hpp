#pragma once
// Hand-made hostile PDFs, written at test time from small recipes: each one makes the page
// interpreter, the text layout or the document model do unbounded work or recurse without
// end unless its limits hold. Large data is deflated in pieces, so that writing a file whose
// streams expand to gigabytes takes a moment and little memory.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tarvel::test {

// zlib data of `times` copies of `unit`, compressed piece by piece.
std::string deflate_repeated(std::string_view unit, std::uint64_t times);
std::string deflate(std::string_view data);

// Numbered objects written in order with a classic cross-reference table.
class PdfWriter {
 public:
  void add(int number, std::string body) { objects_[number] = std::move(body); }
  // A stream object; `data` is written as it is, `extra` goes into its dictionary.
  void add_stream(int number, std::string_view extra, std::string_view data);
  void add_deflated(int number, std::string_view extra, std::string_view plain) {
    add_stream(number, std::string("/Filter /FlateDecode ") + std::string(extra), deflate(plain));
  }
  std::string bytes(int root = 1) const;

 private:
  std::map<int, std::string> objects_;
};

// A one-page document: catalog 1, pages 2, page 3 (with `page_extra`), Courier as /F1 in
// object 4, the content in object 5. Objects from 6 on are the caller's.
PdfWriter one_page(std::string_view content, std::string_view resources_extra = "",
                   std::string_view page_extra = "", std::string_view catalog_extra = "");

// Content that shows "Hello" in /F1.
inline constexpr std::string_view kHello = "BT /F1 12 Tf 72 700 Td (Hello) Tj ET\n";

// Optional content whose layer order tree nests `depth` arrays through references, on a page
// that draws a form (the first form makes the interpreter read the layers).
std::string layer_order_chain(int depth);
// Marked optional content whose membership dictionary names another, `depth` deep.
std::string membership_chain(int depth);
// Page resources naming a form whose resources name the next, `depth` deep, never drawn.
std::string resource_chain(int depth);
// A text object showing `glyphs` glyphs in strings of a million, all on one spot.
std::string glyph_flood(std::uint64_t glyphs);
// Forms that each draw the next one twice, `depth` deep, the last one showing text.
std::string doubling_forms(int depth);
// /Contents naming one stream `times` times; it decodes to `bytes` bytes of spaces.
std::string repeated_contents(int times, std::uint64_t bytes);
// `count` q operators before the text.
std::string save_flood(std::uint64_t count);
// `sections` cross-reference streams chained by /Prev, `rows` rows each, after a plain file.
std::string xref_stream_chain(int sections, std::uint64_t rows);
// `count` object streams of ten annotations each, each padded to decode to `padding` bytes
// through two deflate filters; the cross-reference stream lists their objects, and the page
// lists the first annotation of each stream.
std::string padded_object_streams(int count, std::uint64_t padding);
// A widget whose /Parent chain is `depth` fields long (with `cycle`, the last field's parent
// is the first), on a page that also shows text.
std::string widget_parent_chain(int depth, bool cycle = false);
// `count` single glyphs scattered over the page, each in a text object of its own.
std::string scattered_glyphs(int count);
// `count` words the interpreter refuses (each one an error), then text in a second stream.
std::string error_flood(std::uint64_t count);

}  // namespace tarvel::test
