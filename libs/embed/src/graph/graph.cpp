#include "quilo/embed/graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <map>
#include <thread>
#include <unordered_set>

#include "../common/order.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/mutex.hpp"
#include "quilo/base/thread.hpp"
#include "quilo/embed/index.hpp"
#include "quilo/embed/vectors.hpp"

namespace quilo::embed {

std::string_view edge_kind_text(EdgeKind kind) noexcept {
  switch (kind) {
    case EdgeKind::Cites: return "cites";
    case EdgeKind::Similar: return "similar";
    case EdgeKind::Writes: return "writes";
  }
  return "similar";
}

Json graph_edge_json(const GraphEdge& e) {
  Json j = Json::object();
  j["source"] = e.source;
  j["target"] = e.target;
  j["kind"] = edge_kind_text(e.kind);
  j["weight"] = e.weight;
  return j;
}

Json graph_node_json(const GraphNode& n) {
  Json j = Json::object();
  j["id"] = n.id;
  j["title"] = n.title;
  j["kind"] = n.kind;
  j["authors"] = n.authors;
  j["year"] = n.year;
  j["added_at"] = n.added_at;
  j["folder_ids"] = n.folder_ids;
  j["section"] = n.section;
  j["status"] = n.status;
  j["topic"] = n.topic;
  j["degree"] = n.degree;
  return j;
}

std::string_view reading_status(const core::Source& source) {
  if (source.read_override == "read") return "read";
  if (source.read_override == "unread") return "unread";
  if (source.total_active_seconds <= 0) return "unread";
  if (source.total_active_seconds < 600) return "skimmed";
  return "read";
}

GraphNode graph_node(const core::Source& source, const std::unordered_map<std::string, std::uint64_t>& topics,
                     const std::unordered_map<std::string, std::uint64_t>& degrees) {
  GraphNode n;
  n.id = source.id;
  n.title = source.title;
  n.kind = source.kind;
  // An author as one text: given names, then the family name.
  for (const auto& a : core::authors_from_json(source.authors_json)) {
    std::string name = a.given;
    if (!name.empty() && !a.family.empty()) name += ' ';
    name += a.family;
    n.authors.push_back(std::move(name));
  }
  n.year = source.year;
  n.added_at = source.added_at;
  n.folder_ids = source.folder_ids;
  n.section = source.section;
  n.status = reading_status(source);
  if (auto it = topics.find(source.id); it != topics.end()) n.topic = it->second;
  if (auto it = degrees.find(source.id); it != degrees.end()) n.degree = it->second;
  return n;
}

// ---- SipHash ----

namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

}  // namespace

std::uint64_t siphash(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1, int c, int d) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  auto compress = [&](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < c; ++i) s.round();
    s.v0 ^= m;
  };
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= std::uint64_t{bytes[at + b]} << (8 * b);
    compress(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  for (std::size_t b = 0; whole + b < bytes.size(); ++b) last |= std::uint64_t{bytes[whole + b]} << (8 * b);
  compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < d; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// ---- similarities ----

namespace {

// A dot product in eight running sums, the same for (a, b) and (b, a).
float dot8(const float* a, const float* b, std::size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
  for (; i < n; ++i) acc[i % 8] += a[i] * b[i];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

struct Neighbour {
  std::size_t position;
  float weight;
};

// The best neighbours of every position in [from, to), over the centred vectors.
std::vector<std::vector<Neighbour>> nearest_neighbours(const std::vector<Vector>& centred,
                                                       const std::vector<std::uint8_t>& usable,
                                                       std::size_t from, std::size_t to) {
  std::vector<std::vector<Neighbour>> out(to - from);
  const std::size_t n = centred.size();
  for (std::size_t i = from; i < to; ++i) {
    if (!usable[i]) continue;
    auto& list = out[i - from];
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i || !usable[j]) continue;
      const float w =
          dot8(centred[i].data(), centred[j].data(), std::min(centred[i].size(), centred[j].size()));
      if (kLowestSimilarity > w) continue;
      if (list.size() == kGraphNeighbours && !(w > list.back().weight)) continue;
      auto at = std::find_if(list.begin(), list.end(), [&](const Neighbour& x) { return x.weight < w; });
      list.insert(at, Neighbour{j, w});
      if (list.size() > kGraphNeighbours) list.pop_back();
    }
  }
  return out;
}

}  // namespace

