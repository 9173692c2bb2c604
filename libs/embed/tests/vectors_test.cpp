#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

#include "library_support.hpp"
#include "quilo/embed/vectors.hpp"

namespace quilo::embed {
namespace {

using namespace test_support;

class Vectors : public LibraryTest {};

TEST(VectorBytes, AreLittleEndianFloatsAndComeBackBitForBit) {
  const Vector v{1.0f, -0.0f, std::numeric_limits<float>::denorm_min(), -3.5f,
                 std::bit_cast<float>(0x7fc00123u)};  // a NaN with a payload
  const auto bytes = encode_vector(v);
  ASSERT_EQ(bytes.size(), 20u);
  EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4)),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3f}));
  const auto back = decode_vector(bytes);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*back)[i]), std::bit_cast<std::uint32_t>(v[i])) << i;
}

TEST(VectorBytes, AnyMultipleOfFourDecodesAndNothingElse) {
  EXPECT_EQ(decode_vector(std::vector<std::uint8_t>(8))->size(), 2u);
  EXPECT_EQ(decode_vector(std::vector<std::uint8_t>{})->size(), 0u);
  EXPECT_FALSE(decode_vector(std::vector<std::uint8_t>(1535)).has_value());
  EXPECT_EQ(chunk_ids_json(std::vector<std::int64_t>{12, 15, -40}), "[12,15,-40]");
  EXPECT_EQ(chunk_ids_json({}), "[]");
}

TEST_F(Vectors, ChunkVectorsAreWrittenInOneTransactionAndReadByModel) {
  add_source("s");
  const auto ids = set_texts("s", {"one", "two", "three"});
  // An empty list writes nothing and succeeds; an empty id list reads nothing.
  ASSERT_TRUE(save_chunk_vectors(db(), kModelId, {}).has_value());
  EXPECT_TRUE(chunk_vectors_by_id(db(), {}, kModelId)->empty());
  EXPECT_TRUE(chunks_with_vectors(db(), {}, kModelId)->empty());

  // Chunk 2 leaves before its vector is written: it is skipped, the others stay.
  exec(fmt::format("DELETE FROM chunks WHERE id = {}", ids[1]));
  std::vector<ChunkVector> rows{{ids[0], unit_vector(1)}, {ids[1], unit_vector(2)}, {ids[2], unit_vector(3)}};
  ASSERT_TRUE(save_chunk_vectors(db(), kModelId, rows).has_value());
  auto read = chunk_vectors_by_id(db(), ids, kModelId);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 2u);
  EXPECT_EQ(read->at(ids[0]), unit_vector(1));
  EXPECT_EQ(read->at(ids[2]), unit_vector(3));

  // Another model's vector for the same chunk replaces the row; the first model then lacks it.
  put_vector(ids[0], unit_vector(9), "bge-small-en-v1.5");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vectors"), 2);
  EXPECT_EQ(chunk_vectors_by_id(db(), ids, kModelId)->size(), 1u);
  EXPECT_EQ(*chunks_with_vectors(db(), ids, kModelId), (std::unordered_set<std::int64_t>{ids[2]}));
  EXPECT_EQ(chunk_vectors_by_id(db(), ids, "bge-small-en-v1.5")->at(ids[0]), unit_vector(9));
}

TEST_F(Vectors, AFailedRowUndoesTheWholeBatch) {
  add_source("s");
  const auto ids = set_texts("s", {"one", "two"});
  exec(
      fmt::format("CREATE TEMP TRIGGER refuse BEFORE INSERT ON chunk_vectors WHEN new.chunk_id = {} "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                  ids[1]));
  std::vector<ChunkVector> rows{{ids[0], unit_vector(1)}, {ids[1], unit_vector(2)}};
  auto r = save_chunk_vectors(db(), kModelId, rows);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "database error: refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vectors"), 0);
}

TEST_F(Vectors, BlobsOfTheWrongLengthReadAsNoVector) {
  add_source("s");
  const auto ids = set_texts("s", {"one", "two"});
  exec(fmt::format("INSERT INTO chunk_vectors VALUES ({}, '{}', zeroblob(1535)), ({}, '{}', zeroblob(8))",
                   ids[0], kModelId, ids[1], kModelId));
  exec(fmt::format("INSERT INTO source_vectors VALUES ('s', '{}', zeroblob(1535))", kModelId));
  auto read = chunk_vectors_by_id(db(), ids, kModelId);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 1u);
  EXPECT_EQ(read->at(ids[1]), (Vector{0.0f, 0.0f}));
  // Whatever the BLOB, the row counts as a vector of the model.
  EXPECT_EQ(chunks_with_vectors(db(), ids, kModelId)->size(), 2u);
  auto source = source_embedding(db(), "s", kModelId);
  ASSERT_TRUE(source.has_value());
  EXPECT_FALSE(source->has_value());
}

TEST_F(Vectors, SourceVectorsBelongToTheirSourceRow) {
  add_source("s", "A title", "pdf", "An abstract");
  add_source("t");
  EXPECT_FALSE(source_embedding(db(), "s", kModelId)->has_value());
  ASSERT_TRUE(save_source_vector(db(), "s", kModelId, unit_vector(5)).has_value());
  EXPECT_EQ(**source_embedding(db(), "s", kModelId), unit_vector(5));
  EXPECT_FALSE(source_embedding(db(), "s", "bge-small-en-v1.5")->has_value());
  // A source that is gone gets nothing, without an error.
  ASSERT_TRUE(save_source_vector(db(), "gone", kModelId, unit_vector(5)).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_vectors"), 1);

  auto ta = source_title_abstract(db(), "s");
  ASSERT_TRUE(ta.has_value());
  EXPECT_EQ(ta->title, "A title");
  EXPECT_EQ(ta->abstract, "An abstract");
  EXPECT_EQ(source_title_abstract(db(), "t")->abstract, std::nullopt);
  auto missing = source_title_abstract(db(), "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "database error: Query returned no rows");

  // Deleting rows takes their vectors along.
  const auto ids = set_texts("s", {"one"});
  put_vector(ids[0], unit_vector(1));
  set_texts("s", {"new cut"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vectors"), 0);
  exec("DELETE FROM sources WHERE id = 's'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_vectors"), 0);
}

TEST_F(Vectors, WriterOperationsFailOnAPoisonedLockAndReadersGoOn) {
  add_source("s");
  const auto ids = set_texts("s", {"one"});
  put_vector(ids[0], unit_vector(1));
  poison();
  for (auto r : {save_source_vector(db(), "s", kModelId, unit_vector(1)),
                 save_chunk_vectors(db(), kModelId, std::vector<ChunkVector>{{ids[0], unit_vector(2)}})}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "invalid input: database lock poisoned");
  }
  EXPECT_EQ(source_embedding(db(), "s", kModelId).error().display(), "invalid input: database lock poisoned");
  EXPECT_EQ(chunk_vectors_by_id(db(), ids, kModelId)->at(ids[0]), unit_vector(1));
}

}  // namespace
}  // namespace quilo::embed
