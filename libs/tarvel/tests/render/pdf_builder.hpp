#pragma once
// Writes small PDF files for the tests: objects are given as source text, the builder numbers
// them and writes a correct cross-reference table.

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tarvel_test {

class PdfBuilder {
 public:
  // Returns the object number the text will get.
  int add(std::string body) {
    objects_.push_back(std::move(body));
    return static_cast<int>(objects_.size());
  }
  int add_stream(const std::string& dict_entries, const std::string& data) {
    return add(
        fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dict_entries, data.size() + 1, data));
  }
  // Reserves a number to be filled later with set().
  int reserve() { return add(""); }
  void set(int number, std::string body) { objects_[static_cast<std::size_t>(number - 1)] = std::move(body); }

  std::string finish(int root) const {
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects_.size(); ++i) {
      offsets.push_back(out.size());
      out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects_[i]);
    }
    const std::size_t xref = out.size();
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects_.size() + 1);
    for (std::size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
    out += fmt::format("trailer\n<< /Size {} /Root {} 0 R >>\nstartxref\n{}\n%%EOF\n", objects_.size() + 1,
                       root, xref);
    return out;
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
  int catalog = b.reserve();
  int tree = b.reserve();
  int f1 = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  int f2 = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding >>");
  if (more) more(b, specs);
  std::string kids;
  for (const PageSpec& p : specs) {
    int content = b.add_stream("", p.content);
    int page = b.add(fmt::format(
        "<< /Type /Page /Parent {} 0 R /MediaBox [{}] /Contents {} 0 R /Resources << /Font << /F1 {} 0 R /F2 {} 0 R >> {} >> {} >>",
        tree, p.media, content, f1, f2, p.resources_extra, p.extra));
    kids += fmt::format("{} 0 R ", page);
  }
  b.set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", tree));
  b.set(tree, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, specs.size()));
  return b.finish(catalog);
}

inline std::shared_ptr<const std::vector<std::uint8_t>> as_bytes(const std::string& s) {
  return std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end());
}

}  // namespace tarvel_test
