// Opening a document: header, cross-reference chain, a check of the chain against the
// object headers, the security handler and, when the chain does not lead to a catalogue,
// a rebuild of the index from the object headers, object streams and trailers in the file.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "bridge.hpp"
#include "quilo/base/text.hpp"
#include "stores.hpp"
#include "tarvel/crypt/secret_bytes.hpp"
#include "tarvel/parser.hpp"
#include "tarvel/xref_reader.hpp"

namespace tarvel {
namespace {

constexpr std::string_view kRemovedTrailerKeys[] = {"Prev",  "XRefStm", "Type",        "W",
                                                    "Index", "Filter",  "DecodeParms", "Length"};

std::string lossy_trimmed(std::string_view raw) {
  // Invalid UTF-8 becomes U+FFFD; the version is at most three bytes long.
  return std::string(quilo::text::trim_white_space(quilo::text::to_valid_utf8(raw)));
}

void strip_trailer(Dictionary& trailer) {
  for (auto key : kRemovedTrailerKeys) trailer.remove(key);
}

bool empty_cache(Document& doc) {
  auto ok = doc.object_cache->with([](ObjectCacheState& c) {
    c = ObjectCacheState{};
    return true;
  });
  return ok.has_value();
}

bool valid_catalog(const Document& doc) {
  const Object* root = doc.trailer.get("Root");
  auto ref = root ? root->as_reference() : std::nullopt;
  if (!ref) return false;
  auto got = get_object(doc, *ref);
  if (!got) return false;
  const Dictionary* d = (*got)->as_dictionary();
  if (!d) return false;
  const Object* type = d->get("Type");
  return (type && type->is_name("Catalog")) || d->contains("Pages");
}

// Step 4: objects the chain leaves out although the file holds their headers.
void complete_from_headers(Document& doc, std::vector<std::pair<std::uint64_t, std::uint32_t>>& verify) {
  const ByteView file = doc.data();
  auto obj0 = lookup_xref_entry(doc, 0);
  bool all_listed = true;
  for (const auto& [off, n] : verify) {
    if (!lookup_xref_entry(doc, n)) {
      all_listed = false;
      break;
    }
  }
  if (!(obj0 && obj0->in_use()) && all_listed) return;
  auto headers = std::make_shared<HeaderMap>();
  for (const auto& h : scan_object_headers(file))
    (*headers)[h.number] = HeaderLocation{h.offset, h.generation};
  doc.headers = headers;
  XrefMap m;
  if (const auto* merged = std::get_if<MergedIndex>(doc.xref.get())) {
    m = *merged->map;
  } else {
    std::vector<std::uint32_t> numbers;
    for (const auto& s : std::get<LayeredIndex>(*doc.xref).sections) {
      if (s.main) section_object_numbers(*s.main, numbers);
      if (s.hybrid) section_object_numbers(*s.hybrid, numbers);
    }
    for (std::uint32_t n : numbers) {
      if (m.contains(n)) continue;
      if (auto e = lookup_xref_entry(*doc.xref, n, file)) m.emplace(n, *e);
    }
  }
  std::set<std::uint32_t> set_a;
  if (obj0 && obj0->in_use()) {
    for (const auto& info : doc.sections) {
      if (info.is_stream) continue;
      std::uint64_t pos = info.offset;
      if (info.retried)
        pos = pos > std::numeric_limits<std::uint64_t>::max() - doc.header_offset
                  ? std::numeric_limits<std::uint64_t>::max()
                  : pos + doc.header_offset;
      pos = std::min<std::uint64_t>(pos, file.size());
      Parser p(file, static_cast<std::size_t>(pos));
      if (!expect_keyword(p, "xref")) continue;
      auto a = parse_object(p, 0);
      if (!a || a->as_integer() != 0) continue;
      auto b = parse_object(p, 0);
      if (!b || !b->as_integer()) continue;
      const std::int64_t count = *b->as_integer();
      skip_whitespace(p);
      std::string_view off = read_token(p);
      skip_whitespace(p);
      (void)read_token(p);
      skip_whitespace(p);
      std::string_view type = read_token(p);
      auto o = parse_unsigned_token(off);
      if (o && *o != 0 && type == "n" && count >= 1 && count <= 0xFFFFFFFFll)
        set_a.insert(static_cast<std::uint32_t>(count));
    }
  }
  std::set<std::uint32_t> set_b;
  for (const auto& [off, n] : verify) set_b.insert(n);
  std::uint64_t added = 0;
  for (const auto& [n, loc] : *headers) {
    if (n == 0 || m.contains(n)) continue;
    if (set_a.contains(n) || set_b.contains(n)) {
      m.emplace(n, XrefEntry::in_use(loc.offset, loc.generation));
      ++added;
    }
  }
  if (added != 0) {
    doc.warnings.push_back(fmt::format(
        "the cross-reference data leaves out {} objects the file contains; located them by their object headers",
        added));
    doc.xref =
        std::make_shared<const XrefIndex>(MergedIndex{std::make_shared<const XrefMap>(std::move(m)), {}});
  }
}

std::vector<std::size_t> find_all(ByteView file, std::string_view needle, std::size_t step) {
  std::vector<std::size_t> out;
  std::size_t from = 0;
  while (auto hit = find_bytes(file, needle, from, file.size())) {
    out.push_back(*hit);
    from = *hit + step;
  }
  return out;
}

// Step 7: the index rebuilt from object headers.
[[nodiscard]] PdfResult<void> repair(Document& doc) {
  const ByteView file = doc.data();
  const std::size_t n = file.size();
  const auto headers = scan_object_headers(file);
  const auto xref_marks = find_all(file, "/XRef", 1);
  XrefMap r;
  std::vector<std::uint32_t> order;
  std::vector<std::uint64_t> stream_candidates;
  for (const auto& h : headers) {
    r[h.number] = XrefEntry::in_use(h.offset, h.generation);
    order.push_back(h.number);
    auto it = std::lower_bound(xref_marks.begin(), xref_marks.end(), h.end);
    const std::uint64_t window_end = std::min<std::uint64_t>(
        n, h.end > std::numeric_limits<std::uint64_t>::max() - 1024 ? n : h.end + 1024);
    if (it != xref_marks.end() && *it + 5 <= window_end) stream_candidates.push_back(h.offset);
  }
  if (r.empty()) return std::unexpected(PdfError::syntax("no objects found", 0));
  doc.xref = std::make_shared<const XrefIndex>(MergedIndex{std::make_shared<const XrefMap>(r), {}});
  if (!empty_cache(doc)) return std::unexpected(PdfError::lock_poisoned());
  for (std::uint32_t number : order) {
    auto loaded = load_object(doc, number);
    if (!loaded) continue;
    const Stream* s = (*loaded)->as_stream();
    if (!s) continue;
    const Object* type = s->dict.get("Type");
    if (!type || !type->is_name("ObjStm")) continue;
    auto os = load_object_stream(doc, number);
    if (!os) continue;
    const auto& entries = (*os)->entries;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (!entries[k].valid || r.contains(entries[k].number)) continue;
      r[entries[k].number] =
          XrefEntry::compressed(number, static_cast<std::uint32_t>(std::min<std::size_t>(k, 0xFFFFFFFFu)));
    }
  }
  const std::size_t rebuilt = r.size();
  doc.xref =
      std::make_shared<const XrefIndex>(MergedIndex{std::make_shared<const XrefMap>(std::move(r)), {}});
  if (!empty_cache(doc)) return std::unexpected(PdfError::lock_poisoned());