core::Result<std::vector<SimilarPair>> similar_pairs(std::span<const Vector> vectors,
                                                     std::optional<std::size_t> workers) {
  const std::size_t n = vectors.size();
  if (n <= 2) return std::vector<SimilarPair>{};
  const std::size_t dim = vectors.front().size();
  Vector mean(dim, 0.0f);
  const float count = static_cast<float>(n);
  for (const auto& v : vectors)
    for (std::size_t k = 0; k < dim && k < v.size(); ++k) mean[k] += v[k] / count;
  std::vector<Vector> centred(n);
  std::vector<std::uint8_t> usable(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    Vector c(vectors[i].size());
    float sum = 0;
    for (std::size_t k = 0; k < c.size(); ++k) {
      c[k] = vectors[i][k] - (k < dim ? mean[k] : 0.0f);
      sum += c[k] * c[k];
    }
    const float length = std::sqrt(sum);
    if (!(length > FLT_EPSILON)) continue;
    for (auto& x : c) x /= length;
    centred[i] = std::move(c);
    usable[i] = 1;
  }

  std::size_t w = workers.value_or(std::max<std::size_t>(std::thread::hardware_concurrency(), 1));
  w = std::max<std::size_t>(std::min(w, (n + kVectorsPerWorker - 1) / kVectorsPerWorker), 1);
  const std::size_t span = (n + w - 1) / w;
  std::vector<std::vector<std::vector<Neighbour>>> parts(w);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  bool started = true;
  for (std::size_t t = 0; t < w; ++t) {
    const std::size_t from = std::min(n, t * span), to = std::min(n, (t + 1) * span);
    try {
      threads.emplace_back([&, t, from, to] {
        base::set_current_thread_name("graph-similarity");
        try {
          parts[t] = nearest_neighbours(centred, usable, from, to);
        } catch (...) { failed.store(true); }
      });
    } catch (const std::system_error&) {
      started = false;
      break;
    }
  }
  for (auto& th : threads) th.join();
  if (!started || failed.load()) return std::unexpected(core::CoreError::invalid("similarity thread"));

  std::map<std::pair<std::size_t, std::size_t>, float> pairs;
  for (std::size_t t = 0; t < w; ++t) {
    const std::size_t from = std::min(n, t * span);
    for (std::size_t k = 0; k < parts[t].size(); ++k) {
      const std::size_t i = from + k;
      for (const auto& nb : parts[t][k]) pairs.emplace(std::minmax(i, nb.position), nb.weight);
    }
  }
  std::vector<SimilarPair> out;
  out.reserve(pairs.size());
  for (const auto& [ij, weight] : pairs) out.push_back({ij.first, ij.second, weight});
  std::stable_sort(out.begin(), out.end(), [](const SimilarPair& a, const SimilarPair& b) {
    return detail::total_key(a.weight) > detail::total_key(b.weight);
  });
  return out;
}

// ---- the graph ----

namespace {

struct CacheEntry {
  SourceSignature signature;
  std::optional<Vector> vector;
};

struct SimilarityCache {
  std::filesystem::path folder;
  std::string model;
  std::optional<std::uint64_t> fingerprint;
  std::optional<std::vector<GraphEdge>> edges;
  std::unordered_map<std::string, CacheEntry> entries;
};

base::Mutex<SimilarityCache>& similarity_cache() {
  static base::Mutex<SimilarityCache> cache;
  return cache;
}

[[nodiscard]] core::Result<std::unordered_map<std::string, SourceSignature>> read_signatures(
    const core::Db& db, std::string_view model_id) {
  return db.with_reader(
      [&](core::Conn& conn) -> core::Result<std::unordered_map<std::string, SourceSignature>> {
        auto stmt =
            QUILO_TRY(conn.prepare_cached("SELECT c.source_id, COUNT(*), MAX(c.id),\n"
                                          "    EXISTS (SELECT 1 FROM source_vectors v\n"
                                          "    WHERE v.source_id = c.source_id AND v.model = ?1)\n"
                                          "    FROM chunks c GROUP BY c.source_id"));
        QUILO_TRY_VOID(stmt->bind(1, model_id));
        std::unordered_map<std::string, SourceSignature> out;
        while (QUILO_TRY(stmt->step())) {
          SourceSignature s;
          auto id = QUILO_TRY(stmt->get<std::string>(0));
          s.chunk_count = QUILO_TRY(stmt->get<std::int64_t>(1));
          s.max_chunk_id = QUILO_TRY(stmt->get<std::int64_t>(2));
          s.has_source_vector = QUILO_TRY(stmt->get<std::int64_t>(3)) != 0;
          out.emplace(std::move(id), s);
        }
        return out;
      });
}

// The running sum of a source's chunk vectors.
struct Sum {
  Vector values = Vector(kDimension, 0.0f);
  bool any = false;
  void add(std::span<const float> v) {
    for (std::size_t k = 0; k < kDimension; ++k) values[k] += v[k];
    any = true;
  }
  [[nodiscard]] std::optional<Vector> unit() const {
    if (!any) return std::nullopt;
    float sum = 0;
    for (float x : values) sum += x * x;
    const float length = std::sqrt(sum);
    if (!(length > FLT_EPSILON)) return std::nullopt;
    Vector out(values);
    for (auto& x : out) x /= length;
    return out;
  }
};

[[nodiscard]] core::Result<std::optional<Vector>> read_source_vector(const core::Db& db,
                                                                     std::string_view source_id,
                                                                     std::string_view model_id) {
  return db.with_reader([&](core::Conn& conn) -> core::Result<std::optional<Vector>> {
    auto stmt = QUILO_TRY(
        conn.prepare_cached("SELECT v.embedding FROM chunks c JOIN chunk_vectors v ON v.chunk_id = c.id\n"
                            "    WHERE c.source_id = ?1 AND v.model = ?2"));
    QUILO_TRY_VOID(stmt->bind_all(source_id, model_id));
    Sum sum;
    while (QUILO_TRY(stmt->step())) {
      const auto blob = QUILO_TRY(stmt->get<core::sql::Bytes>(0));
      if (blob.size() == kVectorBytes) sum.add(*decode_vector(blob));
    }
    return sum.unit();
  });
}

}  // namespace

