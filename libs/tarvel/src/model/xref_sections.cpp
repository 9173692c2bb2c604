// Reading one cross-reference section: eagerly into the walker's map, or checked and
// kept in place as runs of equally spaced rows.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "bridge.hpp"
#include "tarvel/parser.hpp"
#include "tarvel/xref_reader.hpp"

namespace tarvel {
namespace {

constexpr std::uint64_t kU32Range = 0x100000000ull;
constexpr std::int64_t kMaxSubsectionCount = 10000000;
constexpr std::uint64_t kCompactMaxEntries = 2000000;
constexpr std::uint64_t kCompactMaxRowBytes = 67108864;
constexpr std::uint64_t kStreamRowLimit = 8388607;

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}
void sat_inc(std::uint64_t& c) {
  if (c != std::numeric_limits<std::uint64_t>::max()) ++c;
}

struct EntryTokens {
  std::string_view offset, generation, type;
  std::size_t start = 0;  // position of the offset token
};

EntryTokens read_entry_tokens(Parser& p) {
  EntryTokens t;
  skip_whitespace(p);
  t.start = p.position;
  t.offset = read_token(p);
  skip_whitespace(p);
  t.generation = read_token(p);
  skip_whitespace(p);
  t.type = read_token(p);
  return t;
}

std::uint16_t generation_of(std::string_view token) {
  auto v = parse_unsigned_token(token);
  if (!v || *v > 0xFFFFFFFFull) return 0;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(*v, 0xFFFF));
}

// Answers already found for positions while one section is read: a table of many "1 n"
// subsections may point each of them at the same large object.
using HeaderAnswers = std::unordered_map<std::uint64_t, bool>;

bool is_object_one_header(ByteView file, std::uint64_t pos) {
  if (pos >= file.size()) return false;
  Parser p(file, static_cast<std::size_t>(pos));
  // Only a number can parse as the Integer 1; anything else (an array, a dictionary, a string)
  // is refused here before the parser walks all of it.
  skip_whitespace(p);
  if (p.at_end()) return false;
  const std::uint8_t first = file[p.position];
  if (first != '+' && first != '-' && first != '.' && (first < '0' || first > '9')) return false;
  auto a = parse_object(p, 0);
  if (!a || a->as_integer() != 1) return false;
  auto b = parse_object(p, 0);
  if (!b || !b->as_integer()) return false;
  return expect_keyword(p, "obj");
}

// A subsection "1 n" whose first row is object 0's free entry and whose second row points
// at object 1's header was written one off: read it from 0.
bool is_object_one_header(ByteView file, std::uint64_t pos, HeaderAnswers& answers) {
  if (auto it = answers.find(pos); it != answers.end()) return it->second;
  const bool answer = is_object_one_header(file, pos);
  answers.emplace(pos, answer);
  return answer;
}

std::uint32_t fix_subsection_numbering(ByteView file, std::uint64_t header_offset, std::size_t position,
                                       std::int64_t first, std::int64_t count, HeaderAnswers& answers) {
  if (first != 1 || count < 2) return static_cast<std::uint32_t>(first);
  Parser p(file, position);
  EntryTokens a = read_entry_tokens(p);
  EntryTokens b = read_entry_tokens(p);
  auto a_off = parse_unsigned_token(a.offset);
  auto a_gen = parse_unsigned_token(a.generation);
  if (!a_off || *a_off != 0 || !a_gen || *a_gen != 65535 || a.type != "f") return 1;
  auto b_off = parse_unsigned_token(b.offset);
  if (!b_off || b.type == "f") return 1;
  if (is_object_one_header(file, *b_off, answers)) return 0;
  if (header_offset != 0 && *b_off <= std::numeric_limits<std::uint64_t>::max() - header_offset &&
      is_object_one_header(file, *b_off + header_offset, answers))
    return 0;
  return 1;
}

void merge_entry(XrefMap& map, std::vector<std::uint32_t>& doubtful, std::uint32_t n, const XrefEntry& e) {
  auto [it, inserted] = map.emplace(n, e);
  if (!inserted && !(it->second == e)) doubtful.push_back(n);
}

struct SubsectionHeader {
  std::int64_t first = 0;
  std::int64_t count = 0;
};

