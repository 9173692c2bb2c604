#include "pdf_builder.hpp"

#include <zlib.h>

#include <cstdio>
#include <stdexcept>

namespace quilo::ingest::testing {

int PdfBuilder::add_stream(std::string_view dict, std::string_view data) {
  const int num = reserve();
  put_stream(num, dict, data);
  return num;
}

void PdfBuilder::put_stream(int num, std::string_view dict, std::string_view data) {
  std::string body = "<< /Length " + std::to_string(data.size()) + " " + std::string(dict) + " >>\nstream\n";
  body.append(data);
  body.append("\nendstream");
  put(num, std::move(body));
}

std::string PdfBuilder::finish(int catalog) const {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  const int count = next_;
  std::vector<std::size_t> offsets(static_cast<std::size_t>(count), 0);
  for (const auto& [num, body] : objects_) {
    offsets[static_cast<std::size_t>(num)] = out.size();
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(count) + "\n0000000000 65535 f \n";
  for (int i = 1; i < count; ++i) {
    char line[32];
    const bool present = objects_.count(i) != 0;
    std::snprintf(line, sizeof line, "%010zu %05d %c \n", present ? offsets[static_cast<std::size_t>(i)] : 0,
                  present ? 0 : 65535, present ? 'n' : 'f');
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(count) + " /Root " + std::to_string(catalog) +
         " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string deflate(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), 9) != Z_OK)
    throw std::runtime_error("deflate failed");
  out.resize(size);
  return out;
}

namespace {

class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}
  // `count` bits of `value`, least significant first.
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) push((value >> i) & 1u);
  }
  // A Huffman code, most significant bit first.
  void code(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) push((value >> i) & 1u);
  }
  void flush() {
    if (used_ > 0) out_.push_back(static_cast<char>(current_));
    current_ = 0;
    used_ = 0;
  }

 private:
  void push(std::uint32_t bit) {
    current_ |= bit << used_;
    if (++used_ == 8) flush();
  }
  std::string& out_;
  std::uint32_t current_ = 0;
  int used_ = 0;
};

// A fixed-code literal (0 to 143: 8 bits from 0x30).
void literal(BitWriter& w, unsigned char byte) {
  if (byte < 144) {
    w.code(0x30u + byte, 8);
  } else {
    w.code(0x190u + (byte - 144u), 9);
  }
}

}  // namespace

std::string deflate_repeated(char byte, std::uint64_t count) {
  std::string out = "\x78\x01";  // zlib header, no preset dictionary
  BitWriter w(out);
  w.bits(1, 1);  // last block
  w.bits(1, 2);  // fixed codes
  std::uint64_t left = count;
  if (left > 0) {
    literal(w, static_cast<unsigned char>(byte));
    --left;
  }
  while (left >= 258) {
    w.code(0xC5, 8);  // length 258 (symbol 285, no extra bits)
    w.code(0, 5);     // distance 1
    left -= 258;
  }
  while (left-- > 0) literal(w, static_cast<unsigned char>(byte));
  w.code(0, 7);  // end of block
  w.flush();
  // Adler-32 of the data, built up by doubling.
  const unsigned char one = static_cast<unsigned char>(byte);
  uLong block = adler32(adler32(0, nullptr, 0), &one, 1);
  uLong sum = adler32(0, nullptr, 0);
  std::uint64_t block_len = 1;
  for (std::uint64_t n = count; n > 0; n >>= 1) {
    if (n & 1u) sum = adler32_combine64(sum, block, static_cast<z_off64_t>(block_len));
    block = adler32_combine64(block, block, static_cast<z_off64_t>(block_len));
    block_len <<= 1;
  }
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((sum >> shift) & 0xFF));
  return out;
}

std::string pages_pdf_in(PdfBuilder& b, const std::vector<PageSpec>& pages, std::string_view catalog_extra) {
  const int tree = b.reserve();
  std::string kids;
  for (const PageSpec& page : pages) {
    const int content = page.contents != 0 ? page.contents
                        : page.deflated    ? b.add_stream("/Filter /FlateDecode", deflate(page.content))
                                           : b.add_stream("", page.content);
    char box[96];
    std::snprintf(box, sizeof box, "[0 0 %g %g]", page.width, page.height);
    const int num =
        b.add("<< /Type /Page /Parent " + std::to_string(tree) + " 0 R /MediaBox " + box + " /Resources " +
              page.resources + " /Contents " + std::to_string(content) + " 0 R " + page.extra + " >>");
    kids += std::to_string(num) + " 0 R ";
  }
  b.put(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  const int catalog = b.add("<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R " +
                            std::string(catalog_extra) + " >>");
  return b.finish(catalog);
}

std::string pages_pdf(const std::vector<PageSpec>& pages, std::string_view catalog_extra) {
  PdfBuilder b;
  return pages_pdf_in(b, pages, catalog_extra);
}

PageSpec text_page(std::string_view text, double x, double y) {
  PageSpec page;
  char pos[64];
  std::snprintf(pos, sizeof pos, "%g %g", x, y);
  page.content = "BT /F1 12 Tf " + std::string(pos) + " Td (" + std::string(text) + ") Tj ET";
  page.resources = "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>";
  return page;
}

PageSpec colour_page(double r, double g, double b, double width, double height) {
  PageSpec page;
  char content[128];
  std::snprintf(content, sizeof content, "%g %g %g rg 0 0 %g %g re f", r, g, b, width, height);
  page.content = content;
  page.width = width;
  page.height = height;
  return page;
}

}  // namespace quilo::ingest::testing
