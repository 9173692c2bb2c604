#pragma once
// Shared by the search library's tests: a fresh library database per test, sources and chunks
// put in with plain statements, seeded unit vectors, and a stand-in model that embeds each text
// as a unit vector drawn from the text's digest (equal texts, equal vectors).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <random>

#include "embed_support.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/embed/loader.hpp"
#include "quilo/embed/model.hpp"
#include "quilo/embed/vectors.hpp"

namespace quilo::embed::test_support {

// A unit vector of `n` components drawn from `seed`.
inline Vector unit_vector(std::uint64_t seed, std::size_t n = kDimension) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Vector v(n);
  float sum = 0;
  for (auto& x : v) {
    x = normal(rng);
    sum += x * x;
  }
  for (auto& x : v) x /= std::sqrt(sum);
  return v;
}

// The unit vector a text embeds to under HashModel.
inline Vector text_vector(std::string_view text) {
  const auto digest = base::sha256(text);
  std::uint64_t seed = 0;
  for (int i = 0; i < 8; ++i) seed = (seed << 8) | digest[i];
  return unit_vector(seed);
}

inline float dot(std::span<const float> a, std::span<const float> b) {
  float s = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) s += a[i] * b[i];
  return s;
}

// Embeds "passage: " + text (or "query: " + text) as text_vector of that string, counting calls.
class HashModel final : public EmbeddingModel {
 public:
  std::string_view id() const override { return kModelId; }
  [[nodiscard]] core::Result<std::vector<Vector>> embed_passages(
      std::span<const std::string> texts) const override {
    std::lock_guard lock(mutex_);
    if (!fail_with.empty() && ++calls > fail_after)
      return std::unexpected(core::CoreError::invalid(fail_with));
    std::vector<Vector> out;
    for (const auto& t : texts) {
      passages.push_back(t);
      if (!answer_nothing) out.push_back(text_vector(std::string(kPassagePrefix) + t));
    }
    return out;
  }
  [[nodiscard]] core::Result<Vector> embed_query(std::string_view text) const override {
    std::lock_guard lock(mutex_);
    if (!fail_with.empty()) return std::unexpected(core::CoreError::invalid(fail_with));
    queries.emplace_back(text);
    if (query_vector) return *query_vector;
    return text_vector(std::string(kQueryPrefix) + std::string(text));
  }

  mutable std::vector<std::string> passages;
  mutable std::vector<std::string> queries;
  std::optional<Vector> query_vector;  // answered for every query when set
  std::string fail_with;               // the failure of every call after the first `fail_after` ones
  int fail_after = 0;
  bool answer_nothing = false;
  mutable int calls = 0;

 private:
  mutable std::mutex mutex_;
};

// A loader whose files are there while it has a model, and whose model is that one.
class HashLoader final : public ModelLoader {
 public:
  std::shared_ptr<HashModel> model = std::make_shared<HashModel>();
  std::atomic<int> loads{0};
  std::string_view id() const override { return kModelId; }
  bool is_downloaded() const override { return model != nullptr; }
  [[nodiscard]] core::Result<void> download(const DownloadProgress&, const Cancelled&) override { return {}; }
  [[nodiscard]] core::Result<std::shared_ptr<EmbeddingModel>> load() override {
    ++loads;
    return model;
  }
  std::shared_ptr<const Tokenizer> load_tokenizer() override { return nullptr; }
};

// A fresh library in the test's scratch folder.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_dir() / "library";
    auto opened = core::Db::open(dir_);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db_.emplace(std::move(*opened));
  }
  const core::Db& db() const { return *db_; }
  const std::filesystem::path& dir() const { return dir_; }

  void exec(std::string_view sql) {
    auto r = db().with_writer([&](core::sql::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r.has_value()) << r.error().display() << " in " << sql;
  }
  template <class T, class... A>
  [[nodiscard]] std::optional<T> value(std::string_view sql, const A&... args) {
    auto r = db().with_writer([&](core::sql::Connection& c) { return c.query_value<T>(sql, args...); });
    EXPECT_TRUE(r.has_value()) << r.error().display() << " in " << sql;
    return r ? *r : std::nullopt;
  }
  std::int64_t count(std::string_view sql) { return value<std::int64_t>(sql).value_or(-1); }

  void add_source(std::string_view id, std::string_view title = "", std::string_view kind = "pdf",
                  std::optional<std::string_view> abstract = std::nullopt) {
    auto r = db().with_writer([&](core::sql::Connection& c) -> core::Result<void> {
      QUILO_TRY_VOID(c.execute(
          "INSERT INTO sources (id, kind, title, abstract, file_path, storage_mode, origin, added_at) "
          "VALUES (?1, ?2, ?3, ?4, '', 'copy', 'file', '2026-01-01T00:00:00.000000Z')",
          id, kind, title.empty() ? id : title, abstract));
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // Replaces the source's chunks with these texts (heading none) and answers their ids.
  std::vector<std::int64_t> set_chunks(std::string_view source, const std::vector<core::NewChunk>& chunks) {
    auto r = core::replace_chunks(db(), source, chunks);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return chunk_ids(source);
  }
  std::vector<std::int64_t> set_texts(std::string_view source, const std::vector<std::string>& texts) {
    std::vector<core::NewChunk> chunks;
    for (const auto& t : texts) chunks.push_back(core::NewChunk{.text = t});
    return set_chunks(source, chunks);
  }
  std::vector<std::int64_t> chunk_ids(std::string_view source) {
    auto loaded = core::load_chunks(db(), source);
    EXPECT_TRUE(loaded.has_value());
    std::vector<std::int64_t> ids;
    if (loaded)
      for (const auto& c : *loaded) ids.push_back(c.id);
    return ids;
  }
  void put_vector(std::int64_t chunk, std::span<const float> v, std::string_view model = kModelId) {
    const ChunkVector row{chunk, Vector(v.begin(), v.end())};
    auto r = save_chunk_vectors(db(), model, std::span<const ChunkVector>(&row, 1));
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // Makes the writer lock poisoned, as a panic while holding it would.
  void poison() {
    bool panicked = false;
    try {
      (void)db().with_writer(
          [](core::sql::Connection&) -> core::Result<void> { quilo::panic("test failure"); });
    } catch (const quilo::Panic&) { panicked = true; }
    ASSERT_TRUE(panicked && db().writer_poisoned());
  }

 private:
  std::filesystem::path dir_;
  std::optional<core::Db> db_;
};

}  // namespace quilo::embed::test_support