// Steps shared by both classic readers: the subsection header and its range check.
[[nodiscard]] PdfResult<SubsectionHeader> read_subsection_header(Parser& p) {
  p.value_count = 0;
  auto a = parse_object(p, 0);
  std::optional<std::int64_t> first = a ? a->as_integer() : std::nullopt;
  std::optional<std::int64_t> count;
  if (first) {
    p.value_count = 0;
    auto b = parse_object(p, 0);
    count = b ? b->as_integer() : std::nullopt;
  }
  if (!first || !count) return std::unexpected(PdfError::syntax("bad xref subsection header", p.position));
  const std::int64_t f = *first, c = *count;
  if (f < 0 || static_cast<std::uint64_t>(f) >= kU32Range || c < 0 || c > kMaxSubsectionCount ||
      static_cast<std::uint64_t>(f) + static_cast<std::uint64_t>(c) > kU32Range)
    return std::unexpected(PdfError::syntax("invalid xref object range", p.position));
  return SubsectionHeader{f, c};
}

[[nodiscard]] PdfResult<Dictionary> read_trailer_after_keyword(Parser& p) {
  p.value_count = 0;
  auto t = parse_object(p, 0);
  if (!t) return std::unexpected(std::move(t.error()));
  if (auto* d = t->dictionary_or_stream_dict()) return *d;
  return std::unexpected(PdfError::syntax("trailer is not a dictionary", p.position));
}

struct StreamSetup {
  Stream stream;
  std::uint64_t w1 = 0, w2 = 0, w3 = 0, row = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
};

[[nodiscard]] PdfResult<StreamSetup> read_stream_setup(const Document& source, std::uint64_t offset) {
  auto parsed = parse_indirect_object(source.data(), source.bytes, offset, LengthResolver{},
                                      source.endstreams.get(), source.overrun.get());
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Stream* s = parsed->object.as_stream();
  if (!s) return std::unexpected(PdfError::syntax("expected xref table or stream", offset));
  const Object* type = s->dict.get("Type");
  if (!type || !type->is_name("XRef"))
    return std::unexpected(PdfError::syntax("stream at startxref is not /Type /XRef", offset));
  const Object* w = s->dict.get("W");
  std::vector<std::uint64_t> widths;
  if (w && w->as_array()) widths = read_xref_widths(*w);
  if (widths.size() < 3) return std::unexpected(PdfError::syntax("xref stream /W invalid", offset));
  StreamSetup out;
  out.w1 = widths[0];
  out.w2 = widths[1];
  out.w3 = widths[2];
  out.row = out.w1 + out.w2 + out.w3;
  if (out.row == 0) return std::unexpected(PdfError::syntax("xref stream row width 0", offset));
  std::int64_t size = 0;
  if (auto v = read_size_value(s->dict); v && *v > 0) size = *v;
  const Object* index = s->dict.get("Index");
  if (index && index->as_array()) {
    auto values = read_index_array(*index);
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) out.pairs.emplace_back(values[i], values[i + 1]);
  } else {
    out.pairs.emplace_back(0, size);
  }
  out.stream = *s;
  return out;
}

bool pair_in_range(std::int64_t first, std::int64_t count) {
  if (first < 0 || static_cast<std::uint64_t>(first) >= kU32Range || count < 0) return false;
  return static_cast<std::uint64_t>(first) + static_cast<std::uint64_t>(count) <= kU32Range;
}

[[nodiscard]] std::optional<XrefEntry> decode_stream_row(ByteView row, std::uint64_t w1, std::uint64_t w2,
                                                         std::uint64_t w3, std::uint64_t& type) {
  type = read_be_field(row, 0, w1, 1);
  std::uint64_t f2 = read_be_field(row, w1, w2, 0);
  std::uint64_t f3 = read_be_field(row, w1 + w2, w3, 0);
  switch (type) {
    case 0: return XrefEntry::free(static_cast<std::uint16_t>(std::min<std::uint64_t>(f3, 0xFFFF)));
    case 1: return XrefEntry::in_use(f2, static_cast<std::uint16_t>(std::min<std::uint64_t>(f3, 0xFFFF)));
    case 2:
      return XrefEntry::compressed(static_cast<std::uint32_t>(std::min<std::uint64_t>(f2, 0xFFFFFFFFull)),
                                   static_cast<std::uint32_t>(std::min<std::uint64_t>(f3, 0xFFFFFFFFull)));
    default: return std::nullopt;
  }
}

}  // namespace

std::uint64_t read_be_field(ByteView row, std::size_t position, std::uint64_t width, std::uint64_t fallback) {
  if (width == 0) return fallback;
  std::uint64_t v = 0;
  for (std::uint64_t i = 0; i < width && position + i < row.size(); ++i) v = (v << 8) | row[position + i];
  return v;
}

