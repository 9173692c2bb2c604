#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vector>

#include "quilo/core/db.hpp"
#include "test_util.hpp"

namespace quilo::core {
namespace {

class ChunkIndexes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Db::open(testing::scratch_dir());
    ASSERT_TRUE(db.has_value()) << db.error().display();
    db_.emplace(std::move(*db));
    auto w = db_->writer();
    ASSERT_TRUE(
        (*w)->execute("INSERT INTO sources (id, title, origin, added_at) VALUES ('s', 't', 'import', 'now')")
            .has_value());
  }

  sql::Connection& conn() {
    if (!writer_) writer_.emplace(std::move(*db_->writer()));
    return **writer_;
  }

  std::int64_t insert(std::string_view heading, std::string_view text) {
    auto r = conn().execute(
        "INSERT INTO chunks (source_id, seq, heading, text, token_count) VALUES ('s', ?1, ?2, ?3, 1)",
        next_seq_++,
        heading.empty() ? std::optional<std::string_view>{} : std::optional<std::string_view>{heading}, text);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return conn().last_insert_rowid();
  }

  // Chunk ids the index answers for a query, in id order.
  std::vector<std::int64_t> match(std::string_view table, std::string_view query) {
    std::vector<std::int64_t> ids;
    auto stmt = conn().prepare(fmt::format(
        "SELECT c.id FROM {0} f JOIN chunks c ON c.id = f.rowid WHERE {0} MATCH ?1 ORDER BY c.id", table));
    EXPECT_TRUE(stmt.has_value()) << stmt.error().display();
    EXPECT_TRUE(stmt->bind_all(query).has_value());
    while (stmt->step().value_or(false)) ids.push_back(stmt->column_int64(0));
    return ids;
  }

  // The word index must agree with the chunks table exactly.
  void expect_fts_consistent() {
    auto r = conn().exec("INSERT INTO chunks_fts (chunks_fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_TRUE(r.has_value()) << r.error().display();
  }

  std::optional<Db> db_;
  std::optional<Writer> writer_;
  int next_seq_ = 0;
};

using Ids = std::vector<std::int64_t>;

TEST_F(ChunkIndexes, WordIndexFollowsInsertUpdateAndDelete) {
  auto a = insert("Methods", "The solar panels were measured daily");
  auto b = insert("", "Wind turbines");
  EXPECT_EQ(match("chunks_fts", "solar"), Ids{a});
  EXPECT_EQ(match("chunks_fts", "method"), Ids{a});  // heading, porter stem
  EXPECT_EQ(match("chunks_fts", "turbine"), Ids{b});
  expect_fts_consistent();

  ASSERT_TRUE(
      conn().execute("UPDATE chunks SET text = 'Tidal power', heading = NULL WHERE id = ?1", a).has_value());
  EXPECT_EQ(match("chunks_fts", "solar"), Ids{});
  EXPECT_EQ(match("chunks_fts", "method"), Ids{});
  EXPECT_EQ(match("chunks_fts", "tidal"), Ids{a});
  expect_fts_consistent();

  ASSERT_TRUE(conn().execute("DELETE FROM chunks WHERE id = ?1", b).has_value());
  EXPECT_EQ(match("chunks_fts", "turbine"), Ids{});
  expect_fts_consistent();

  // Deleting the source takes its chunks and their index entries along.
  ASSERT_TRUE(conn().execute("DELETE FROM sources WHERE id = 's'").has_value());
  EXPECT_EQ(match("chunks_fts", "tidal"), Ids{});
  expect_fts_consistent();
}

TEST_F(ChunkIndexes, TrigramIndexHoldsExactlyTheChunksWithHanKanaOrHangul) {
  auto latin = insert("Intro", "Plain English text");
  auto ja = insert("", "東京大学の研究について");
  auto ko = insert("한국어 제목", "body in latin letters");
  auto rare = insert("", "ext-B \U00020B9F here");  // outside the basic plane
  EXPECT_EQ(match("chunks_trigram", "東京大"), Ids{ja});
  EXPECT_EQ(match("chunks_trigram", "한국어"), Ids{ko});
  EXPECT_EQ(match("chunks_trigram", "\"-B \U00020B9F h\""), Ids{rare});
  EXPECT_EQ(match("chunks_trigram", "English"), Ids{});  // never entered
  EXPECT_EQ(match("chunks_trigram", "latin"), Ids{ko});  // the whole row entered
  EXPECT_EQ(match("chunks_fts", "english"), Ids{latin});

  // New text that keeps some trigrams and drops others.
  ASSERT_TRUE(conn().execute("UPDATE chunks SET text = '東京大学の論文' WHERE id = ?1", ja).has_value());
  EXPECT_EQ(match("chunks_trigram", "東京大"), Ids{ja});
  EXPECT_EQ(match("chunks_trigram", "研究に"), Ids{});
  EXPECT_EQ(match("chunks_trigram", "の論文"), Ids{ja});

  // Leaving the scripts leaves the index; entering them enters it.
  ASSERT_TRUE(conn().execute("UPDATE chunks SET heading = 'Korean title' WHERE id = ?1", ko).has_value());
  EXPECT_EQ(match("chunks_trigram", "한국어"), Ids{});
  EXPECT_EQ(match("chunks_trigram", "latin"), Ids{});
  ASSERT_TRUE(
      conn().execute("UPDATE chunks SET text = 'Plain ひらがな text' WHERE id = ?1", latin).has_value());
  EXPECT_EQ(match("chunks_trigram", "ひらが"), Ids{latin});
  EXPECT_EQ(match("chunks_trigram", "Plain"), Ids{latin});

  ASSERT_TRUE(conn().execute("DELETE FROM chunks WHERE id IN (?1, ?2)", ja, latin).has_value());
  EXPECT_EQ(match("chunks_trigram", "東京大"), Ids{});
  EXPECT_EQ(match("chunks_trigram", "ひらが"), Ids{});
  EXPECT_EQ(match("chunks_trigram", "\"-B \U00020B9F h\""), Ids{rare});

  // Nothing is left behind in the index's own tables once every row is gone.
  ASSERT_TRUE(conn().execute("DELETE FROM chunks").has_value());
  ASSERT_TRUE(conn().exec("INSERT INTO chunks_trigram (chunks_trigram) VALUES ('optimize')").has_value());
  auto left = conn().query_value<std::int64_t>(
      "SELECT count(*) FROM chunks_trigram_idx WHERE segid > 0 AND term != ''");
  ASSERT_TRUE(left.has_value()) << left.error().display();
  EXPECT_EQ(left->value_or(-1), 0);
  expect_fts_consistent();
}

}  // namespace
}  // namespace quilo::core