core::Result<std::vector<GraphEdge>> build_library_graph(const core::Db& db, std::string_view model_id,
                                                         std::span<const core::Source> sources,
                                                         GraphTrace* trace) {
  GraphTrace ignored;
  GraphTrace& seen = trace ? *trace : ignored;
  seen = GraphTrace{};
  auto read = read_signatures(db, model_id);
  if (!read) return std::unexpected(std::move(read).error());
  const auto& signatures = *read;

  auto guard = similarity_cache().lock();
  auto& cache = detail::held(guard);
  if (!same_folder(cache.folder, db.dir()) || cache.model != model_id) {
    cache = SimilarityCache{};
    cache.folder = db.dir();
    cache.model = std::string(model_id);
  }

  std::vector<std::uint8_t> bytes;
  auto append = [&](std::uint64_t v, int n) {
    for (int b = 0; b < n; ++b) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  };
  std::vector<std::pair<const core::Source*, SourceSignature>> changed;
  for (const auto& source : sources) {
    auto it = signatures.find(source.id);
    const SourceSignature sig = it == signatures.end() ? SourceSignature{} : it->second;
    bytes.insert(bytes.end(), source.id.begin(), source.id.end());
    bytes.push_back(0xFF);
    append(static_cast<std::uint64_t>(sig.chunk_count), 8);
    append(static_cast<std::uint64_t>(sig.max_chunk_id), 8);
    append(sig.has_source_vector ? 1 : 0, 1);
    auto entry = cache.entries.find(source.id);
    if (entry == cache.entries.end() || entry->second.signature != sig) changed.emplace_back(&source, sig);
  }
  const std::uint64_t fingerprint = siphash(bytes, 0, 0, 1, 3);
  if (cache.edges && cache.fingerprint == fingerprint && changed.empty()) return *cache.edges;

  if (changed.size() <= sources.size() / 2) {
    for (const auto& [source, sig] : changed) {
      seen.read_one_by_one.push_back(source->id);
      auto vector = QUILO_TRY(read_source_vector(db, source->id, model_id));
      cache.entries.insert_or_assign(source->id, CacheEntry{sig, std::move(vector)});
    }
  } else {
    seen.full_scan = true;
    std::unordered_map<std::string, Sum> sums;
    for (const auto& [source, sig] : changed) sums.try_emplace(source->id);
    QUILO_TRY_VOID(for_each_chunk_vector(
        db, model_id, std::nullopt, [&](std::int64_t, std::string_view source, std::span<const float> v) {
          auto it = sums.find(std::string(source));
          if (it != sums.end()) it->second.add(v);
        }));
    for (const auto& [source, sig] : changed)
      cache.entries.insert_or_assign(source->id, CacheEntry{sig, sums.at(source->id).unit()});
  }
  std::unordered_set<std::string_view> listed;
  for (const auto& s : sources) listed.insert(s.id);
  std::erase_if(cache.entries, [&](const auto& e) { return !listed.contains(e.first); });

  std::vector<const std::string*> ids;
  std::vector<Vector> vectors;
  for (const auto& source : sources) {
    const auto& entry = cache.entries.at(source.id);
    if (!entry.vector) continue;
    ids.push_back(&source.id);
    vectors.push_back(*entry.vector);
  }
  seen.computed = true;
  const auto pairs = QUILO_TRY(similar_pairs(vectors));
  std::vector<GraphEdge> edges;
  edges.reserve(pairs.size());
  for (const auto& p : pairs) {
    const std::string& a = *ids[p.first];
    const std::string& b = *ids[p.second];
    edges.push_back(GraphEdge{std::min(a, b), std::max(a, b), EdgeKind::Similar, p.weight});
  }
  cache.fingerprint = fingerprint;
  cache.edges = edges;
  return edges;
}

}  // namespace quilo::embed
