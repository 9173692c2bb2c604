#include "hostile_pdfs.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <random>
#include <stdexcept>
#include <vector>

namespace tarvel::test {

namespace {

// Feeds `unit` repeated `times` times, in pieces of about 64 KiB, to a deflate stream set up
// by the caller, and ends it with `end` (Z_FINISH or Z_FULL_FLUSH).
void feed_repeated(z_stream& z, std::string& out, std::string_view unit, std::uint64_t times, int end) {
  std::string piece;
  const std::uint64_t per_piece = unit.empty() ? 1 : std::max<std::uint64_t>(1, 65536 / unit.size());
  for (std::uint64_t i = 0; i < per_piece; ++i) piece += unit;
  char buffer[65536];
  std::uint64_t left = times;
  for (;;) {
    const std::uint64_t now = std::min(left, per_piece);
    left -= now;
    const int flush = left == 0 ? end : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(piece.data());
    z.avail_in = static_cast<uInt>(now * unit.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      if (deflate(&z, flush) == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) return;
  }
}

std::string compress(std::string_view unit, std::uint64_t times, int window_bits, int end) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit failed");
  std::string out;
  feed_repeated(z, out, unit, times, end);
  deflateEnd(&z);
  return out;
}

std::string form_stream_extra(std::string_view resources) {
  return fmt::format("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << {} >> ", resources);
}

void put_be(std::string& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::string deflate_repeated(std::string_view unit, std::uint64_t times) {
  return compress(unit, times, 15, Z_FINISH);
}

std::string deflate(std::string_view data) { return compress(data, 1, 15, Z_FINISH); }

void PdfWriter::add_stream(int number, std::string_view extra, std::string_view data) {
  std::string body = fmt::format("<< {}/Length {} >>\nstream\n", extra, data.size());
  body += data;
  body += "\nendstream";
  objects_[number] = std::move(body);
}

std::string PdfWriter::bytes(int root) const {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  const int size = objects_.empty() ? 1 : objects_.rbegin()->first + 1;
  std::vector<std::uint64_t> offsets(static_cast<std::size_t>(size), 0);
  for (const auto& [number, body] : objects_) {
    offsets[static_cast<std::size_t>(number)] = out.size();
    out += fmt::format("{} 0 obj\n", number);
    out += body;
    out += "\nendobj\n";
  }
  const std::uint64_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", size);
  for (int n = 1; n < size; ++n) {
    const std::uint64_t at = offsets[static_cast<std::size_t>(n)];
    out += at != 0 ? fmt::format("{:010} 00000 n \n", at) : "0000000000 65535 f \n";
  }
  out += fmt::format("trailer\n<< /Size {} /Root {} 0 R >>\nstartxref\n{}\n%%EOF\n", size, root, xref);
  return out;
}

PdfWriter one_page(std::string_view content, std::string_view resources_extra, std::string_view page_extra,
                   std::string_view catalog_extra) {
  PdfWriter w;
  w.add(1, fmt::format("<< /Type /Catalog /Pages 2 0 R {}>>", catalog_extra));
  w.add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.add(3,
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R "
                    ">> {} >> /Contents 5 0 R {}>>",
                    resources_extra, page_extra));
  w.add(4, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>");
  w.add_deflated(5, "", content);
  return w;
}

std::string layer_order_chain(int depth) {
  PdfWriter w = one_page(std::string("q /Fm0 Do Q\n") + std::string(kHello), "/XObject << /Fm0 7 0 R >>", "",
                         "/OCProperties << /OCGs [6 0 R] /D << /Order 10 0 R >> >>");
  w.add(6, "<< /Type /OCG /Name (layer) >>");
  w.add_deflated(7, form_stream_extra("/Font << /F1 4 0 R >>") + "/OC 6 0 R ", kHello);
  for (int i = 0; i < depth; ++i)
    w.add(10 + i, i + 1 < depth ? fmt::format("[{} 0 R]", 11 + i) : std::string("[6 0 R]"));
  return w.bytes();
}

std::string membership_chain(int depth) {
  PdfWriter w = one_page(std::string("/OC /oc BDC\n") + std::string(kHello) + "EMC\n",
                         "/Properties << /oc 10 0 R >>", "", "/OCProperties << /OCGs [6 0 R] /D << >> >>");
  w.add(6, "<< /Type /OCG /Name (layer) >>");
  for (int i = 0; i < depth; ++i)
    w.add(10 + i, fmt::format("<< /Type /OCMD /OCGs [{} 0 R] >>", i + 1 < depth ? 11 + i : 6));
  return w.bytes();
}

std::string resource_chain(int depth) {
  PdfWriter w = one_page(kHello, "/XObject << /X0 10 0 R >>");
  for (int i = 0; i < depth; ++i) {
    const std::string next =
        i + 1 < depth ? fmt::format("/Resources << /XObject << /X {} 0 R >> >> ", 11 + i) : "";
    w.add_stream(10 + i, "/Type /XObject /Subtype /Form /BBox [0 0 1 1] " + next, "");
  }
  return w.bytes();
}

std::string glyph_flood(std::uint64_t glyphs) {
  // Courier's glyphs are 600 units wide: a character spacing of -7.2 at 12 points keeps every
  // glyph on the same spot.
  const std::uint64_t per = 1000000;
  std::string shown = "(" + std::string(per, 'A') + ") Tj\n";
  std::string content = "BT /F1 12 Tf 100 700 Td -7.2 Tc\n";
  for (std::uint64_t i = 0; i < glyphs / per; ++i) content += shown;
  content += "ET\n";
  return one_page(content).bytes();
}

std::string doubling_forms(int depth) {
  PdfWriter w = one_page("/X Do\n", "/XObject << /X 10 0 R >>");
  for (int i = 0; i <= depth; ++i) {
    if (i < depth) {
      w.add_deflated(10 + i, form_stream_extra(fmt::format("/XObject << /N {} 0 R >>", 11 + i)),
                     "/N Do /N Do\n");
    } else {
      w.add_deflated(10 + i, form_stream_extra("/Font << /F1 4 0 R >>"), kHello);
    }
  }
  return w.bytes();
}

std::string repeated_contents(int times, std::uint64_t bytes) {
  PdfWriter w = one_page(kHello);
  std::string contents = "[5 0 R";
  for (int i = 0; i < times; ++i) contents += " 6 0 R";
  contents += "]";
  w.add(3,
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R "
                    ">> >> /Contents {} >>",
                    contents));
  w.add_stream(6, "/Filter /FlateDecode ", deflate_repeated(" ", bytes));
  return w.bytes();
}

std::string save_flood(std::uint64_t count) {
  PdfWriter w = one_page(kHello);
  w.add_stream(5, "/Filter /FlateDecode ", deflate_repeated("q\n", count));
  // The text comes after the q operators: a second content stream.
  w.add(3,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
        "/Contents [5 0 R 6 0 R] >>");
  w.add_deflated(6, "", kHello);
  return w.bytes();
}

std::string xref_stream_chain(int sections, std::uint64_t rows) {
  std::string out = one_page(kHello).bytes();
  std::uint64_t prev = out.rfind("xref\n");
  // Every row is a free entry: one compressed block serves every section.
  const std::string data = deflate_repeated(std::string_view("\0\0\0\0\0\xff\xff", 7), rows);
  for (int s = 0; s < sections; ++s) {
    const std::uint64_t at = out.size();
    out += fmt::format(
        "{} 0 obj\n<< /Type /XRef /Size {} /W [1 4 2] /Index [0 {}] /Root 1 0 R /Prev {} /Length {} /Filter "
        "/FlateDecode >>\nstream\n",
        100 + s, rows, rows, prev, data.size());
    out += data;
    out += "\nendstream\nendobj\n";
    prev = at;
  }
  out += fmt::format("startxref\n{}\n%%EOF\n", prev);
  return out;
}

std::string padded_object_streams(int count, std::uint64_t padding) {
  constexpr int kMembers = 10;
  constexpr std::uint64_t kObjectWidth = 64;
  // Fixed-width numbers keep every stream's header the same length, so that the compressed
  // padding between header and objects is made once: raw deflate segments that each end on a
  // full flush can be joined.
  auto header_of = [&](int first_member, std::uint64_t objects_at) {
    std::string h;
    for (int i = 0; i < kMembers; ++i)
      h += fmt::format("{:07} {:010} ", first_member + i,
                       objects_at + static_cast<std::uint64_t>(i) * kObjectWidth);
    return h;
  };
  const std::uint64_t header_size = header_of(0, 0).size();
  const std::uint64_t objects_size = kMembers * kObjectWidth;
  const std::uint64_t pad = padding - header_size - objects_size;
  const std::string pad_raw = compress(" ", pad, -15, Z_FULL_FLUSH);
  const uLong pad_adler = adler32_combine(
      adler32(0, nullptr, 0),
      [&] {
        uLong a = adler32(0, nullptr, 0);
        const std::string piece(65536, ' ');
        for (std::uint64_t left = pad; left > 0;) {
          const std::uint64_t now = std::min<std::uint64_t>(left, piece.size());
          a = adler32(a, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(now));
          left -= now;
        }
        return a;
      }(),
      static_cast<z_off_t>(pad));

  // The page lists one annotation of each object stream: the inspection reads them all.
  const int first_stream = 10;
  std::string annots;
  for (int k = 0; k < count; ++k) annots += fmt::format("{} 0 R ", first_stream + k * (kMembers + 1) + 1);
  PdfWriter w = one_page(kHello, "", "/Annots [" + annots + "]");
  std::map<int, std::pair<int, int>> members;
  for (int k = 0; k < count; ++k) {
    const int stream = first_stream + k * (kMembers + 1);
    const std::string header = header_of(stream + 1, pad);
    std::string objects;
    for (int i = 0; i < kMembers; ++i) {
      std::string o =
          fmt::format("<< /Type /Annot /Subtype /Text /Rect [0 0 9 9] /NM (a{}) >>", stream + 1 + i);
      o.resize(kObjectWidth, ' ');
      objects += o;
      members[stream + 1 + i] = {stream, i};
    }
    std::string inner = "\x78\x01";
    inner += compress(header, 1, -15, Z_FULL_FLUSH);
    inner += pad_raw;
    inner += compress(objects, 1, -15, Z_FINISH);
    uLong a = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(header.data()),
                      static_cast<uInt>(header.size()));
    a = adler32_combine(a, pad_adler, static_cast<z_off_t>(pad));
    a = adler32_combine(a,
                        adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(objects.data()),
                                static_cast<uInt>(objects.size())),
                        static_cast<z_off_t>(objects.size()));
    put_be(inner, a, 4);
    w.add_stream(stream,
                 fmt::format("/Type /ObjStm /N {} /First {} /Filter [/FlateDecode /FlateDecode] ", kMembers,
                             header.size()),
                 deflate(inner));
  }
  // Written as a classic file first, then given a cross-reference stream that also lists the
  // objects inside the object streams.
  std::string out = w.bytes();
  out.resize(out.rfind("xref\n"));
  std::map<int, std::uint64_t> offsets;
  for (std::size_t at = 0; (at = out.find(" 0 obj\n", at)) != std::string::npos; at += 7) {
    std::size_t start = out.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    offsets[std::stoi(out.substr(start, at - start))] = start;
  }
  const int xref_number = first_stream + count * (kMembers + 1);
  std::string rows;
  for (int n = 0; n <= xref_number; ++n) {
    if (auto it = offsets.find(n); it != offsets.end()) {
      rows.push_back(1);
      put_be(rows, it->second, 4);
      put_be(rows, 0, 2);
    } else if (auto m = members.find(n); m != members.end()) {
      rows.push_back(2);
      put_be(rows, static_cast<std::uint64_t>(m->second.first), 4);
      put_be(rows, static_cast<std::uint64_t>(m->second.second), 2);
    } else if (n == xref_number) {
      rows.push_back(1);
      put_be(rows, out.size(), 4);
      put_be(rows, 0, 2);
    } else {
      rows.push_back(0);
      put_be(rows, 0, 4);
      put_be(rows, 65535, 2);
    }
  }
  const std::string data = deflate(rows);
  const std::uint64_t xref_at = out.size();
  out += fmt::format(
      "{} 0 obj\n<< /Type /XRef /Size {} /W [1 4 2] /Root 1 0 R /Length {} /Filter /FlateDecode >>\nstream\n",
      xref_number, xref_number + 1, data.size());
  out += data;
  out += fmt::format("\nendstream\nendobj\nstartxref\n{}\n%%EOF\n", xref_at);
  return out;
}

