// Object headers found by scanning, trailer candidates and generation checks: the pieces
// document open uses around the cross-reference index.

#include <fmt/format.h>

#include <limits>

#include "skipper.hpp"
#include "tarvel/parser.hpp"
#include "tarvel/xref_reader.hpp"

namespace tarvel {

std::vector<ObjectHeader> scan_object_headers(ByteView file) {
  std::vector<ObjectHeader> out;
  const std::size_t n = file.size();
  CommentSkipper skipper(file);
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = file[i];
    const bool candidate =
        c >= '0' && c <= '9' && (i == 0 || is_pdf_whitespace(file[i - 1]) || file[i - 1] == '>');
    if (!candidate) {
      ++i;
      continue;
    }
    Parser p(file, i);
    std::string_view a = read_token(p);
    p.position = skipper.skip(p.position);
    std::string_view b = read_token(p);
    auto digits = [](std::string_view t) {
      if (t.empty()) return false;
      for (char ch : t)
        if (ch < '0' || ch > '9') return false;
      return true;
    };
    bool header = digits(a) && digits(b);
    if (header) {
      p.position = skipper.skip(p.position);
      header = expect_keyword(p, "obj");  // its own skip finds nothing left
    }
    if (!header) {
      ++i;
      continue;
    }
    auto number = parse_unsigned_token(a);
    auto generation = parse_unsigned_token(b);
    if (number && *number <= 0xFFFFFFFFull) {
      ObjectHeader h;
      h.offset = i;
      h.number = static_cast<std::uint32_t>(*number);
      h.generation = generation && *generation <= 0xFFFF ? static_cast<std::uint16_t>(*generation) : 0;
      h.end = p.position;
      out.push_back(h);
    }
    i = p.position;
  }
  return out;
}

TrailerScore score_trailer_candidate(const Document& doc, std::uint64_t offset, const Dictionary& candidate) {
  const Object* root = candidate.get("Root");
  auto ref = root ? root->as_reference() : std::nullopt;
  if (!ref) return TrailerScore{2, 0};
  auto loaded = get_object(doc, *ref);
  if (!loaded) return TrailerScore{2, 0};
  const Dictionary* d = (*loaded)->as_dictionary();
  if (!d) return TrailerScore{2, 0};
  const Object* type = d->get("Type");
  if (type && type->is_name("Catalog")) return TrailerScore{1, offset};
  return TrailerScore{static_cast<std::uint8_t>(d->contains("Pages") ? 1 : 0), offset};
}

bool check_header_generation(ByteView file, std::uint64_t header_offset, std::uint32_t number,
                             const XrefEntry& entry, std::unordered_set<std::uint32_t>& reported,
                             std::vector<std::string>& notes) {
  if (!entry.in_use()) return true;
  if (reported.contains(number)) return true;
  auto h = probe_object_header(file, number, entry.offset);
  if (!h && header_offset != 0 && entry.offset <= std::numeric_limits<std::uint64_t>::max() - header_offset)
    h = probe_object_header(file, number, entry.offset + header_offset);
  if (!h || h->generation == entry.generation) return true;
  if (reported.size() >= 256) {
    notes.push_back("additional xref/header generation disagreements omitted after 256 objects");
    return false;
  }
  reported.insert(number);
  notes.push_back(fmt::format("object {}: xref generation {} disagrees with object header generation {}",
                              number, entry.generation, h->generation));
  return true;
}

}  // namespace tarvel