std::vector<std::uint64_t> read_xref_widths(const Object& w) {
  std::vector<std::uint64_t> out;
  if (const Array* a = w.as_array()) {
    for (const Object& e : *a) {
      std::int64_t v = e.whole_number().value_or(0);
      out.push_back(static_cast<std::uint64_t>(std::clamp<std::int64_t>(v, 0, 8)));
    }
  }
  return out;
}

std::optional<std::int64_t> read_size_value(const Dictionary& dict) {
  const Object* s = dict.get("Size");
  return s ? s->whole_number() : std::nullopt;
}

std::vector<std::int64_t> read_index_array(const Object& index) {
  std::vector<std::int64_t> out;
  if (const Array* a = index.as_array())
    for (const Object& e : *a)
      if (auto v = e.whole_number()) out.push_back(*v);
  return out;
}

std::optional<std::uint32_t> highest_described_object(const std::vector<XrefSubsection>& runs) {
  std::optional<std::uint32_t> best;
  for (const auto& r : runs) {
    if (r.count == 0) continue;
    std::uint32_t last = static_cast<std::uint32_t>(static_cast<std::uint64_t>(r.first) + r.count - 1);
    if (!best || last > *best) best = last;
  }
  return best;
}

bool section_has_entries(const CompactXrefSection& s) {
  if (!s.from_stream) return s.has_entries;
  if (s.runs.empty() || !s.rows) return false;
  if (s.w1 == 0 && s.w2 == 0) return false;
  const std::uint64_t row = s.w1 + s.w2 + s.w3;
  ByteView data(s.rows->data(), s.rows->size());
  for (const auto& r : s.runs) {
    for (std::uint32_t i = 0; i < r.count; ++i) {
      std::uint64_t pos = r.start + static_cast<std::uint64_t>(i) * row;
      if (pos + row > data.size()) break;
      ByteView rv = data.subspan(pos, row);
      std::uint64_t type = s.w1 > 0 ? read_be_field(rv, 0, s.w1, 1) : 1;
      if (type == 0 || type == 2) return true;
      if (type == 1 && s.w2 > 0 && read_be_field(rv, s.w1, s.w2, 0) != 0) return true;
    }
  }
  return false;
}

PdfResult<XrefSectionRead> read_xref_section(const Document& source, std::uint64_t offset, XrefMap& map,
                                             std::vector<std::uint32_t>& doubtful, std::uint64_t& counter,
                                             Warnings& warnings) {
  const ByteView file = source.data();
  Parser p(file, static_cast<std::size_t>(std::min<std::uint64_t>(offset, file.size())));
  if (expect_keyword(p, "xref")) {
    HeaderAnswers answers;
    for (;;) {
      skip_whitespace(p);
      if (expect_keyword(p, "trailer")) {
        auto t = read_trailer_after_keyword(p);
        if (!t) return std::unexpected(std::move(t.error()));
        return XrefSectionRead{std::move(*t), false};
      }
      auto header = read_subsection_header(p);
      if (!header) return std::unexpected(std::move(header.error()));
      std::uint32_t first = fix_subsection_numbering(file, source.header_offset, p.position, header->first,
                                                     header->count, answers);
      if (static_cast<std::int64_t>(first) != header->first)
        warnings.push_back(fmt::format(
            "xref subsection at {} is numbered from 1 but begins with object 0's entry; read from 0",
            offset));
      for (std::int64_t i = 0; i < header->count; ++i) {
        sat_inc(counter);
        EntryTokens t = read_entry_tokens(p);
        const std::uint32_t n = first + static_cast<std::uint32_t>(i);
        if (t.type != "n" && t.type != "f")
          return std::unexpected(PdfError::syntax("bad xref entry", p.position));
        const std::uint16_t g = generation_of(t.generation);
        if (t.type == "f") {
          merge_entry(map, doubtful, n, XrefEntry::free(g));
          continue;
        }
        auto o = parse_unsigned_token(t.offset);
        if (!o) return std::unexpected(PdfError::syntax("bad xref entry", p.position));
        if (*o == 0) {
          if (n != 0) doubtful.push_back(n);
          continue;
        }
        merge_entry(map, doubtful, n, XrefEntry::in_use(*o, g));
      }
    }
  }
  auto setup = read_stream_setup(source, offset);
  if (!setup) return std::unexpected(std::move(setup.error()));
  const std::uint64_t limit = std::min(source.decode_limit, sat_mul(setup->row, kStreamRowLimit));
  auto decoded = detail::decode_stream_data(source, setup->stream, limit);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const ByteView data(decoded->data(), decoded->size() - decoded->size() % setup->row);
  std::size_t pos = 0;
  for (const auto& [first, count] : setup->pairs) {
    if (!pair_in_range(first, count))
      return std::unexpected(PdfError::syntax("invalid xref object range", offset));
    for (std::int64_t i = 0; i < count && pos + setup->row <= data.size(); ++i, pos += setup->row) {
      sat_inc(counter);
      const std::uint32_t n = static_cast<std::uint32_t>(first + i);
      std::uint64_t type = 0;
      auto entry = decode_stream_row(data.subspan(pos, setup->row), setup->w1, setup->w2, setup->w3, type);
      if (!entry) {
        doubtful.push_back(n);
        continue;
      }
      if (entry->in_use() && entry->offset == 0) {
        if (n != 0) doubtful.push_back(n);
        continue;
      }
      merge_entry(map, doubtful, n, *entry);
    }
  }
  return XrefSectionRead{setup->stream.dict, true};
}

