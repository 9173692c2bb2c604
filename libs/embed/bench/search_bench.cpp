// Hybrid search on a library of 100,000 chunks: real text cut from the Debian documentation
// installed on the machine (the FAQ in every language first, then changelogs, news, read-me and
// copyright files under /usr/share/doc), random unit vectors as embeddings. Prints, from one run,
// the p50 and p95 latency of the whole hybrid search, of its vector stage alone (the int8 scan
// and the exact re-ranking), of its keyword stage alone (the full-text, trigram and CJK-word
// rankings), and of a brute-force float scan over all vectors in memory as the baseline.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <unordered_map>

#include "quilo/base/error.hpp"
#include "quilo/base/text.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/organize.hpp"
#include "quilo/embed/embeddings.hpp"
#include "quilo/embed/search.hpp"
#include "quilo/embed/vectors.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quilo;
using namespace quilo::embed;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunks = 100'000;
constexpr std::size_t kChunksPerSource = 50;
constexpr std::size_t kWordsPerChunk = 120;
constexpr std::size_t kBytesPerChunk = 1200;
constexpr std::size_t kQueries = 300;
constexpr std::size_t kLimit = 20;
constexpr std::size_t kCandidates = 50;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A file's text, through zlib when it is compressed (gzread reads plain files as they are).
std::string read_text(const fs::path& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buffer[1 << 16];
  for (int n; (n = gzread(f, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  gzclose(f);
  return text::to_valid_utf8(out);
}

bool is_text_file(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.find(".pdf") != std::string::npos || name.find(".htm") != std::string::npos) return false;
  return name == "copyright" || name.starts_with("changelog") || name.starts_with("NEWS") ||
         name.starts_with("README") || name.ends_with(".txt") || name.ends_with(".txt.gz");
}

// The documents, FAQ first, in a fixed order.
std::vector<fs::path> documents() {
  std::vector<fs::path> faq, rest;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/share/doc/debian/FAQ", ec))
    if (e.path().string().ends_with(".txt.gz")) faq.push_back(e.path());
  for (auto it = fs::recursive_directory_iterator("/usr/share/doc",
                                                  fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && is_text_file(it->path()) &&
        !it->path().string().starts_with("/usr/share/doc/debian/FAQ"))
      rest.push_back(it->path());
  }
  std::sort(faq.begin(), faq.end());
  std::sort(rest.begin(), rest.end());
  faq.insert(faq.end(), rest.begin(), rest.end());
  return faq;
}

// Chunks of about 120 words (or 1,200 bytes for scripts without spaces), 100,000 of them; the
// documents are read again from the start when they run out.
std::vector<std::string> cut_chunks() {
  const auto files = documents();
  std::vector<std::string> chunks;
  if (files.empty()) return chunks;
  for (std::size_t round = 0; chunks.size() < kChunks; ++round) {
    for (const auto& file : files) {
      const std::string text = read_text(file);
      std::string chunk;
      std::size_t words = 0;
      for (auto word : text::split_white_space(text)) {
        while (word.size() > kBytesPerChunk) {
          const auto head = text::first_code_points(word, kBytesPerChunk / 3);
          chunks.emplace_back(head);
          word.remove_prefix(head.size());
        }
        if (!chunk.empty()) chunk += ' ';
        chunk += word;
        if (++words >= kWordsPerChunk || chunk.size() >= kBytesPerChunk) {
          chunks.push_back(std::move(chunk));
          chunk.clear();
          words = 0;
        }
        if (chunks.size() >= kChunks) return chunks;
      }
      if (!chunk.empty()) chunks.push_back(std::move(chunk));
      if (chunks.size() >= kChunks) break;
    }
    if (round > 1000) break;
  }
  chunks.resize(std::min(chunks.size(), kChunks));
  return chunks;
}

Vector random_unit(std::mt19937_64& rng) {
  std::normal_distribution<float> normal;
  Vector v(kDimension);
  float sum = 0;
  for (auto& x : v) {
    x = normal(rng);
    sum += x * x;
  }
  for (auto& x : v) x /= std::sqrt(sum);
  return v;
}

// Answers each query with the vector drawn for it.
class BenchModel final : public EmbeddingModel {
 public:
  std::unordered_map<std::string, Vector> queries;
  std::string_view id() const override { return kModelId; }
  core::Result<std::vector<Vector>> embed_passages(std::span<const std::string> texts) const override {
    return std::vector<Vector>(texts.size(), Vector(kDimension, 0.0f));
  }
  core::Result<Vector> embed_query(std::string_view text) const override {
    return queries.at(std::string(text));
  }
};

class BenchLoader final : public ModelLoader {
 public:
  std::shared_ptr<BenchModel> model = std::make_shared<BenchModel>();
  std::string_view id() const override { return kModelId; }
  bool is_downloaded() const override { return true; }
  core::Result<void> download(const DownloadProgress&, const Cancelled&) override { return {}; }
  core::Result<std::shared_ptr<EmbeddingModel>> load() override { return model; }
  std::shared_ptr<const Tokenizer> load_tokenizer() override { return nullptr; }
};

struct Percentiles {
  double p50 = 0, p95 = 0;
};
Percentiles percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  return {at(0.5), at(0.95)};
}

void BM_HybridSearch(benchmark::State& state) {
  const auto cut_start = Clock::now();
  const auto texts = cut_chunks();
  if (texts.size() < kChunks) {
    state.SkipWithError("not enough text under /usr/share/doc (is debian-faq installed? run ./dev setup)");
    return;
  }
  const double cut_ms = ms_since(cut_start);
  const fs::path dir = fs::temp_directory_path() /
                       fmt::format("quilo-search-bench-{}", Clock::now().time_since_epoch().count());
  std::error_code ec;
  fs::remove_all(dir, ec);
  auto opened = core::Db::open(dir);
  if (!opened) {
    state.SkipWithError(opened.error().display().c_str());
    return;
  }
  const core::Db db = *opened;

  // The library: 2,000 sources of 50 chunks, every chunk with a random unit vector.
  std::mt19937_64 rng(20261217);
  std::vector<Vector> vectors;
  vectors.reserve(kChunks);
  const auto build_start = Clock::now();
  auto built = db.write([&](core::Tx& tx) -> core::Result<void> {
    for (std::size_t s = 0; s * kChunksPerSource < texts.size(); ++s) {
      const std::string id = fmt::format("source-{:05}", s);
      QUILO_TRY_VOID(
          tx->execute("INSERT INTO sources (id, kind, title, file_path, storage_mode, origin, added_at) "
                      "VALUES (?1, 'text', ?2, '', 'copy', 'import', '2026-01-01T00:00:00.000000Z')",
                      id, fmt::format("Document {}", s)));
      std::vector<core::NewChunk> chunks;
      for (std::size_t c = s * kChunksPerSource; c < std::min(texts.size(), (s + 1) * kChunksPerSource); ++c)
        chunks.push_back(core::NewChunk{.text = texts[c], .token_count = kWordsPerChunk});
      QUILO_TRY_VOID(core::replace_chunks(tx, id, chunks));
    }
    auto ids = tx->prepare("SELECT id FROM chunks ORDER BY id");
    auto insert = tx->prepare("INSERT INTO chunk_vectors (chunk_id, model, embedding) VALUES (?1, ?2, ?3)");
    if (!ids || !insert) return std::unexpected(core::CoreError::invalid("statements"));
    while (QUILO_TRY(ids->step())) {
      vectors.push_back(random_unit(rng));
      const auto blob = encode_vector(vectors.back());
      insert->reset();
      QUILO_TRY_VOID(insert->bind_all(ids->column_int64(0), kModelId, std::span<const std::uint8_t>(blob)));
      QUILO_TRY_VOID(insert->run());
    }
    return {};
  });
  if (!built) {
    state.SkipWithError(built.error().display().c_str());
    return;
  }
  const double build_ms = ms_since(build_start);

  // Queries: two or three words of a random chunk, and every tenth a CJK piece.
  auto loader = std::make_shared<BenchLoader>();
  std::vector<std::string> queries;
  std::uniform_int_distribution<std::size_t> pick(0, texts.size() - 1);
  while (queries.size() < kQueries) {
    const std::string& t = texts[pick(rng)];
    std::string q;
    if (queries.size() % 10 == 9) {
      // The first run of three CJK characters, when the chunk has one.
      const auto decoded = text::decode_utf8(t);
      for (std::size_t i = 0; i + 3 <= decoded.size(); ++i) {
        if (is_cjk(decoded[i]) && is_cjk(decoded[i + 1]) && is_cjk(decoded[i + 2])) {
          for (std::size_t k = i; k < i + 3; ++k) text::append_utf8(q, decoded[k]);
          break;
        }
      }
    } else {
      std::vector<std::string_view> words;
      for (auto w : text::split_white_space(t))
        if (w.size() >= 4 && std::all_of(w.begin(), w.end(),
                                         [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
          words.push_back(w);
      if (words.size() < 3) continue;
      std::uniform_int_distribution<std::size_t> word(0, words.size() - 1);
      const std::size_t n = 2 + queries.size() % 2;
      for (std::size_t i = 0; i < n; ++i) q += (i ? " " : "") + std::string(words[word(rng)]);
    }
    if (q.empty() || loader->model->queries.contains(q)) continue;
    loader->model->queries.emplace(q, random_unit(rng));
    queries.push_back(q);
  }

  EmbeddingsOptions options;
  options.loader = loader;
  auto service = Embeddings::create(std::move(options));
  // The first search builds the index.
  const auto index_start = Clock::now();
  auto first = search_chunks(*service, db, queries[0], core::scope::Library{}, kLimit);
  const double index_ms = ms_since(index_start);
  if (!first) {
    state.SkipWithError(first.error().display().c_str());
    return;
  }
  const auto scope = core::scope_source_ids(db, core::scope::Library{}).value();

  std::vector<double> hybrid, vector_stage, keyword_stage, brute;
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const auto& q : queries) {
      auto start = Clock::now();
      auto found = search_chunks(*service, db, q, core::scope::Library{}, kLimit);
      hybrid.push_back(ms_since(start));
      if (found) hits += found->size();

      const Vector& qv = loader->model->queries.at(q);
      start = Clock::now();
      {
        auto guard = service->index_cache().lock();
        auto nearest = (**guard)->index.search(db, qv, scope, kCandidates);
        benchmark::DoNotOptimize(nearest);
      }
      vector_stage.push_back(ms_since(start));

      start = Clock::now();
      const auto pieces = query_pieces(q);
      auto fts = keyword_search(db, kWordTable, pieces.terms, scope, kCandidates);
      auto tri = keyword_search(db, kTrigramTable, pieces.trigrams, scope, kCandidates);
      auto cjk = cjk_word_search(db, pieces.words, scope, kCandidates);
      keyword_stage.push_back(ms_since(start));
      benchmark::DoNotOptimize(fts);
      benchmark::DoNotOptimize(tri);
      benchmark::DoNotOptimize(cjk);

      start = Clock::now();
      std::vector<std::pair<float, std::size_t>> scored(vectors.size());
      for (std::size_t i = 0; i < vectors.size(); ++i) {
        float s = 0;
        for (std::size_t k = 0; k < kDimension; ++k) s += qv[k] * vectors[i][k];
        scored[i] = {s, i};
      }
      std::partial_sort(scored.begin(), scored.begin() + kCandidates, scored.end(),
                        [](const auto& a, const auto& b) { return a.first > b.first; });
      brute.push_back(ms_since(start));
      benchmark::DoNotOptimize(scored);
    }
  }
  service.reset();
  fs::remove_all(dir, ec);

  const auto h = percentiles(hybrid), v = percentiles(vector_stage), k = percentiles(keyword_stage),
             b = percentiles(brute);
  state.counters["hybrid_p50_ms"] = h.p50;
  state.counters["hybrid_p95_ms"] = h.p95;
  state.counters["vector_p50_ms"] = v.p50;
  state.counters["keyword_p50_ms"] = k.p50;
  state.counters["brute_p50_ms"] = b.p50;
  fmt::print(
      "search: {} chunks in {} sources ({:.1f} s to cut the text, {:.1f} s to store it, {:.0f} ms for the first "
      "search, which builds the index); {} queries, {:.1f} hits each\n"
      "  hybrid search   p50 {:6.2f} ms   p95 {:6.2f} ms\n"
      "  vector stage    p50 {:6.2f} ms   p95 {:6.2f} ms\n"
      "  keyword stage   p50 {:6.2f} ms   p95 {:6.2f} ms\n"
      "  float scan      p50 {:6.2f} ms   p95 {:6.2f} ms   (baseline: every vector, in memory)\n"
      "  ratio hybrid p50 / float scan p50: {:.2f}\n",
      texts.size(), (texts.size() + kChunksPerSource - 1) / kChunksPerSource, cut_ms / 1000, build_ms / 1000,
      index_ms, hybrid.size(), static_cast<double>(hits) / static_cast<double>(hybrid.size()), h.p50, h.p95,
      v.p50, v.p95, k.p50, k.p95, b.p50, b.p95, h.p50 / b.p50);
}
BENCHMARK(BM_HybridSearch)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
