#pragma once
// Small PDF files written by the tests: numbered object bodies, a classic cross-reference
// table and a trailer. Catalog is object 1, the page tree object 2, pages from object 3.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tarvel/inspect/report.hpp"
#include "tarvel/object.hpp"

namespace tarvel::test {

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

  std::string text() const {
    std::map<int, std::string> all = objects;
    if (!all.contains(1)) all[1] = fmt::format("<< /Type /Catalog /Pages 2 0 R {} >>", catalog_extra);
    if (!all.contains(2)) {
      std::string kids;
      for (std::size_t i = 0; i < page_extra.size(); ++i) kids += page(static_cast<int>(i)) + " ";
      all[2] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, page_extra.size());
    }
    for (std::size_t i = 0; i < page_extra.size(); ++i) {
      int n = 3 + static_cast<int>(i);
      if (!all.contains(n))
        all[n] = fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] {} >>", page_extra[i]);
    }
    std::string out = fmt::format("%PDF-{}\n%\xE2\xE3\xCF\xD3\n", version);
    int max = all.rbegin()->first;
    std::vector<std::size_t> offsets(static_cast<std::size_t>(max) + 1, 0);
    for (const auto& [n, body] : all) {
      offsets[static_cast<std::size_t>(n)] = out.size();
      out += fmt::format("{} 0 obj\n{}\nendobj\n", n, body);
    }
    std::size_t xref = out.size();
    out += fmt::format("xref\n0 {}\n", max + 1);
    out += "0000000000 65535 f \n";
    for (int n = 1; n <= max; ++n) {
      if (all.contains(n)) out += fmt::format("{:010} 00000 n \n", offsets[static_cast<std::size_t>(n)]);
      else out += "0000000000 00001 f \n";
    }
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R {} >>\nstartxref\n{}\n%%EOF\n", max + 1,
                       trailer_extra, xref);
    return out;
  }

  SharedBytes bytes() const {
    std::string t = text();
    return std::make_shared<const Bytes>(t.begin(), t.end());
  }
};

// The report of a file that must inspect without an error.
inline InspectionReport inspect_ok(const PdfBuilder& b) {
  auto r = inspect_document(b.bytes());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : InspectionReport{};
}

}  // namespace tarvel::test