XrefReadOutcome scan_compact_xref_section(const Document& source, std::uint64_t offset) {
  const ByteView file = source.data();
  Parser p(file, static_cast<std::size_t>(std::min<std::uint64_t>(offset, file.size())));
  if (expect_keyword(p, "xref")) {
    HeaderAnswers answers;
    CompactXrefSection section;
    bool irregular_later = false;
    std::uint64_t declared = 0;
    std::optional<std::uint64_t> previous_end;
    for (;;) {
      skip_whitespace(p);
      if (expect_keyword(p, "trailer")) {
        auto t = read_trailer_after_keyword(p);
        if (!t) return std::move(t.error());
        if (irregular_later) return XrefIrregular{};
        section.entry_count = declared;
        section.trailer = std::move(*t);
        section.from_stream = false;
        return section;
      }
      auto header = read_subsection_header(p);
      if (!header) return std::move(header.error());
      if (declared + static_cast<std::uint64_t>(header->count) > kCompactMaxEntries) return XrefIrregular{};
      declared += static_cast<std::uint64_t>(header->count);
      std::uint32_t first = fix_subsection_numbering(file, source.header_offset, p.position, header->first,
                                                     header->count, answers);
      if (static_cast<std::int64_t>(first) != header->first) section.renumbered = true;
      XrefSubsection run;
      run.first = first;
      run.count = static_cast<std::uint32_t>(header->count);
      std::size_t previous_start = 0;
      for (std::int64_t i = 0; i < header->count; ++i) {
        EntryTokens t = read_entry_tokens(p);
        const std::uint32_t n = first + static_cast<std::uint32_t>(i);
        if (t.type != "n" && t.type != "f") return PdfError::syntax("bad xref entry", p.position);
        if (t.type == "n") {
          auto o = parse_unsigned_token(t.offset);
          if (!o) return PdfError::syntax("bad xref entry", p.position);
          if (*o == 0) {
            if (n != 0) return XrefIrregular{};
          } else {
            section.has_entries = true;
            section.highest_object = std::max(section.highest_object, n);
          }
        } else {
          section.has_entries = true;
          section.highest_object = std::max(section.highest_object, n);
        }
        if (i == 0) {
          run.start = t.start;
          run.stride = 1;
        } else if (i == 1) {
          run.stride = t.start - previous_start;
        } else if (t.start - previous_start != run.stride) {
          irregular_later = true;
        }
        previous_start = t.start;
      }
      if (run.count > 0) {
        if (previous_end && run.first < *previous_end) irregular_later = true;
        previous_end = static_cast<std::uint64_t>(run.first) + run.count;
        section.runs.push_back(run);
      }
    }
  }
  auto setup = read_stream_setup(source, offset);
  if (!setup) return std::move(setup.error());
  std::uint64_t total = 0;
  std::optional<std::uint64_t> previous_end;
  bool irregular = false;
  for (const auto& [first, count] : setup->pairs) {
    if (!pair_in_range(first, count)) return PdfError::syntax("invalid xref object range", offset);
    total += static_cast<std::uint64_t>(count);
    if (total > kCompactMaxEntries) irregular = true;
    if (count > 0) {
      if (previous_end && static_cast<std::uint64_t>(first) < *previous_end) irregular = true;
      previous_end = static_cast<std::uint64_t>(first) + static_cast<std::uint64_t>(count);
    }
  }
  if (irregular) return XrefIrregular{};
  if (sat_mul(total, setup->row) >= kCompactMaxRowBytes + 1) return XrefIrregular{};
  const std::uint64_t limit =
      std::min({source.decode_limit, sat_mul(setup->row, kStreamRowLimit), kCompactMaxRowBytes});
  auto decoded = detail::decode_stream_data(source, setup->stream, limit);
  if (!decoded) return std::move(decoded.error());
  if (decoded->capacity() > kCompactMaxRowBytes) return XrefIrregular{};
  CompactXrefSection section;
  const std::uint64_t rows = decoded->size() / setup->row;
  std::uint64_t given = 0;
  for (const auto& [first, count] : setup->pairs) {
    std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), rows - given);
    if (take == 0) continue;
    section.runs.push_back(XrefSubsection{given * setup->row, setup->row, static_cast<std::uint32_t>(first),
                                          static_cast<std::uint32_t>(take)});
    given += take;
  }
  const ByteView data(decoded->data(), decoded->size());
  for (const auto& run : section.runs) {
    for (std::uint32_t i = 0; i < run.count; ++i) {
      ByteView row = data.subspan(run.start + static_cast<std::uint64_t>(i) * run.stride, setup->row);
      std::uint64_t type = read_be_field(row, 0, setup->w1, 1);
      std::uint64_t f2 = read_be_field(row, setup->w1, setup->w2, 0);
      if (type > 2) return XrefIrregular{};
      if (type == 1 && f2 == 0 && run.first + i != 0) return XrefIrregular{};
    }
  }
  section.rows = std::make_shared<const Bytes>(std::move(*decoded));
  section.w1 = setup->w1;
  section.w2 = setup->w2;
  section.w3 = setup->w3;
  section.entry_count = given;
  section.highest_object = highest_described_object(section.runs).value_or(0);
  section.from_stream = true;
  section.has_entries = section_has_entries(section);
  section.trailer = setup->stream.dict;
  return section;
}

