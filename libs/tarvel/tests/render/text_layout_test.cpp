// Page text in reading order, end to end: small PDFs drawn by MuPDF into the text device.

#include <gtest/gtest.h>

#include <functional>

#include "pdf_builder.hpp"
#include "tarvel/render/text_device.hpp"

namespace tarvel::render {
namespace {

using tarvel_test::as_bytes;
using tarvel_test::make_pdf;
using tarvel_test::PageSpec;
using tarvel_test::PdfBuilder;

std::string text_of(const std::string& pdf, std::uint64_t page = 0, DocumentContext context = {}) {
  auto doc = quilo::mupdf::Document::open(as_bytes(pdf));
  EXPECT_TRUE(doc.has_value());
  if (!doc) return {};
  auto text = extract_page_glyphs(**doc, page, context, {});
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message);
  if (!text) return {};
  return text->plain_text();
}

// Lines of text at (x, y) in PDF points, font size 10.
std::string lines_at(const std::vector<std::tuple<double, double, std::string>>& lines, const char* font = "/F1") {
  std::string out = "BT\n";
  for (const auto& [x, y, s] : lines) out += fmt::format("{} 10 Tf 1 0 0 1 {} {} Tm ({}) Tj\n", font, x, y, s);
  return out + "ET\n";
}

TEST(PageText, TwoColumnsAreReadColumnByColumn) {
  // Drawn row by row across both columns; read down the left column first.
  std::vector<std::tuple<double, double, std::string>> l;
  const char* left[] = {"alpha one", "alpha two", "alpha three", "alpha four"};
  const char* right[] = {"beta one", "beta two", "beta three", "beta four"};
  for (int i = 0; i < 4; ++i) {
    l.emplace_back(72, 700 - 12 * i, left[i]);
    l.emplace_back(320, 700 - 12 * i, right[i]);
  }
  EXPECT_EQ(text_of(make_pdf({PageSpec{lines_at(l)}})),
            "alpha one\nalpha two\nalpha three\nalpha four\nbeta one\nbeta two\nbeta three\nbeta four\n");
}

TEST(PageText, HeadingSpanningColumnsComesFirst) {
  std::vector<std::tuple<double, double, std::string>> l;
  l.emplace_back(200, 740, "A heading over both columns");
  for (int i = 0; i < 3; ++i) {
    l.emplace_back(320, 700 - 12 * i, fmt::format("right {}", i));
    l.emplace_back(72, 700 - 12 * i, fmt::format("left {}", i));
  }
  EXPECT_EQ(text_of(make_pdf({PageSpec{lines_at(l)}})),
            "A heading over both columns\nleft 0\nleft 1\nleft 2\nright 0\nright 1\nright 2\n");
}

}  // namespace
}  // namespace tarvel::render
