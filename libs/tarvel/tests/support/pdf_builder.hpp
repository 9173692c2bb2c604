#pragma once
// Small PDF files written by the tests. One writer lays every file out: a header, numbered
// objects, a classic cross-reference table of 20-byte rows and a trailer; three ways of describing
// a document feed it:
// - `tarvel::testing::PdfBuilder` writes objects at once, in the order given, with raw text in
//   between where a test needs damage, and knows where each object starts;
// - `tarvel::test::PdfBuilder` is a document template (catalogue 1, page tree 2, pages from 3)
//   whose entries and further objects are filled in before the file is written;
// - `tarvel_test::PdfBuilder` numbers object bodies as they are added; `tarvel_test::make_pdf`
//   writes pages with text content over two standard fonts.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvel/document.hpp"
#include "tarvel/inspect/report.hpp"
#include "tarvel/object.hpp"

namespace tarvel::testing {

inline SharedBytes bytes_of(const std::string& s) {
  return std::make_shared<const Bytes>(s.begin(), s.end());
}

// The header with a comment of four bytes above 127, which marks the file as binary.
inline std::string binary_header(const std::string& version = "1.7") {
  return fmt::format("%PDF-{}\n%\xE2\xE3\xCF\xD3\n", version);
}

class PdfBuilder {
 public:
  explicit PdfBuilder(std::string header = "%PDF-1.7\n") : text_(std::move(header)) {}

  // Appends "n g obj BODY endobj" and remembers its offset.
  PdfBuilder& object(std::uint32_t n, const std::string& body, std::uint16_t g = 0) {
    offsets_[n] = {text_.size(), g};
    text_ += fmt::format("{} {} obj\n{}\nendobj\n", n, g, body);
    return *this;
  }
  PdfBuilder& raw(const std::string& s) {
    text_ += s;
    return *this;
  }
  [[nodiscard]] std::size_t offset_of(std::uint32_t n) const { return offsets_.at(n).first; }
  [[nodiscard]] std::size_t size() const { return text_.size(); }

  // A classic table "0 N" over objects 0..max, the trailer (/Size, /Root 1 0 R and the extra
  // entries) and startxref.
  std::string finish(const std::string& trailer_extra = "",
                     std::optional<std::uint32_t> size = std::nullopt) {
    return finish_with_trailer(
        fmt::format("/Size {} /Root 1 0 R {}", size.value_or(max_number() + 1), trailer_extra));
  }

  // The same table followed by a trailer holding exactly `entries`.
  std::string finish_with_trailer(const std::string& entries) {
    const std::uint32_t max = max_number();
    const std::size_t xref = text_.size();
    text_ += fmt::format("xref\n0 {}\n0000000000 65535 f\r\n", max + 1);
    for (std::uint32_t n = 1; n <= max; ++n) {
      auto it = offsets_.find(n);
      if (it == offsets_.end()) text_ += "0000000000 00000 f\r\n";
      else text_ += fmt::format("{:010} {:05} n\r\n", it->second.first, it->second.second);
    }
    text_ += fmt::format("trailer\n<< {} >>\nstartxref\n{}\n%%EOF\n", entries, xref);
    return text_;
  }

  // The file as written so far.
  [[nodiscard]] std::string text() const { return text_; }

  // The highest object number written, 0 for none.
  [[nodiscard]] std::uint32_t max_number() const { return offsets_.empty() ? 0 : offsets_.rbegin()->first; }

