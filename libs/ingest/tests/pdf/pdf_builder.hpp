#pragma once
// Small PDFs written by the tests: objects by number, streams (optionally deflated), and the
// cross-reference table computed at the end.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::ingest::testing {

class PdfBuilder {
 public:
  // A number for an object written later with put().
  int reserve() { return next_++; }
  void put(int num, std::string body) { objects_[num] = std::move(body); }
  int add(std::string body) {
    const int num = reserve();
    put(num, std::move(body));
    return num;
  }
  // A stream object; `dict` holds the entries besides /Length.
  int add_stream(std::string_view dict, std::string_view data);
  void put_stream(int num, std::string_view dict, std::string_view data);
  // The file, with `catalog` as its root.
  std::string finish(int catalog) const;

 private:
  int next_ = 1;
  std::map<int, std::string> objects_;
};

// zlib-compressed data, for /FlateDecode streams.
std::string deflate(std::string_view data);
// A /FlateDecode stream of `count` copies of `byte`, built directly (about 13 bits per 258
// bytes), so that gigabytes cost the test megabytes and no time.
std::string deflate_repeated(char byte, std::uint64_t count);

struct PageSpec {
  std::string content;              // the content stream
  std::string resources = "<< >>";  // the page's /Resources
  std::string extra;                // further page entries (/Rotate 90, /Annots [...])
  double width = 612, height = 792;
  bool deflated = false;
  int contents = 0;  // a stream object of the builder's to use instead of `content`
};

// A document of the given pages; `catalog_extra` adds entries to the catalog.
std::string pages_pdf(const std::vector<PageSpec>& pages, std::string_view catalog_extra = "");
// The same, adding objects first: `prepare` may add objects to the builder and returns the
// pages, which may name them.
template <class Prepare>
std::string pages_pdf_with(Prepare prepare, std::string_view catalog_extra = "");

// One page of text in Helvetica at (x, y), size 12.
PageSpec text_page(std::string_view text, double x = 72, double y = 700);
// One page filled with one colour (r, g, b from 0 to 1).
PageSpec colour_page(double r, double g, double b, double width = 612, double height = 792);

std::string pages_pdf_in(PdfBuilder& b, const std::vector<PageSpec>& pages, std::string_view catalog_extra);

template <class Prepare>
std::string pages_pdf_with(Prepare prepare, std::string_view catalog_extra) {
  PdfBuilder b;
  std::vector<PageSpec> pages = prepare(b);
  return pages_pdf_in(b, pages, catalog_extra);
}

}  // namespace quilo::ingest::testing
