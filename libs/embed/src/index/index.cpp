#include "quilo/embed/index.hpp"

#include <algorithm>
#include <cmath>

#include "../common/order.hpp"
#include "quilo/base/error.hpp"

namespace quilo::embed {

namespace {

struct Candidate {
  float score;
  std::int64_t chunk_id;
};

// Score descending under the total order, then chunk id ascending.
bool better(const Candidate& a, const Candidate& b) noexcept {
  const auto ka = detail::total_key(a.score), kb = detail::total_key(b.score);
  if (ka != kb) return ka > kb;
  return a.chunk_id < b.chunk_id;
}

// The approximate scores of the allowed entries: integer dot products of the compressed values,
// scaled. The one loop every search runs over the whole index, built for wide vector units too;
// the query's values come widened to 16 bits, which the compiler turns into multiply-add pairs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
void scan(const std::int8_t* values, const IndexEntry* entries, std::size_t count, const std::uint8_t* allowed,
          const std::int16_t* query, float query_scale, Candidate* out, std::size_t* kept) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!allowed[entries[i].source_number]) continue;
    const std::int8_t* v = values + i * kDimension;
    std::int32_t sum = 0;
    for (std::size_t j = 0; j < kDimension; ++j) sum += static_cast<std::int16_t>(v[j]) * query[j];
    out[n++] = {entries[i].scale * (static_cast<float>(sum) * query_scale), entries[i].chunk_id};
  }
  *kept = n;
}

}  // namespace

Quantised quantise(std::span<const float> vector) {
  Quantised q;
  float m = 0;
  for (float c : vector)
    if (!std::isnan(c)) m = std::max(m, std::fabs(c));
  if (m == 0) return q;
  q.scale = m / 127.0f;
  for (std::size_t j = 0; j < kDimension && j < vector.size(); ++j) {
    const float quotient = vector[j] / q.scale;
    if (std::isnan(quotient)) continue;
    q.values[j] = static_cast<std::int8_t>(std::clamp(std::round(quotient), -127.0f, 127.0f));
  }
  return q;
}

std::optional<std::uint32_t> VectorIndex::source_number(std::string_view source_id) const {
  auto it = source_numbers_.find(std::string(source_id));
  if (it == source_numbers_.end()) return std::nullopt;
  return it->second;
}

void VectorIndex::add(std::int64_t chunk_id, std::string_view source_id, std::span<const float> vector) {
  auto [it, added] = source_numbers_.try_emplace(std::string(source_id),
                                                 static_cast<std::uint32_t>(indexed_sources_.size()));
  if (added) indexed_sources_.emplace_back(source_id);
  const Quantised q = quantise(vector);
  quantised_.insert(quantised_.end(), q.values.begin(), q.values.end());
  entries_.push_back({chunk_id, it->second, q.scale});
}

void VectorIndex::remove_source(std::string_view source_id) {
  const auto number = source_number(source_id);
  if (!number) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].source_number == *number) continue;
    if (kept != i) {
      entries_[kept] = entries_[i];
      std::copy_n(quantised_.begin() + static_cast<std::ptrdiff_t>(i * kDimension), kDimension,
                  quantised_.begin() + static_cast<std::ptrdiff_t>(kept * kDimension));
    }
    ++kept;
  }
  entries_.resize(kept);
  quantised_.resize(kept * kDimension);
}

void VectorIndex::remove_chunks(const std::unordered_set<std::int64_t>& gone) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (gone.contains(entries_[i].chunk_id)) continue;
    if (kept != i) {
      entries_[kept] = entries_[i];
      std::copy_n(quantised_.begin() + static_cast<std::ptrdiff_t>(i * kDimension), kDimension,
                  quantised_.begin() + static_cast<std::ptrdiff_t>(kept * kDimension));
    }
    ++kept;
  }
  entries_.resize(kept);
  quantised_.resize(kept * kDimension);
}