  std::optional<Dictionary> chosen;
  std::uint8_t chosen_rank = 2;
  std::uint64_t chosen_pos = 0;
  auto consider = [&](std::uint64_t pos, const Dictionary& d) {
    TrailerScore score = score_trailer_candidate(doc, pos, d);
    if (score.score == 2) return;
    if (!chosen || score.score > chosen_rank || (score.score == chosen_rank && pos > chosen_pos)) {
      chosen = d;
      chosen_rank = score.score;
      chosen_pos = pos;
    }
  };
  // Trailers that do not overlap take at most the file's length to parse all together. The
  // parses share a budget of twice that, so keywords nested in one another (each opening an
  // object that runs to the end of the file) cannot make the search quadratic.
  std::uint64_t trailer_budget = 2 * static_cast<std::uint64_t>(n) + (1u << 20);
  for (std::size_t at : find_all(file, "trailer", 7)) {
    const std::size_t from = at + 7;
    const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(n - from, trailer_budget));
    Parser p(file.first(from + window), from);
    auto t = parse_object(p, 0);
    trailer_budget -= std::min<std::uint64_t>(trailer_budget, p.position - from);
    if (t && t->as_dictionary()) consider(at, *t->as_dictionary());
  }
  for (std::uint64_t at : stream_candidates) {
    if (chosen && chosen_rank == 1 && at < chosen_pos) continue;
    auto parsed =
        parse_indirect_object(file, doc.bytes, at, LengthResolver{}, doc.endstreams.get(), doc.overrun.get());
    if (!parsed) continue;
    const Stream* s = parsed->object.as_stream();
    if (!s) continue;
    const Object* type = s->dict.get("Type");
    if (type && type->is_name("XRef")) consider(at, s->dict);
  }
  if (!chosen) {
    for (std::uint32_t number : list_live_objects(doc)) {
      auto loaded = load_object(doc, number);
      if (!loaded) continue;
      const Dictionary* d = (*loaded)->as_dictionary();
      if (!d) continue;
      const Object* type = d->get("Type");
      if (type && type->is_name("Catalog")) {
        Dictionary t;
        t.set("Root", Object::reference(number, object_generation(doc, number)));
        chosen = std::move(t);
        break;
      }
    }
    if (!chosen) return std::unexpected(PdfError::syntax("no document catalog found", 0));
  }
  strip_trailer(*chosen);
  doc.trailer = std::move(*chosen);
  doc.sections.clear();
  doc.warnings.push_back(fmt::format("rebuilt cross-reference index from {} object headers", rebuilt));
  return {};
}

