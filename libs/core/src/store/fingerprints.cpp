// Storing fingerprints and finding the first similar live source.

#include "quilo/core/store/fingerprints.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include "quilo/base/error.hpp"

namespace quilo::core {

namespace {

constexpr std::size_t kSketchSize = 256;

sql::Bytes sketch_blob(const std::vector<std::uint64_t>& sketch) {
  sql::Bytes blob;
  blob.reserve(sketch.size() * 8);
  for (std::uint64_t h : sketch)
    for (int b = 0; b < 8; ++b) blob.push_back(static_cast<std::uint8_t>(h >> (8 * b)));
  return blob;
}

std::vector<std::uint64_t> sketch_from_blob(const sql::Bytes& blob) {
  std::vector<std::uint64_t> out;
  out.reserve(blob.size() / 8);
  for (std::size_t i = 0; i + 8 <= blob.size(); i += 8) {  // a partial word is ignored
    std::uint64_t h = 0;
    for (int b = 0; b < 8; ++b) h |= static_cast<std::uint64_t>(blob[i + static_cast<std::size_t>(b)]) << (8 * b);
    out.push_back(h);
  }
  return out;
}

}  // namespace

Result<void> upsert_source_fingerprint(const Db& db, std::string_view source_id, const Fingerprint& fp) {
  sql::Bytes blob = sketch_blob(fp.sketch);
  auto w = QUILO_TRY(db.writer());
  auto stmt = QUILO_TRY(w->prepare(
      "INSERT INTO source_fingerprints (source_id, runs, sketch) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (source_id) DO UPDATE SET runs = excluded.runs, sketch = excluded.sketch"));
  QUILO_TRY_VOID(stmt.bind(1, source_id));
  QUILO_TRY_VOID(stmt.bind_int64(2, static_cast<std::int64_t>(fp.runs)));
  // An empty sketch stays a zero-length blob, never NULL.
  QUILO_TRY_VOID(stmt.bind_blob(3, blob));
  return stmt.run();
}

Result<std::optional<std::string>> find_similar_source(const Db& db, const Fingerprint& fp) {
  std::vector<std::pair<std::string, Fingerprint>> stored;
  {
    auto w = QUILO_TRY(db.writer());
    auto stmt = QUILO_TRY(w->prepare(
        "SELECT f.source_id, f.runs, f.sketch FROM source_fingerprints f JOIN sources s ON s.id = f.source_id "
        "WHERE s.deleted_at IS NULL ORDER BY s.id"));
    while (QUILO_TRY(stmt.step())) {
      Fingerprint other;
      auto id = QUILO_TRY(stmt.get<std::string>(0));
      auto runs = QUILO_TRY(stmt.get<std::int64_t>(1));
      other.runs = runs < 0 ? 0 : static_cast<std::uint64_t>(runs);
      other.sketch = sketch_from_blob(QUILO_TRY(stmt.get<sql::Bytes>(2)));
      stored.emplace_back(std::move(id), std::move(other));
    }
  }
  for (auto& [id, other] : stored)
    if (fingerprint_similarity(fp, other) >= kSimilarThreshold) return std::optional<std::string>{std::move(id)};
  return std::optional<std::string>{};
}

double fingerprint_similarity(const Fingerprint& a, const Fingerprint& b) {
  std::set<std::uint64_t> sa(a.sketch.begin(), a.sketch.end());
  std::set<std::uint64_t> sb(b.sketch.begin(), b.sketch.end());
  std::vector<std::uint64_t> all;
  std::set_union(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(all));
  if (all.size() > kSketchSize) all.resize(kSketchSize);
  if (all.empty()) return 0.0;
  std::size_t shared = 0;
  for (std::uint64_t h : all)
    if (sa.contains(h) && sb.contains(h)) ++shared;
  double j = static_cast<double>(shared) / static_cast<double>(all.size());
  double common = j / (1.0 + j) * (static_cast<double>(a.runs) + static_cast<double>(b.runs));
  std::uint64_t smaller = std::min(a.runs, b.runs);
  double result = common / static_cast<double>(smaller == 0 ? 1 : smaller);
  return std::min(result, 1.0);
}

}  // namespace quilo::core
