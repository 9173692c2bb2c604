// The object loader: objects on demand by number or reference, found again when their
// offsets are wrong, cached with the objects they were built from, and bounded per thread
// by a cycle guard and resolution budgets.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "bridge.hpp"
#include "skipper.hpp"
#include "stores.hpp"
#include "tarvel/parser.hpp"

namespace tarvel {
namespace {

struct LengthCacheEntry {
  bool found = false;
  std::int64_t value = 0;
  bool overlay_used = false;
  Dependencies dependencies;
};

struct Recorder {
  std::vector<std::uint32_t> recorded;
  std::uint32_t depth = 0;
  std::uint64_t epoch = 0;
};

struct ThreadState {
  std::vector<std::uint32_t> loading;
  std::unordered_map<std::uint64_t, LengthCacheEntry> length_cache;
  std::uint32_t budget_nesting = 0;
  std::uint32_t resolutions = 0;
  std::uint32_t refusals = 0;
  std::uint32_t scan_nesting = 0;
  std::uint32_t scan_resolutions = 0;
  std::uint64_t overlay_uses = 0;
  Recorder recorder;
};

thread_local ThreadState tls;

void sat_inc(std::uint32_t& v) {
  if (v != std::numeric_limits<std::uint32_t>::max()) ++v;
}

// --- dependency recording -------------------------------------------------------------

void record(std::uint32_t n, const Dependencies* deps = nullptr) {
  Recorder& r = tls.recorder;
  if (r.depth == 0) return;
  if (deps && !deps->complete) {
    ++r.epoch;
    return;
  }
  const std::size_t extra = deps ? deps->size() : 0;
  if (r.recorded.size() + extra < kMaxRecorded) {
    r.recorded.push_back(n);
    if (extra) r.recorded.insert(r.recorded.end(), deps->numbers->begin(), deps->numbers->end());
  } else {
    ++r.epoch;
  }
}

struct Scope {
  std::size_t start;
  std::uint64_t epoch;
};

Scope open_scope() {
  Recorder& r = tls.recorder;
  sat_inc(r.depth);
  return Scope{r.recorded.size(), r.epoch};
}

Dependencies scope_dependencies(const Scope& s) {
  const Recorder& r = tls.recorder;
  if (r.epoch != s.epoch) return Dependencies{false, nullptr};
  std::vector<std::uint32_t> list(
      r.recorded.begin() + static_cast<std::ptrdiff_t>(std::min(s.start, r.recorded.size())),
      r.recorded.end());
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (list.size() > kMaxDependencies) return Dependencies{false, nullptr};
  if (list.empty()) return Dependencies{true, nullptr};
  return Dependencies{true, std::make_shared<const std::vector<std::uint32_t>>(std::move(list))};
}

void close_scope() {
  Recorder& r = tls.recorder;
  if (r.depth < 2) r.recorded.clear();
  if (r.depth > 0) --r.depth;
}

// --- budgets --------------------------------------------------------------------------

void enter_budget() {
  if (tls.budget_nesting == 0) {
    tls.resolutions = 0;
    tls.refusals = 0;
  }
  sat_inc(tls.budget_nesting);
}
void leave_budget() {
  if (tls.budget_nesting > 0) --tls.budget_nesting;
}

// --- caches ---------------------------------------------------------------------------

using LookupResult = std::optional<std::variant<SharedObject, PdfError>>;

[[nodiscard]] PdfResult<LookupResult> cache_lookup(const Document& doc, std::uint32_t n) {
  auto got = doc.object_cache->with([&](ObjectCacheState& c) -> LookupResult {
    auto it = c.entries.find(n);
    if (it == c.entries.end() || !dependencies_valid(doc, it->second.dependencies)) return std::nullopt;
    record(n, &it->second.dependencies);
    return it->second.value;
  });
  if (!got) return std::unexpected(PdfError::lock_poisoned());
  return std::move(*got);
}

[[nodiscard]] PdfResult<void> cache_insert(const Document& doc, std::uint32_t n,
                                           const PdfResult<SharedObject>& result, const Dependencies& deps) {
  CachedObject entry;
  if (result) {
    entry.value = *result;
    entry.size = estimate_object_size(**result, doc.bytes);
  } else {
    entry.value = result.error();
  }
  entry.dependencies = deps;
  auto inserted = doc.object_cache->with([&](ObjectCacheState& c) {
    auto it = c.entries.find(n);
    if (it != c.entries.end()) {
      c.total -= std::min(c.total, it->second.size);
      it->second = entry;
    } else {
      c.entries.emplace(n, entry);
    }
    c.total = c.total > std::numeric_limits<std::uint64_t>::max() - entry.size
                  ? std::numeric_limits<std::uint64_t>::max()
                  : c.total + entry.size;
    return true;
  });
  if (!inserted) return std::unexpected(PdfError::lock_poisoned());
  auto trimmed = doc.object_cache->with([&](ObjectCacheState& c) {
    if (c.entries.size() > kObjectCacheMaxEntries || c.total > kObjectCacheMaxBytes) {
      auto keep = c.entries.find(n);
      ObjectCacheState fresh;
      if (keep != c.entries.end()) {
        fresh.total = keep->second.size;
        fresh.entries.emplace(n, std::move(keep->second));
      }
      c = std::move(fresh);
    }
    return true;
  });
  if (!trimmed) return std::unexpected(PdfError::lock_poisoned());
  return {};
}

// --- loading --------------------------------------------------------------------------

[[nodiscard]] std::optional<std::int64_t> length_trampoline(void* ctx, std::uint32_t n, std::uint16_t g) {
  return resolve_length(*static_cast<const Document*>(ctx), n, g);
}

LengthResolver resolver_for(const Document& doc) {
  return LengthResolver{const_cast<Document*>(&doc), &length_trampoline};
}

bool must_decrypt(const Document& doc, std::uint32_t n) {
  if (!doc.security) return false;
  if (doc.encrypt_number && *doc.encrypt_number == n) return false;
  if (doc.no_decrypt && doc.no_decrypt->contains(n)) return false;
  return true;
}

Object decrypt_if_needed(const Document& doc, Object object, std::uint32_t n, std::uint16_t g) {
  if (!must_decrypt(doc, n)) return object;
  return detail::decrypt_loaded(doc, object, n, g);
}

[[nodiscard]] PdfResult<SharedObject> load_from_file(const Document& doc, std::uint32_t n) {
  auto entry = lookup_xref_entry(doc, n);
  if (!entry || entry->is_free()) return share(Object::null());
  if (entry->is_compressed()) {
    auto obj = read_compressed_object(doc, entry->stream_number, entry->stream_index, n);
    if (!obj) return std::unexpected(std::move(obj.error()));
    return share(std::move(*obj));
  }
  const ByteView file = doc.data();
  std::vector<std::uint64_t> places{entry->offset};
  if (doc.header_offset != 0) {
    const std::uint64_t o = entry->offset;
    places.push_back(o > std::numeric_limits<std::uint64_t>::max() - doc.header_offset
                         ? std::numeric_limits<std::uint64_t>::max()
                         : o + doc.header_offset);
  }
  if (doc.headers) {
    auto it = doc.headers->find(n);
    if (it != doc.headers->end()) places.push_back(it->second.offset);
  }
  for (std::uint64_t at : places) {
    auto parsed = parse_indirect_object(file, doc.bytes, at, resolver_for(doc), doc.endstreams.get(),
                                        doc.overrun.get());
    if (parsed && parsed->number == n)
      return share(decrypt_if_needed(doc, std::move(parsed->object), parsed->number, parsed->generation));
  }
  if (auto scanned = scan_for_object(doc, n))
    return share(decrypt_if_needed(doc, std::move(scanned->object), scanned->number, scanned->generation));
  return std::unexpected(PdfError::object_missing(n));
}

bool overlay_accepts(const OverlayEntry& e, std::uint16_t g) {
  switch (e.state) {
    case OverlayEntry::State::Set: return e.generation == g;
    case OverlayEntry::State::SetTwoGenerations: return e.generation == g || e.second_generation == g;
    case OverlayEntry::State::Deleted: return false;
  }
  return false;
}

}  // namespace

bool dependencies_valid(const Document& doc, const Dependencies& deps) {
  if (doc.overlay.empty()) return true;
  if (!deps.complete) return false;
  if (deps.numbers)
    for (std::uint32_t n : *deps.numbers)
      if (doc.overlay.contains(n)) return false;
  return true;
}

ResolveNesting::ResolveNesting() { enter_budget(); }
ResolveNesting::~ResolveNesting() { leave_budget(); }

PdfResult<SharedObject> load_object(const Document& doc, std::uint32_t n) {
  if (auto it = doc.overlay.find(n); it != doc.overlay.end()) {
    record(n);
    ++tls.overlay_uses;
    if (it->second.state == OverlayEntry::State::Deleted || !it->second.object) return share(Object::null());
    return it->second.object;
  }
  auto hit = cache_lookup(doc, n);
  if (!hit) return std::unexpected(std::move(hit.error()));
  if (*hit) {
    if (auto* obj = std::get_if<SharedObject>(&**hit)) return *obj;
    return std::unexpected(std::get<PdfError>(**hit));
  }
  record(n);
  auto& stack = tls.loading;
  if (stack.size() >= kMaxLoadingStack || std::find(stack.begin(), stack.end(), n) != stack.end())
    return std::unexpected(PdfError::syntax(fmt::format("reference cycle while loading object {}", n), 0));
  stack.push_back(n);
  enter_budget();
  struct Unwind {
    ~Unwind() {
      leave_budget();
      tls.loading.pop_back();
      if (tls.loading.empty()) tls.length_cache.clear();
    }
  } unwind;
  Scope scope = open_scope();
  const std::uint64_t uses_before = tls.overlay_uses;
  PdfResult<SharedObject> result = load_from_file(doc, n);
  Dependencies deps = scope_dependencies(scope);
  close_scope();
  const bool poisoned = !result && result.error().kind() == PdfError::Kind::LockPoisoned;
  if (tls.overlay_uses != uses_before || poisoned) return result;
  if (auto cached = cache_insert(doc, n, result, deps); !cached)
    return std::unexpected(std::move(cached.error()));
  return result;
}

PdfResult<SharedObject> get_object(const Document& doc, ObjectId id) {
  const std::uint32_t n = id.number;
  bool accepted = false;
  auto ov = doc.overlay.find(n);
  if (ov != doc.overlay.end()) {
    accepted = overlay_accepts(ov->second, id.generation);
  } else if (auto entry = lookup_xref_entry(doc, n)) {
    if (entry->in_use()) {
      if (entry->generation == id.generation) {
        accepted = true;
      } else {
        auto h = probe_object_header(doc.data(), n, entry->offset);
        if (!h && doc.header_offset != 0 &&
            entry->offset <= std::numeric_limits<std::uint64_t>::max() - doc.header_offset)
          h = probe_object_header(doc.data(), n, entry->offset + doc.header_offset);
        accepted = h && h->generation == id.generation;
      }
    } else if (entry->is_compressed()) {
      accepted = id.generation == 0;
    }
  }
  if (accepted) return load_object(doc, n);
  if (ov != doc.overlay.end()) ++tls.overlay_uses;
  record(n);
  return share(Object::null());
}

SharedObject resolve(const Document& doc, const Object& object) {
  auto ref = object.as_reference();
  if (!ref) return share(object);
  auto got = get_object(doc, *ref);
  if (!got) return share(Object::null());
  SharedObject current = std::move(*got);
  for (int hop = 0; hop < kMaxReferenceHops; ++hop) {
    auto next = current->as_reference();
    if (!next) break;
    auto again = get_object(doc, *next);
    if (!again) return share(Object::null());
    current = std::move(*again);
  }
  return current;
}

SharedObject resolve_within_budget(const Document& doc, const Object& object) {
  static const SharedObject null_object = share(Object::null());
  if (tls.budget_nesting == 0) {
    tls.resolutions = 0;
    tls.refusals = 0;
  }
  if (tls.resolutions >= kResolveBudget) {
    sat_inc(tls.refusals);
    return null_object;
  }
  ++tls.resolutions;
  if (object.is_reference()) return resolve(doc, object);
  return SharedObject(SharedObject(), &object);
}

std::uint32_t resolve_budget_refusals() { return tls.refusals; }

std::optional<std::int64_t> resolve_length(const Document& doc, std::uint32_t n, std::uint16_t g) {
  if (doc.overlay.contains(n)) ++tls.overlay_uses;
  const std::uint64_t key = (static_cast<std::uint64_t>(n) << 16) | g;
  const bool loading = !tls.loading.empty();
  if (loading) {
    auto it = tls.length_cache.find(key);
    if (it != tls.length_cache.end()) {
      record(n, &it->second.dependencies);
      if (it->second.overlay_used) ++tls.overlay_uses;
      if (it->second.found) return it->second.value;
      return std::nullopt;
    }
  }
  record(n);
  Scope scope = open_scope();
  const std::uint64_t uses_before = tls.overlay_uses;
  std::optional<std::int64_t> value;
  if (auto got = get_object(doc, ObjectId{n, g})) {
    if (auto i = (*got)->as_integer()) value = *i;
    else if (auto r = (*got)->as_real()) value = whole_number_of(*r);
  }
  if (!tls.loading.empty()) {
    LengthCacheEntry e;
    e.found = value.has_value();
    e.value = value.value_or(0);
    e.overlay_used = tls.overlay_uses != uses_before;
    e.dependencies = scope_dependencies(scope);
    tls.length_cache[key] = std::move(e);
  }
  close_scope();
  return value;
}

namespace {
struct ScanContext {
  const Document* doc;
};
[[nodiscard]] std::optional<std::int64_t> scan_length(void* ctx, std::uint32_t n, std::uint16_t g) {
  if (tls.scan_resolutions >= kResolveBudget) return std::nullopt;
  ++tls.scan_resolutions;
  return resolve_length(*static_cast<ScanContext*>(ctx)->doc, n, g);
}
}  // namespace

namespace {

// Every place where "n " (n in decimal, at the start or after white space) begins a header
// "n g obj", in one forward pass. The header is read with a skipper that walks a comment line
// once, and a digit run that is no such place is passed as a whole.
std::vector<SearchPlaces::Place> find_search_places(ByteView file) {
  std::vector<SearchPlaces::Place> out;
  CommentSkipper skipper(file);
  const std::size_t size = file.size();
  std::size_t p = 0;
  while (p < size) {
    const std::uint8_t c = file[p];
    if (c < '0' || c > '9' || (p > 0 && !is_pdf_whitespace(file[p - 1]))) {
      ++p;
      continue;
    }
    std::size_t q = p;
    std::uint64_t value = 0;
    while (q < size && file[q] >= '0' && file[q] <= '9') {
      if (value <= 0xFFFFFFFFull) value = value * 10 + (file[q] - '0');
      ++q;
    }
    // Only a number written as the search writes it ("n " without leading zeros) is found.
    const bool written = q < size && file[q] == ' ' && value <= 0xFFFFFFFFull && (q - p == 1 || c != '0');
    if (written) {
      Parser header(file, q);
      header.position = skipper.skip(header.position);
      if (parse_unsigned_token(read_token(header))) {
        header.position = skipper.skip(header.position);
        if (expect_keyword(header, "obj"))
          out.push_back(SearchPlaces::Place{static_cast<std::uint32_t>(value), p, header.position});
      }
    }
    p = q;
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<ScannedObject> scan_for_object(const Document& doc, std::uint32_t n) {
  if (doc.absent) {
    auto listed = doc.absent->with([&](std::unordered_set<std::uint32_t>& s) { return s.contains(n); });
    if (listed && *listed) return std::nullopt;
  }
  if (tls.scan_nesting == 0) tls.scan_resolutions = 0;
  sat_inc(tls.scan_nesting);
  const ByteView file = doc.data();
  ScanContext ctx{&doc};
  std::optional<ScannedObject> candidate;
  std::vector<SearchPlaces::Place> local;
  const std::vector<SearchPlaces::Place>* all = &local;
  if (doc.search_places) {
    SearchPlaces& places = *doc.search_places;
    std::call_once(places.once, [&] { places.places = find_search_places(file); });
    all = &places.places;
  } else {
    local = find_search_places(file);
  }
  auto it = std::lower_bound(all->begin(), all->end(), SearchPlaces::Place{n, 0, 0});
  // Places inside one comment all reach the same header after it and would parse to the same
  // object: only the first of them is parsed.
  std::optional<std::size_t> last_header_end;
  for (; it != all->end() && it->number == n; ++it) {
    if (last_header_end == it->header_end) continue;
    last_header_end = it->header_end;
    auto parsed = parse_indirect_object(file, doc.bytes, it->position, LengthResolver{&ctx, &scan_length},
                                        doc.endstreams.get(), doc.overrun.get());
    if (parsed && parsed->number == n)
      candidate = ScannedObject{parsed->number, parsed->generation, std::move(parsed->object)};
  }
  if (!candidate && doc.absent)
    (void)doc.absent->with([&](std::unordered_set<std::uint32_t>& s) { return s.insert(n).second; });
  if (tls.scan_nesting > 0) --tls.scan_nesting;
  return candidate;
}

std::uint64_t estimate_object_size(const Object& object, const SharedBytes& file, unsigned depth) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto add = [](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
  if (depth > 256) return kMax;
  auto dict_cost = [&](const Dictionary& d) {
    std::uint64_t total = 56;
    for (const auto& [k, v] : d)
      total = add(add(total, k.size() + 96), estimate_object_size(v, file, depth + 1));
    return total;
  };
  switch (object.kind()) {
    case ObjectKind::String: return add(56, object.as_string()->bytes.size());
    case ObjectKind::Name: return add(56, object.as_name()->bytes.size());
    case ObjectKind::Array: {
      std::uint64_t total = 56;
      for (const Object& e : *object.as_array()) total = add(total, estimate_object_size(e, file, depth + 1));
      return total;
    }
    case ObjectKind::Dictionary: return dict_cost(*object.as_dictionary());
    case ObjectKind::Stream: {
      const Stream& s = *object.as_stream();
      std::uint64_t total = dict_cost(s.dict);
      if (s.buffer != file) total = add(total, s.end >= s.start ? s.end - s.start : 0);
      return total;
    }
    default: return 56;
  }
}

std::optional<Dependencies> cached_dependencies(const Document& doc, std::uint32_t number) {
  auto got = doc.object_cache->with([&](ObjectCacheState& c) -> std::optional<Dependencies> {
    auto it = c.entries.find(number);
    if (it == c.entries.end()) return std::nullopt;
    return it->second.dependencies;
  });
  return got ? *got : std::nullopt;
}

std::size_t object_cache_size(const Document& doc) {
  auto got = doc.object_cache->with([](ObjectCacheState& c) { return c.entries.size(); });
  return got.value_or(0);
}

std::size_t object_stream_cache_size(const Document& doc) {
  auto got = doc.stream_cache->with([](auto& m) { return m.size(); });
  return got.value_or(0);
}

// --- object streams -------------------------------------------------------------------

namespace {

constexpr std::string_view kDecodeParmKeys[] = {
    "Predictor",     "Colors",    "BitsPerComponent", "Columns",    "EarlyChange", "K",
    "Rows",          "EndOfLine", "EncodedByteAlign", "EndOfBlock", "BlackIs1",    "DamagedRowsBeforeError",
    "ColorTransform"};

std::int64_t dict_whole(const Dictionary& d, std::string_view key) {
  const Object* v = d.get(key);
  return v ? v->whole_number().value_or(0) : 0;
}

// Decodes the container with indirect filter parameters resolved.
[[nodiscard]] PdfResult<Bytes> decode_container(const Document& doc, const Stream& stream) {
  enter_budget();
  struct Leave {
    ~Leave() { leave_budget(); }
  } leave;
  if (tls.resolutions >= kResolveBudget) {
    sat_inc(tls.refusals);
    return detail::decode_stream_data(doc, stream, doc.decode_limit);
  }
  ++tls.resolutions;
  const Object* parms = stream.dict.get("DecodeParms");
  if (!parms) return detail::decode_stream_data(doc, stream, doc.decode_limit);
  std::vector<bool> crypt_positions;
  if (const Object* filter = stream.dict.get("Filter")) {
    if (const Array* a = filter->as_array()) {
      for (const Object& f : *a) crypt_positions.push_back(f.is_name("Crypt"));
    } else {
      crypt_positions.push_back(filter->is_name("Crypt"));
    }
  }
  const auto non_crypt = std::count(crypt_positions.begin(), crypt_positions.end(), false);
  if (non_crypt >= 9) return detail::decode_stream_data(doc, stream, doc.decode_limit);
  bool saw_reference = false;
  SharedObject value;
  if (parms->is_reference()) {
    saw_reference = true;
    value = resolve(doc, *parms);
  } else {
    value = SharedObject(SharedObject(), parms);
  }
  Object replacement;
  if (const Array* items = value->as_array()) {
    Array out;
    const std::size_t count = std::min(crypt_positions.size(), items->size());
    for (std::size_t i = 0; i < count; ++i)
      out.push_back(crypt_positions[i] ? Object::null()
                                       : resolve_decode_parms(doc, (*items)[i], saw_reference));
    replacement = Object::array(std::move(out));
  } else {
    replacement = resolve_decode_parms(doc, *value, saw_reference);
  }
  if (!saw_reference) return detail::decode_stream_data(doc, stream, doc.decode_limit);
  Stream copy = stream;
  copy.dict.set("DecodeParms", std::move(replacement));
  return detail::decode_stream_data(doc, copy, doc.decode_limit);
}

[[nodiscard]] PdfResult<std::shared_ptr<const ObjectStream>> build_object_stream(const Document& doc,
                                                                                 std::uint32_t s) {
  SharedObject container;
  if (auto loaded = load_object(doc, s); loaded && (*loaded)->is_stream()) container = *loaded;
  if (!container) {
    auto entry = lookup_xref_entry(doc, s);
    if (doc.overlay.contains(s) || (entry && entry->is_free()))
      return std::unexpected(PdfError::object_missing(s));
    if (auto scanned = scan_for_object(doc, s); scanned && scanned->object.is_stream())
      container =
          share(decrypt_if_needed(doc, std::move(scanned->object), scanned->number, scanned->generation));
    if (!container || !container->is_stream()) return std::unexpected(PdfError::object_missing(s));
  }
  const Stream& stream = *container->as_stream();
  const std::int64_t n = std::clamp<std::int64_t>(dict_whole(stream.dict, "N"), 0, kMaxObjectStreamPairs);
  const std::int64_t first = std::max<std::int64_t>(dict_whole(stream.dict, "First"), 0);
  auto decoded = decode_container(doc, stream);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto result = std::make_shared<ObjectStream>();
  result->data = std::make_shared<const Bytes>(std::move(*decoded));
  const ByteView data(result->data->data(), result->data->size());
  Parser p(data);
  for (std::int64_t k = 0; k < n; ++k) {
    p.value_count = 0;
    auto a = parse_object(p, 0);
    p.value_count = 0;
    if (!a || !a->as_integer()) break;
    auto b = parse_object(p, 0);
    if (!b || !b->as_integer()) break;
    const std::int64_t number = *a->as_integer();
    const std::int64_t rel = *b->as_integer();
    ObjectStreamEntry e;
    e.number = static_cast<std::uint32_t>(number);
    const bool in_range = rel >= 0 && rel <= std::numeric_limits<std::int64_t>::max() - first;
    e.offset = in_range ? static_cast<std::uint64_t>(first + rel) : 0;
    e.valid = number >= 0 && number <= 0xFFFFFFFFll && in_range && e.offset < data.size();
    result->entries.push_back(e);
  }
  std::vector<std::uint64_t> starts;
  for (std::size_t k = 0; k < result->entries.size(); ++k)
    if (result->entries[k].valid) {
      result->by_number.emplace_back(result->entries[k].number, static_cast<std::uint32_t>(k));
      starts.push_back(result->entries[k].offset);
    }
  std::sort(result->by_number.begin(), result->by_number.end());
  std::sort(starts.begin(), starts.end());
  for (ObjectStreamEntry& e : result->entries) {
    if (!e.valid) continue;
    auto [low, high] = std::equal_range(starts.begin(), starts.end(), e.offset);
    e.next_offset = high == starts.end() ? data.size() : *high;
    e.shares_offset = high - low > 1;
  }
  result->overrun = std::make_shared<OverrunGuard>(2 * static_cast<std::uint64_t>(data.size()));
  return std::shared_ptr<const ObjectStream>(std::move(result));
}

}  // namespace

PdfResult<std::shared_ptr<const ObjectStream>> load_object_stream(const Document& doc, std::uint32_t s) {
  const bool overlaid = doc.overlay.contains(s);
  if (!overlaid) {
    auto hit = doc.stream_cache->with([&](auto& m) -> std::shared_ptr<const ObjectStream> {
      auto it = m.find(s);
      if (it == m.end() || !dependencies_valid(doc, it->second->dependencies)) return nullptr;
      record(s, &it->second->dependencies);
      return it->second;
    });
    if (!hit) return std::unexpected(PdfError::lock_poisoned());
    if (*hit) return *hit;
  }
  Scope scope = open_scope();
  const std::uint64_t uses_before = tls.overlay_uses;
  auto built = build_object_stream(doc, s);
  Dependencies deps = scope_dependencies(scope);
  close_scope();
  if (!built) return built;
  auto stream = std::const_pointer_cast<ObjectStream>(*built);
  stream->dependencies = deps;
  std::shared_ptr<const ObjectStream> result = stream;
  if (overlaid || tls.overlay_uses != uses_before) return result;
  auto stored = doc.stream_cache->with([&](auto& m) {
    m[s] = result;
    std::uint64_t total = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [k, v] : m) {
      std::uint64_t cost = sizeof(ObjectStreamEntry) * static_cast<std::uint64_t>(v->entries.capacity()) +
                           (v->data ? v->data->capacity() : 0);
      total = total > kMax - cost ? kMax : total + cost;
    }
    if (total > kStreamCacheMaxBytes || m.size() > kStreamCacheMaxEntries) {
      std::erase_if(m, [&](const auto& kv) { return kv.first != s; });
    }
    return true;
  });
  if (!stored) return std::unexpected(PdfError::lock_poisoned());
  return result;
}

PdfResult<Object> read_compressed_object(const Document& doc, std::uint32_t s, std::uint32_t i,
                                         std::uint32_t n) {
  auto loaded = load_object_stream(doc, s);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const ObjectStream& os = **loaded;
  const ObjectStreamEntry* chosen = nullptr;
  if (i < os.entries.size() && os.entries[i].valid && os.entries[i].number == n) {
    chosen = &os.entries[i];
  } else {
    auto it = std::lower_bound(os.by_number.begin(), os.by_number.end(),
                               std::pair<std::uint32_t, std::uint32_t>{n, 0});
    if (it != os.by_number.end() && it->first == n) chosen = &os.entries[it->second];
  }
  if (!chosen) return std::unexpected(PdfError::object_missing(n));
  const ByteView data(os.data->data(), os.data->size());
  const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(chosen->offset, data.size()));
  if (!os.overrun) {
    Parser p(data, start);
    return parse_object(p, 0);
  }
  // A value that overran its entry is remembered, as is one whose position other entries share,
  // so that loading them all parses each position once.
  const std::size_t cut = static_cast<std::size_t>(std::min<std::uint64_t>(chosen->next_offset, data.size()));
  return os.overrun->parse_value_before(data, start, cut, chosen->shares_offset)->value;
}

Object resolve_decode_parms(const Document& doc, const Object& value, bool& saw_reference) {
  SharedObject holder;
  const Object* v = &value;
  if (value.is_reference()) {
    saw_reference = true;
    holder = resolve(doc, value);
    v = holder.get();
  }
  const Dictionary* d = v->as_dictionary();
  if (!d) return Object::null();
  Dictionary out;
  for (std::string_view key : kDecodeParmKeys) {
    const Object* item = d->get(key);
    if (!item) continue;
    SharedObject resolved;
    const Object* x = item;
    if (item->is_reference()) {
      saw_reference = true;
      resolved = resolve(doc, *item);
      x = resolved.get();
    }
    const ObjectKind k = x->kind();
    if (k == ObjectKind::Boolean || k == ObjectKind::Integer || k == ObjectKind::Real)
      out.set(std::string(key), *x);
  }
  if (const Object* g = d->get("JBIG2Globals"); g && g->is_reference()) out.set("JBIG2Globals", *g);
  return Object::dictionary(std::move(out));
}

}  // namespace tarvel