void layered_generation_checks(Document& doc) {
  const ByteView file = doc.data();
  std::unordered_set<std::uint32_t> reported;
  for (const auto& section : std::get<LayeredIndex>(*doc.xref).sections) {
    for (const auto* table : {section.main.get(), section.hybrid.get()}) {
      if (!table) continue;
      std::vector<std::uint32_t> numbers;
      section_object_numbers(*table, numbers);
      for (std::uint32_t number : numbers) {
        auto e = lookup_section_entry(*table, number, file);
        if (!e) continue;
        if (!check_header_generation(file, doc.header_offset, number, *e, reported, doc.warnings)) return;
      }
    }
  }
}

}  // namespace

PdfResult<Document> open_pdf_document(SharedBytes bytes, std::optional<std::string> password) {
  // The password is ours from here on: overwrite it whichever way open returns.
  struct PasswordWipe {
    std::optional<std::string>& password;
    ~PasswordWipe() { wipe_password(password); }
  } password_wipe{password};
  if (!bytes) bytes = std::make_shared<const Bytes>();
  Document doc;
  doc.bytes = bytes;
  doc.decode_budget = std::make_shared<DecodeBudget>(decode_budget_for(bytes ? bytes->size() : 0));
  const ByteView file = doc.data();
  const std::size_t n = file.size();
  if (auto p = find_bytes(file, "%PDF-", 0, 1024)) {
    doc.header_offset = *p;
    const std::size_t from = *p + 5;
    const std::size_t to = std::min(n, *p + 8);
    doc.version =
        lossy_trimmed(std::string_view(reinterpret_cast<const char*>(file.data()) + from, to - from));
  } else if (find_bytes(file, " obj", 0, 4096)) {
    doc.version = "1.4";
    doc.warnings.push_back("the %PDF- header is missing; reading the file as PDF 1.4");
  } else {
    return std::unexpected(PdfError::not_pdf());
  }

  bool repair_needed = false;
  bool security_called = false;
  auto chain = read_xref_chain(doc, doc.warnings);
  if (!chain) {
    doc.warnings.push_back(fmt::format("cross-reference data unreadable ({}); rebuilding from object headers",
                                       chain.error().text()));
    repair_needed = true;
  } else {
    doc.trailer = std::move(chain->trailer);
    doc.xref = std::make_shared<const XrefIndex>(std::move(chain->index));
    doc.sections = std::move(chain->sections);
    doc.objects_to_verify = std::move(chain->objects_to_verify);
    complete_from_headers(doc, doc.objects_to_verify);
    if (const Object* encrypt = doc.trailer.get("Encrypt")) {
      security_called = true;
      Object value = *encrypt;
      if (auto set = detail::set_up_security(doc, value, password); !set)
        return std::unexpected(std::move(set.error()));
    }
    if (valid_catalog(doc)) {
      if (doc.sections.size() == 1) {
        const Dictionary* catalog = nullptr;
        SharedObject root;
        if (auto ref = doc.trailer.get("Root")->as_reference())
          if (auto got = get_object(doc, *ref)) root = *got;
        if (root) catalog = root->as_dictionary();
        const Object* pages = catalog ? catalog->get("Pages") : nullptr;
        if (!(pages && resolve(doc, *pages)->as_dictionary())) {
          auto first = find_bytes(file, "startxref", 0, n);
          if (first && find_bytes(file, "startxref", *first + 9, n)) {
            doc.warnings.push_back(
                "the file's last update has no /Prev link to its earlier revisions, so their objects (the page tree "
                "among them) are unreachable through the cross-reference chain; rebuilding from object headers");
            doc.unlinked_revisions = true;
            repair_needed = true;
          }
        }
      }
    } else {
      if (!xref_index_empty(*doc.xref))
        doc.warnings.push_back(
            "cross-reference data does not lead to a valid catalog; rebuilding from object headers");
      repair_needed = true;
    }
  }
  if (repair_needed) {
    if (auto r = repair(doc); !r) return std::unexpected(std::move(r.error()));
  }

  if (const auto* merged = std::get_if<MergedIndex>(doc.xref.get())) {
    if (merged->generation_notes)
      doc.warnings.insert(doc.warnings.end(), merged->generation_notes->begin(),
                          merged->generation_notes->end());
  } else {
    layered_generation_checks(doc);
  }
  if ((repair_needed || !security_called) && doc.trailer.contains("Encrypt")) {
    Object value = *doc.trailer.get("Encrypt");
    if (auto set = detail::set_up_security(doc, value, password); !set)
      return std::unexpected(std::move(set.error()));
  }
  std::uint64_t highest = 0;
  if (const auto* merged = std::get_if<MergedIndex>(doc.xref.get())) {
    if (merged->map && merged->map->contains(0xFFFFFFFFu)) {
      auto copy = std::make_shared<XrefMap>(*merged->map);
      copy->erase(0xFFFFFFFFu);
      doc.xref = std::make_shared<const XrefIndex>(MergedIndex{std::move(copy), merged->generation_notes});
      doc.warnings.push_back("skipped exhausted xref object number 4294967295");
    }
    const auto& map = *std::get<MergedIndex>(*doc.xref).map;
    if (!map.empty()) highest = map.rbegin()->first;
  } else {
    highest = std::get<LayeredIndex>(*doc.xref).highest_object;
  }
  std::int64_t size = 0;
  if (const Object* s = doc.trailer.get("Size")) size = s->whole_number().value_or(0);
  if (size < 1) size = 0;
  std::uint64_t size_value = static_cast<std::uint64_t>(size);
  if (size_value >= 0xFFFFFFFFull) {
    doc.warnings.push_back("exhausted trailer /Size; new objects use unused object numbers");
    size_value = 0xFFFFFFFFull;
  }
  const std::uint64_t next = highest >= 0xFFFFFFFFull ? 0xFFFFFFFFull : highest + 1;
  doc.next_object_number = static_cast<std::uint32_t>(std::max(next, size_value));
  if (doc.overrun && doc.overrun->spent())
    doc.warnings.push_back(fmt::format(
        "objects run on into the objects after them; past {} bytes of such overlap each object ends at the next "
        "object header or endobj",
        OverrunGuard::budget_for(n)));
  return doc;
}

}  // namespace tarvel
