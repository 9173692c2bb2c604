// Walking the cross-reference chain from startxref along /Prev and /XRefStm. A layered
// index that keeps every section in place is tried first; any irregularity it cannot
// represent makes the walk start again with the merged (map) reader.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "tarvel/parser.hpp"
#include "tarvel/xref_reader.hpp"

namespace tarvel {
namespace {

constexpr std::string_view kRemovedTrailerKeys[] = {"Prev",  "XRefStm", "Type",        "W",
                                                    "Index", "Filter",  "DecodeParms", "Length"};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

[[nodiscard]] PdfResult<std::uint64_t> find_startxref(ByteView file) {
  const std::size_t n = file.size();
  std::optional<std::size_t> found;
  if (n >= 9) {
    const std::size_t lowest = n > kStartxrefWindow ? n - kStartxrefWindow : 0;
    for (std::size_t p = n - 9;; --p) {
      if (std::memcmp(file.data() + p, "startxref", 9) == 0) {
        found = p;
        break;
      }
      if (p == lowest) break;
    }
  }
  if (!found) return std::unexpected(PdfError::syntax("no startxref", n));
  Parser p(file, std::min(*found + 9, n));
  auto v = parse_object(p, 0);
  if (!v || !v->as_integer() || *v->as_integer() < 0)
    return std::unexpected(PdfError::syntax("bad startxref value", *found));
  return static_cast<std::uint64_t>(*v->as_integer());
}

[[nodiscard]] std::optional<std::uint64_t> xrefstm_offset(const Dictionary& trailer) {
  const Object* v = trailer.get("XRefStm");
  if (!v) return std::nullopt;
  auto w = v->whole_number();
  if (!w || *w < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*w);
}

using EntryLookup = std::function<std::optional<XrefEntry>(std::uint32_t)>;

// The next section's offset from the trailer's /Prev, or nothing when the walk ends.
[[nodiscard]] std::optional<std::uint64_t> next_section(const Document& doc, std::uint64_t x,
                                                        const Dictionary& trailer, const EntryLookup& lookup,
                                                        Warnings& warnings) {
  const Object* prev = trailer.get("Prev");
  if (!prev) return std::nullopt;
  if (auto i = prev->as_integer(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  if (auto r = prev->as_reference()) {
    auto entry = lookup(r->number);
    if (entry && entry->in_use() && entry->generation == r->generation) {
      auto parsed = parse_indirect_object(doc.data(), doc.bytes, entry->offset, LengthResolver{},
                                          doc.endstreams.get(), doc.overrun.get());
      if (parsed && parsed->number == r->number && parsed->generation == r->generation) {
        if (auto v = parsed->object.as_integer(); v && *v >= 0) {
          warnings.push_back(fmt::format(
              "the trailer at {} gives /Prev as the reference {} {} R; reading the offset {} it holds", x,
              r->number, r->generation, *v));
          return static_cast<std::uint64_t>(*v);
        }
      }
    }
    warnings.push_back(
        fmt::format("the trailer at {} gives /Prev as the reference {} {} R; reading it as offset {}", x,
                    r->number, r->generation, r->number));
    return r->number;
  }
  warnings.push_back(fmt::format(
      "the trailer at {} has a /Prev that is not an offset; the sections before it are unreachable", x));
  return std::nullopt;
}

void strip_trailer(Dictionary& trailer) {
  for (auto key : kRemovedTrailerKeys) trailer.remove(key);
}

// Pass A: nothing when it gives up.
[[nodiscard]] std::optional<XrefChain> read_layered(const Document& doc, std::uint64_t start,
                                                    Warnings& out_warnings) {
  const ByteView file = doc.data();
  Warnings warnings;
  std::unordered_set<std::uint64_t> visited;
  XrefIndex whole{LayeredIndex{}};
  LayeredIndex& index = std::get<LayeredIndex>(whole);
  std::vector<XrefSectionInfo> infos;
  std::uint64_t entry_total = 0;
  std::uint64_t stream_total = 0;
  std::optional<Dictionary> held;
  auto account = [&](const CompactXrefSection& s) {
    entry_total = sat_add(entry_total, s.entry_count);
    if (entry_total > kLayeredMaxEntries) return false;
    if (s.from_stream) {
      stream_total = sat_add(stream_total, s.rows ? s.rows->size() : 0);
      if (stream_total > kLayeredMaxStreamBytes) return false;
    }
    return true;
  };
  std::optional<std::uint64_t> current = start;
  while (current) {
    const std::uint64_t x = *current;
    if (!visited.insert(x).second || visited.size() > kMaxChainSections) {
      warnings.push_back(fmt::format("cross-reference chain loops at offset {}; stopped", x));
      break;
    }
    XrefReadOutcome outcome = scan_compact_xref_section(doc, x);
    bool retried = false;
    if (std::holds_alternative<XrefIrregular>(outcome)) return std::nullopt;
    if (auto* err = std::get_if<PdfError>(&outcome)) {
      if (doc.header_offset == 0) return std::nullopt;
      warnings.push_back(
          fmt::format("xref at {} unreadable ({}); retrying relative to the header", x, err->text()));
      outcome = scan_compact_xref_section(doc, sat_add(x, doc.header_offset));
      if (!std::holds_alternative<CompactXrefSection>(outcome)) return std::nullopt;
      retried = true;
    }
    auto main = std::make_shared<CompactXrefSection>(std::move(std::get<CompactXrefSection>(outcome)));
    infos.push_back(XrefSectionInfo{x, main->from_stream, retried});
    if (main->renumbered)
      warnings.push_back(fmt::format(
          "xref subsection at {} is numbered from 1 but begins with object 0's entry; read from 0", x));
    if (!account(*main)) return std::nullopt;
    std::shared_ptr<CompactXrefSection> hybrid;
    if (auto y = xrefstm_offset(main->trailer)) {
      XrefReadOutcome h = scan_compact_xref_section(doc, *y);
      if (auto* err = std::get_if<PdfError>(&h)) {
        warnings.push_back(fmt::format("hybrid /XRefStm at {} unreadable: {}", *y, err->text()));
      } else if (std::holds_alternative<XrefIrregular>(h)) {
        return std::nullopt;
      } else {
        hybrid = std::make_shared<CompactXrefSection>(std::move(std::get<CompactXrefSection>(h)));
        if (!account(*hybrid)) return std::nullopt;
        std::vector<std::uint32_t> numbers;
        section_object_numbers(*hybrid, numbers);
        for (std::uint32_t n : numbers) {
          auto he = lookup_section_entry(*hybrid, n, file);
          auto me = lookup_section_entry(*main, n, file);
          if (he && me && !me->is_free() && !(*he == *me)) return std::nullopt;
        }
      }
    }
    index.highest_object = std::max(index.highest_object, main->highest_object);
    index.has_usable_entry = index.has_usable_entry || main->has_entries;
    if (hybrid) {
      index.highest_object = std::max(index.highest_object, hybrid->highest_object);
      index.has_usable_entry = index.has_usable_entry || hybrid->has_entries;
    }
    index.sections.push_back(LayeredSection{main, hybrid});
    if (!held) held = main->trailer;
    current = next_section(
        doc, x, main->trailer, [&](std::uint32_t n) { return lookup_xref_entry(whole, n, file); }, warnings);
  }
  if (!held) return std::nullopt;
  std::reverse(infos.begin(), infos.end());
  strip_trailer(*held);
  std::int64_t size = read_size_value(*held).value_or(0);
  if (size < 1 || size > 0xFFFFFFFFll || static_cast<std::uint64_t>(size) <= index.highest_object)
    return std::nullopt;
  out_warnings.insert(out_warnings.end(), warnings.begin(), warnings.end());
  XrefChain chain;
  chain.trailer = std::move(*held);
  chain.sections = std::move(infos);
  chain.index = std::move(whole);
  return chain;
}

[[nodiscard]] PdfResult<XrefChain> read_merged(const Document& doc, std::uint64_t start, Warnings& warnings) {
  const ByteView file = doc.data();
  std::unordered_set<std::uint64_t> visited;
  auto merged = std::make_shared<XrefMap>();
  std::vector<XrefSectionInfo> infos;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> verify;
  auto notes = std::make_shared<std::vector<std::string>>();
  std::unordered_set<std::uint32_t> noted;
  bool checking = true;
  std::uint64_t counter = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<const XrefMap>> hybrid_cache;  // null: unreadable
  std::uint64_t cached_entries = 0;
  std::optional<Dictionary> held;
  auto check_generations = [&](const XrefMap& m) {
    if (!checking) return;
    for (const auto& [n, e] : m) {
      if (!check_header_generation(file, doc.header_offset, n, e, noted, *notes)) {
        checking = false;
        return;
      }
    }
  };
  std::optional<std::uint64_t> current = start;
  while (current) {
    const std::uint64_t x = *current;
    if (!visited.insert(x).second || visited.size() > kMaxChainSections) {
      warnings.push_back(fmt::format("cross-reference chain loops at offset {}; stopped", x));
      break;
    }
    XrefMap s;
    std::vector<std::uint32_t> v;
    const std::uint64_t counter_before = counter;
    auto read = read_xref_section(doc, x, s, v, counter, warnings);
    bool retried = false;
    if (!read) {
      if (doc.header_offset > 0) {
        warnings.push_back(fmt::format("xref at {} unreadable ({}); retrying relative to the header", x,
                                       read.error().text()));
        s.clear();
        v.clear();
        counter = counter_before;
        read = read_xref_section(doc, sat_add(x, doc.header_offset), s, v, counter, warnings);
        if (!read) return std::unexpected(std::move(read.error()));
        retried = true;
      } else {
        if (!infos.empty())
          warnings.push_back(
              fmt::format("older cross-reference section at {} is unreadable: {}", x, read.error().text()));
        return std::unexpected(std::move(read.error()));
      }
    }
    infos.push_back(XrefSectionInfo{x, read->from_stream, retried});
    check_generations(s);
    if (auto y = xrefstm_offset(read->trailer)) {
      if (auto it = hybrid_cache.find(*y); it != hybrid_cache.end()) {
        warnings.push_back(
            fmt::format("hybrid /XRefStm at {} named again by the section at {}; read once", *y, x));
        if (it->second) {
          for (const auto& [n, e] : s) {
            if (e.is_free()) continue;
            auto c = it->second->find(n);
            if (c != it->second->end() && !(c->second == e)) v.push_back(n);
          }
        }
      } else {
        XrefMap h;
        auto hr = read_xref_section(doc, *y, h, v, counter, warnings);
        if (!hr) {
          warnings.push_back(fmt::format("hybrid /XRefStm at {} unreadable: {}", *y, hr.error().text()));
          hybrid_cache.emplace(*y, nullptr);
        } else {
          check_generations(h);
          for (const auto& [n, e] : h) {
            auto it2 = s.find(n);
            if (it2 == s.end()) {
              s.emplace(n, e);
            } else if (it2->second.is_free()) {
              it2->second = e;
            } else if (!(it2->second == e)) {
              v.push_back(n);
            }
          }
          if (cached_entries + h.size() < 0x800000) {
            cached_entries += h.size();
            hybrid_cache.emplace(*y, std::make_shared<const XrefMap>(std::move(h)));
          }
        }
      }
    }
    if (counter > kMergedMaxEntries)
      return std::unexpected(PdfError::syntax(
          fmt::format("cross-reference chain lists more than {} entries", kMergedMaxEntries), x));
    for (std::uint32_t n : v) verify.emplace_back(x, n);
    for (auto& [n, e] : s) merged->emplace(n, e);
    if (!held) held = read->trailer;
    current = next_section(
        doc, x, read->trailer,
        [&](std::uint32_t n) -> std::optional<XrefEntry> {
          auto it = merged->find(n);
          if (it == merged->end()) return std::nullopt;
          return it->second;
        },
        warnings);
  }
  std::reverse(infos.begin(), infos.end());
  XrefChain chain;
  if (held) {
    strip_trailer(*held);
    chain.trailer = std::move(*held);
  }
  chain.sections = std::move(infos);
  chain.index = MergedIndex{merged, notes};
  chain.objects_to_verify = std::move(verify);
  return chain;
}

}  // namespace

PdfResult<XrefChain> read_xref_chain(const Document& doc, Warnings& warnings) {
  auto start = find_startxref(doc.data());
  if (!start) return std::unexpected(std::move(start.error()));
  if (auto layered = read_layered(doc, *start, warnings)) return std::move(*layered);
  return read_merged(doc, *start, warnings);
}

}  // namespace tarvel