std::optional<XrefEntry> lookup_section_entry(const CompactXrefSection& section, std::uint32_t n,
                                              ByteView file) {
  const auto& runs = section.runs;
  auto it = std::upper_bound(runs.begin(), runs.end(), n,
                             [](std::uint32_t value, const XrefSubsection& r) { return value < r.first; });
  if (it == runs.begin()) return std::nullopt;
  --it;
  if (static_cast<std::uint64_t>(n) >= static_cast<std::uint64_t>(it->first) + it->count) return std::nullopt;
  const std::uint64_t index = n - it->first;
  if (it->stride != 0 && index > (std::numeric_limits<std::uint64_t>::max() - it->start) / it->stride)
    return std::nullopt;
  const std::uint64_t pos = it->start + it->stride * index;
  if (section.from_stream) {
    if (!section.rows) return std::nullopt;
    const std::uint64_t width = section.w1 + section.w2 + section.w3;
    if (pos > section.rows->size() || section.rows->size() - pos < width) return std::nullopt;
    std::uint64_t type = 0;
    auto e = decode_stream_row(ByteView(section.rows->data() + pos, width), section.w1, section.w2,
                               section.w3, type);
    if (e && e->in_use() && e->offset == 0) return std::nullopt;
    return e;
  }
  if (pos >= file.size()) return std::nullopt;
  Parser p(file, static_cast<std::size_t>(pos));
  EntryTokens t = read_entry_tokens(p);
  if (t.type == "f") return XrefEntry::free(generation_of(t.generation));
  if (t.type == "n") {
    auto o = parse_unsigned_token(t.offset);
    if (!o || *o == 0) return std::nullopt;
    return XrefEntry::in_use(*o, generation_of(t.generation));
  }
  return std::nullopt;
}

void section_object_numbers(const CompactXrefSection& section, std::vector<std::uint32_t>& out) {
  const std::uint64_t width = section.w1 + section.w2 + section.w3;
  for (const auto& r : section.runs) {
    std::uint64_t count = r.count;
    if (section.from_stream) {
      const std::uint64_t len = section.rows ? section.rows->size() : 0;
      if (width == 0 || r.start > len) continue;
      count = std::min<std::uint64_t>(count, (len - r.start) / width);
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t n = static_cast<std::uint64_t>(r.first) + i;
      if (n > 0xFFFFFFFFull) break;
      out.push_back(static_cast<std::uint32_t>(n));
    }
  }
}

}  // namespace tarvel
