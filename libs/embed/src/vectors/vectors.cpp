#include "quilo/embed/vectors.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "quilo/base/error.hpp"

namespace quilo::embed {

std::vector<std::uint8_t> encode_vector(std::span<const float> vector) {
  std::vector<std::uint8_t> out(vector.size() * 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!vector.empty()) std::memcpy(out.data(), vector.data(), out.size());
  } else {
    for (std::size_t i = 0; i < vector.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(vector[i]);
      for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
  }
  return out;
}

std::optional<Vector> decode_vector(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return std::nullopt;
  Vector out(bytes.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) bits |= std::uint32_t{bytes[i * 4 + b]} << (8 * b);
      out[i] = std::bit_cast<float>(bits);
    }
  }
  return out;
}

std::string chunk_ids_json(std::span<const std::int64_t> ids) {
  return fmt::format("[{}]", fmt::join(ids, ","));
}

core::Result<TitleAbstract> source_title_abstract(const core::Db& db, std::string_view source_id) {
  return db.with_writer([&](core::Conn& conn) -> core::Result<TitleAbstract> {
    auto stmt = QUILO_TRY(conn.prepare_cached("SELECT title, abstract FROM sources WHERE id = ?1"));
    QUILO_TRY_VOID(stmt->bind(1, source_id));
    if (!QUILO_TRY(stmt->step()))
      return std::unexpected(core::CoreError::database(0, "Query returned no rows"));
    TitleAbstract out;
    out.title = QUILO_TRY(stmt->get<std::string>(0));
    out.abstract = QUILO_TRY(stmt->get<std::optional<std::string>>(1));
    return out;
  });
}

core::Result<std::optional<Vector>> source_embedding(const core::Db& db, std::string_view source_id,
                                                     std::string_view model_id) {
  return db.with_writer([&](core::Conn& conn) -> core::Result<std::optional<Vector>> {
    auto stmt = QUILO_TRY(
        conn.prepare_cached("SELECT embedding FROM source_vectors WHERE source_id = ?1 AND model = ?2"));
    QUILO_TRY_VOID(stmt->bind_all(source_id, model_id));
    if (!QUILO_TRY(stmt->step())) return std::optional<Vector>{};
    auto blob = QUILO_TRY(stmt->get<core::sql::Bytes>(0));
    return decode_vector(blob);
  });
}

core::Result<void> save_source_vector(const core::Db& db, std::string_view source_id,
                                      std::string_view model_id, std::span<const float> vector) {
  const auto blob = encode_vector(vector);
  return db.with_writer([&](core::Conn& conn) -> core::Result<void> {
    // The existence test makes the write for a source removed meanwhile a no-op.
    QUILO_TRY_VOID(
        conn.execute("INSERT OR REPLACE INTO source_vectors (source_id, model, embedding)\n"
                     "    SELECT ?1, ?2, ?3 WHERE EXISTS (SELECT 1 FROM sources WHERE id = ?1)",
                     source_id, model_id, std::span<const std::uint8_t>(blob)));
    return {};
  });
}

core::Result<void> save_chunk_vectors(const core::Db& db, std::string_view model_id,
                                      std::span<const ChunkVector> rows) {
  return db.write([&](core::Tx& tx) -> core::Result<void> {
    auto stmt =
        QUILO_TRY(tx->prepare("INSERT OR REPLACE INTO chunk_vectors (chunk_id, model, embedding)\n"
                              "    SELECT ?1, ?2, ?3 WHERE EXISTS (SELECT 1 FROM chunks WHERE id = ?1)"));
    for (const auto& [chunk_id, vector] : rows) {
      const auto blob = encode_vector(vector);
      stmt.reset();
      QUILO_TRY_VOID(stmt.bind_all(chunk_id, model_id, std::span<const std::uint8_t>(blob)));
      QUILO_TRY_VOID(stmt.run());
    }
    return {};
  });
}

core::Result<std::unordered_map<std::int64_t, Vector>> chunk_vectors_by_id(const core::Db& db,
                                                                           std::span<const std::int64_t> ids,
                                                                           std::string_view model_id) {
  const std::string json = chunk_ids_json(ids);
  return db.with_reader([&](core::Conn& conn) -> core::Result<std::unordered_map<std::int64_t, Vector>> {
    auto stmt = QUILO_TRY(
        conn.prepare_cached("SELECT chunk_id, embedding FROM chunk_vectors\n"
                            "    WHERE chunk_id IN (SELECT value FROM json_each(?1)) AND model = ?2"));
    QUILO_TRY_VOID(stmt->bind_all(json, model_id));
    std::unordered_map<std::int64_t, Vector> out;
    while (QUILO_TRY(stmt->step())) {
      const auto id = QUILO_TRY(stmt->get<std::int64_t>(0));
      auto vector = decode_vector(QUILO_TRY(stmt->get<core::sql::Bytes>(1)));
      if (vector) out.emplace(id, std::move(*vector));
    }
    return out;
  });
}

core::Result<std::unordered_set<std::int64_t>> chunks_with_vectors(const core::Db& db,
                                                                   std::span<const std::int64_t> ids,
                                                                   std::string_view model_id) {
  const std::string json = chunk_ids_json(ids);
  return db.with_reader([&](core::Conn& conn) -> core::Result<std::unordered_set<std::int64_t>> {
    auto stmt = QUILO_TRY(
        conn.prepare_cached("SELECT chunk_id FROM chunk_vectors\n"
                            "    WHERE chunk_id IN (SELECT value FROM json_each(?1)) AND model = ?2"));
    QUILO_TRY_VOID(stmt->bind_all(json, model_id));
    std::unordered_set<std::int64_t> out;
    while (QUILO_TRY(stmt->step())) out.insert(QUILO_TRY(stmt->get<std::int64_t>(0)));
    return out;
  });
}

}  // namespace quilo::embed