 private:
  std::string text_;
  std::map<std::uint32_t, std::pair<std::size_t, std::uint16_t>> offsets_;
};

// A minimal document: catalogue 1, pages 2, one page 3.
inline PdfBuilder minimal_document() {
  PdfBuilder b;
  b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  return b;
}

// Big-endian field of the given width.
inline std::string be(std::uint64_t v, int width) {
  std::string out(static_cast<std::size_t>(width), '\0');
  for (int i = width - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

}  // namespace tarvel::testing

namespace tarvel::test {

// A document template: the catalogue is object 1, the page tree object 2, pages from object 3.
// An object given with add() replaces the template's object of the same number.
struct PdfBuilder {
  std::map<int, std::string> objects;
  std::string catalog_extra;
  std::vector<std::string> page_extra;
  std::string trailer_extra;
  std::string version = "1.7";

  explicit PdfBuilder(int pages = 1) : page_extra(static_cast<std::size_t>(pages)) {}

  void add(int number, std::string body) { objects[number] = std::move(body); }

  static std::string stream(const std::string& dict_extra, const std::string& data) {
    return fmt::format("<< /Length {} {} >>\nstream\n{}\nendstream", data.size(), dict_extra, data);
  }

  // Reference to page i (0-based).
  static std::string page(int i) { return fmt::format("{} 0 R", 3 + i); }

  [[nodiscard]] std::string text() const {
    std::map<int, std::string> all = objects;
    if (!all.contains(1)) all[1] = fmt::format("<< /Type /Catalog /Pages 2 0 R {} >>", catalog_extra);
    if (!all.contains(2)) {
      std::string kids;
      for (std::size_t i = 0; i < page_extra.size(); ++i) kids += page(static_cast<int>(i)) + " ";
      all[2] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, page_extra.size());
    }
    for (std::size_t i = 0; i < page_extra.size(); ++i) {
      const int n = 3 + static_cast<int>(i);
      if (!all.contains(n))
        all[n] = fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] {} >>", page_extra[i]);
    }
    testing::PdfBuilder out(testing::binary_header(version));
    for (const auto& [n, body] : all) out.object(static_cast<std::uint32_t>(n), body);
    return out.finish(trailer_extra);
  }

  [[nodiscard]] SharedBytes bytes() const { return testing::bytes_of(text()); }
};

// The report of a file that must inspect without an error.
inline InspectionReport inspect_ok(const PdfBuilder& b) {
  auto r = inspect_document(b.bytes());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : InspectionReport{};
}

}  // namespace tarvel::test

namespace tarvel_test {

// Numbers objects 1, 2, ... in the order they are added.
class PdfBuilder {
 public:
  // Returns the object number the text will get.
  int add(std::string body) {
    objects_.push_back(std::move(body));
    return static_cast<int>(objects_.size());
  }
  // A stream whose /Length counts the end-of-line before "endstream" as data.
  int add_stream(const std::string& dict_entries, const std::string& data) {
    return add(
        fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dict_entries, data.size() + 1, data));
  }
  // Reserves a number to be filled later with set().
  int reserve() { return add(""); }
  void set(int number, std::string body) { objects_[static_cast<std::size_t>(number - 1)] = std::move(body); }

  [[nodiscard]] std::string finish(int root) const {
    tarvel::testing::PdfBuilder out(tarvel::testing::binary_header());
    for (std::size_t i = 0; i < objects_.size(); ++i)
      out.object(static_cast<std::uint32_t>(i + 1), objects_[i]);
    return out.finish_with_trailer(fmt::format("/Size {} /Root {} 0 R", objects_.size() + 1, root));
  }

 private:
  std::vector<std::string> objects_;
};

struct PageSpec {
  std::string content;
  std::string extra = "";  // further page dictionary entries
  std::string media = "0 0 612 792";
  std::string resources_extra = "";  // further resource entries (XObject, Properties)
};

// A document whose pages use Helvetica as /F1 and Times-Roman as /F2 (WinAnsiEncoding).
// Further objects may be added through the callback before the pages are written.
inline std::string make_pdf(const std::vector<PageSpec>& pages,
                            const std::function<void(PdfBuilder&, std::vector<PageSpec>&)>& more = {}) {
  PdfBuilder b;
  std::vector<PageSpec> specs = pages;
  const int catalog = b.reserve();
  const int tree = b.reserve();
  const int f1 = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  const int f2 = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding >>");
  if (more) more(b, specs);
  std::string kids;
  for (const PageSpec& p : specs) {
    const int content = b.add_stream("", p.content);
    const int page = b.add(fmt::format(
        "<< /Type /Page /Parent {} 0 R /MediaBox [{}] /Contents {} 0 R /Resources << /Font << /F1 {} 0 R /F2 {} 0 R "
        ">> {} >> {} >>",
        tree, p.media, content, f1, f2, p.resources_extra, p.extra));
    kids += fmt::format("{} 0 R ", page);
  }
  b.set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", tree));
  b.set(tree, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, specs.size()));
  return b.finish(catalog);
}

inline tarvel::SharedBytes as_bytes(const std::string& s) { return tarvel::testing::bytes_of(s); }

}  // namespace tarvel_test