core::Result<std::vector<ScoredChunk>> VectorIndex::search(const core::Db& db, std::span<const float> query,
                                                           const std::unordered_set<std::string>& scope,
                                                           std::size_t k) {
  std::vector<Candidate> candidates;
  if (query.size() == kDimension && !scope.empty() && !entries_.empty()) {
    // Scope membership once per source, then one flag per entry.
    std::vector<std::uint8_t> allowed(indexed_sources_.size());
    for (std::size_t s = 0; s < indexed_sources_.size(); ++s)
      allowed[s] = scope.contains(indexed_sources_[s]);
    const Quantised q = quantise(query);
    std::array<std::int16_t, kDimension> wide;
    std::copy(q.values.begin(), q.values.end(), wide.begin());
    candidates.resize(entries_.size());
    std::size_t scored = 0;
    scan(quantised_.data(), entries_.data(), entries_.size(), allowed.data(), wide.data(), q.scale,
         candidates.data(), &scored);
    candidates.resize(scored);
    if (candidates.size() > kIndexCandidates) {
      std::nth_element(candidates.begin(), candidates.begin() + kIndexCandidates, candidates.end(), better);
      candidates.resize(kIndexCandidates);
    }
    std::sort(candidates.begin(), candidates.end(), better);
  }
  if (candidates.empty()) return std::vector<ScoredChunk>{};

  std::vector<std::int64_t> ids;
  ids.reserve(candidates.size());
  for (const auto& c : candidates) ids.push_back(c.chunk_id);
  auto read = chunk_vectors_by_id(db, ids, model_id_);
  if (!read) return std::unexpected(std::move(read).error());
  const auto& stored = *read;

  std::unordered_set<std::int64_t> gone;
  for (auto id : ids)
    if (!stored.contains(id)) gone.insert(id);
  if (!gone.empty()) remove_chunks(gone);

  std::vector<Candidate> exact;
  exact.reserve(stored.size());
  for (const auto& [id, vector] : stored) {
    float score = 0;
    const std::size_t n = std::min(kDimension, vector.size());
    for (std::size_t j = 0; j < n; ++j) score += query[j] * vector[j];
    exact.push_back({score, id});
  }
  std::stable_sort(exact.begin(), exact.end(), better);
  if (exact.size() > k) exact.resize(k);
  std::vector<ScoredChunk> out;
  out.reserve(exact.size());
  for (const auto& c : exact) out.emplace_back(c.chunk_id, c.score);
  return out;
}

core::Result<void> for_each_chunk_vector(
    const core::Db& db, std::string_view model_id, std::optional<std::string_view> source_id,
    const std::function<void(std::int64_t, std::string_view, std::span<const float>)>& row) {
  return db.with_writer([&](core::Conn& conn) -> core::Result<void> {
    auto stmt =
        QUILO_TRY(conn.prepare_cached("SELECT v.chunk_id, c.source_id, v.embedding\n"
                                      "    FROM chunk_vectors v JOIN chunks c ON c.id = v.chunk_id\n"
                                      "    WHERE v.model = ?1 AND (?2 IS NULL OR c.source_id = ?2)"));
    QUILO_TRY_VOID(stmt->bind_all(model_id, source_id));
    Vector vector(kDimension);
    while (QUILO_TRY(stmt->step())) {
      const auto chunk_id = QUILO_TRY(stmt->get<std::int64_t>(0));
      const auto source = QUILO_TRY(stmt->get<std::string>(1));
      const auto blob = QUILO_TRY(stmt->get<core::sql::Bytes>(2));
      if (blob.size() != kVectorBytes) continue;
      vector = *decode_vector(blob);
      row(chunk_id, source, vector);
    }
    return {};
  });
}

core::Result<std::vector<ChunkVectorRow>> load_chunk_vectors(const core::Db& db, std::string_view model_id,
                                                             std::optional<std::string_view> source_id) {
  std::vector<ChunkVectorRow> rows;
  QUILO_TRY_VOID(for_each_chunk_vector(
      db, model_id, source_id, [&](std::int64_t chunk_id, std::string_view source, std::span<const float> v) {
        rows.push_back({std::string(source), chunk_id, Vector(v.begin(), v.end())});
      }));
  return rows;
}

core::Result<void> refresh_index_source(IndexCache& cache, const core::Db& db, std::string_view model_id,
                                        std::string_view source_id) {
  auto guard = cache.lock();
  auto& slot = detail::held(guard);
  if (!slot || !same_folder(slot->folder, db.dir()) || slot->index.model_id() != model_id) return {};
  auto rows = QUILO_TRY(load_chunk_vectors(db, model_id, source_id));
  slot->index.remove_source(source_id);
  for (const auto& row : rows) slot->index.add(row.chunk_id, row.source_id, row.embedding);
  return {};
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : p) {
      if (part.empty() || part == ".") continue;
      out.push_back(part);
    }
    return out;
  };
  return parts(a) == parts(b);
}

}  // namespace quilo::embed
