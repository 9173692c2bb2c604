#pragma once
// Builds small PDF files as bytes for tests, recording where each object starts.

#include <fmt/format.h>

#include <map>
#include <string>

#include "tarvel/document.hpp"

namespace tarvel::testing {

inline SharedBytes bytes_of(const std::string& s) {
  return std::make_shared<const Bytes>(s.begin(), s.end());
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
  std::size_t offset_of(std::uint32_t n) const { return offsets_.at(n).first; }
  std::size_t size() const { return text_.size(); }

  // A classic table "0 N" over objects 0..max with 20-byte rows, the trailer and startxref.
  std::string finish(const std::string& trailer_extra = "",
                     std::optional<std::uint32_t> size = std::nullopt) {
    std::uint32_t max = offsets_.empty() ? 0 : offsets_.rbegin()->first;
    const std::size_t xref = text_.size();
    text_ += fmt::format("xref\n0 {}\n0000000000 65535 f\r\n", max + 1);
    for (std::uint32_t n = 1; n <= max; ++n) {
      auto it = offsets_.find(n);
      if (it == offsets_.end()) text_ += "0000000000 00000 f\r\n";
      else text_ += fmt::format("{:010} {:05} n\r\n", it->second.first, it->second.second);
    }
    text_ += fmt::format("trailer\n<< /Size {} /Root 1 0 R {} >>\nstartxref\n{}\n%%EOF\n",
                         size.value_or(max + 1), trailer_extra, xref);
    return text_;
  }
  std::string text() const { return text_; }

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
