// Storing fingerprints and finding the first similar live source.

#include "quilo/core/store/fingerprints.hpp"

#include "quilo/base/error.hpp"

namespace quilo::core {

namespace {

// Stored sketches are read word by word; a trailing partial word is ignored.
std::vector<std::uint64_t> hashes_from_blob(const sql::Bytes& blob) {
  std::vector<std::uint64_t> out;
  out.reserve(blob.size() / 8);
  for (std::size_t i = 0; i + 8 <= blob.size(); i += 8) {
    std::uint64_t h = 0;
    for (std::size_t b = 0; b < 8; ++b) h |= static_cast<std::uint64_t>(blob[i + b]) << (8 * b);
    out.push_back(h);
  }
  return out;
}

using StoredFingerprints = std::vector<std::pair<std::string, Fingerprint>>;

// The fingerprints of live sources, in id order.
[[nodiscard]] Result<StoredFingerprints> read_fingerprints(Conn& conn) {
  StoredFingerprints stored;
  auto stmt =
      QUILO_TRY(conn.prepare("SELECT f.source_id, f.runs, f.sketch FROM source_fingerprints f JOIN sources s "
                             "ON s.id = f.source_id WHERE s.deleted_at IS NULL ORDER BY s.id"));
  while (QUILO_TRY(stmt.step())) {
    Fingerprint other;
    auto id = QUILO_TRY(stmt.get<std::string>(0));
    auto runs = QUILO_TRY(stmt.get<std::int64_t>(1));
    other.runs = runs < 0 ? 0 : runs;
    other.sketch = hashes_from_blob(QUILO_TRY(stmt.get<sql::Bytes>(2)));
    stored.emplace_back(std::move(id), std::move(other));
  }
  return stored;
}

[[nodiscard]] std::optional<std::string> most_similar(StoredFingerprints stored, const Fingerprint& fp) {
  for (auto& [id, other] : stored)
    if (fingerprint_similarity(fp, other) >= kSimilarThreshold) return std::move(id);
  return std::nullopt;
}

}  // namespace

Result<void> upsert_source_fingerprint(Tx& tx, std::string_view source_id, const Fingerprint& fp) {
  std::vector<std::uint8_t> blob = sketch_to_blob(fp.sketch);
  auto stmt = QUILO_TRY(
      tx->prepare("INSERT INTO source_fingerprints (source_id, runs, sketch) VALUES (?1, ?2, ?3) "
                  "ON CONFLICT (source_id) DO UPDATE SET runs = excluded.runs, sketch = excluded.sketch"));
  QUILO_TRY_VOID(stmt.bind(1, source_id));
  QUILO_TRY_VOID(stmt.bind_int64(2, fp.runs));
  // An empty sketch stays a zero-length blob, never NULL.
  QUILO_TRY_VOID(stmt.bind_blob(3, blob));
  return stmt.run();
}

Result<std::optional<std::string>> find_similar_source(Conn& conn, const Fingerprint& fp) {
  return most_similar(QUILO_TRY(read_fingerprints(conn)), fp);
}

Result<void> upsert_source_fingerprint(const Db& db, std::string_view source_id, const Fingerprint& fp) {
  return write_alone(db, [&](Tx& tx) { return upsert_source_fingerprint(tx, source_id, fp); });
}

Result<std::optional<std::string>> find_similar_source(const Db& db, const Fingerprint& fp) {
  // The rows are read on a pooled reader; the comparisons run after it went back.
  auto stored = QUILO_TRY(db.read([](Conn& c) { return read_fingerprints(c); }));
  return most_similar(std::move(stored), fp);
}

}  // namespace quilo::core