std::string widget_parent_chain(int depth, bool cycle) {
  PdfWriter w = one_page(kHello, "", "/Annots [8 0 R]", "/AcroForm << /Fields [10 0 R] >>");
  w.add(8, "<< /Type /Annot /Subtype /Widget /Rect [72 600 300 620] /Parent 10 0 R /AP << /N 9 0 R >> >>");
  w.add_deflated(9,
                 "/Type /XObject /Subtype /Form /BBox [0 0 228 20] /Resources << /Font << /F1 4 0 R >> >> ",
                 "BT /F1 12 Tf 2 5 Td (Widget) Tj ET");
  for (int i = 0; i < depth; ++i) {
    std::string parent;
    if (i + 1 < depth) {
      parent = fmt::format("/Parent {} 0 R ", 11 + i);
    } else if (cycle) {
      parent = "/Parent 10 0 R ";
    } else {
      parent = "/FT /Tx ";
    }
    w.add(10 + i, fmt::format("<< /T (f{}) {}>>", i, parent));
  }
  return w.bytes();
}

std::string scattered_glyphs(int count) {
  std::mt19937 random(1);
  std::uniform_real_distribution<double> x(0, 600), y(0, 780);
  std::string content = "BT /F1 3 Tf\n";
  for (int i = 0; i < count; ++i)
    content += fmt::format("1 0 0 1 {:.2f} {:.2f} Tm (x) Tj\n", x(random), y(random));
  content += "ET\n";
  return one_page(content).bytes();
}

std::string error_flood(std::uint64_t count) {
  PdfWriter w = one_page(kHello);
  w.add_stream(5, "/Filter /FlateDecode ", deflate_repeated("nan ", count));
  w.add(3,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
        "/Contents [5 0 R 6 0 R] >>");
  w.add_deflated(6, "", kHello);
  return w.bytes();
}

}  // namespace tarvel::test
