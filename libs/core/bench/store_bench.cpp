// Adding sources with their chunks, then listing them by folder and by tag, on a library
// of 10,000 sources with 50 chunks each.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "quilo/base/uuid.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/organize.hpp"
#include "quilo/core/store/sources.hpp"

namespace {

using namespace quilo::core;

constexpr int kSources = 10'000;
constexpr int kChunksPerSource = 50;
constexpr int kFolders = 20;
constexpr int kTags = 10;

struct Library {
  std::filesystem::path dir;
  std::optional<Db> db;
  std::vector<std::string> folders;
  std::vector<std::string> tags;
  int added = 0;

  Library() {
    dir = std::filesystem::temp_directory_path() / fmt::format("quilo-store-bench-{}", ::getpid());
    std::filesystem::remove_all(dir);
    auto opened = Db::open(dir);
    if (!opened) throw std::runtime_error(opened.error().display());
    db.emplace(std::move(*opened));
    for (int i = 0; i < kFolders; ++i)
      folders.push_back(insert_folder(*db, fmt::format("Folder {}", i), std::nullopt)->id);
    for (int i = 0; i < kTags; ++i)
      tags.push_back(insert_tag(*db, fmt::format("tag {}", i), std::nullopt)->id);
  }
  ~Library() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Library& library() {
  static Library lib;
  return lib;
}

std::vector<NewChunk> make_chunks(std::mt19937& rng) {
  static constexpr std::array<std::string_view, 16> kWords = {
      "library", "reading", "quiet", "method", "sample", "measure", "result", "model",
      "review",  "source",  "table", "figure", "theory", "field",   "survey", "data"};
  std::vector<NewChunk> chunks;
  chunks.reserve(kChunksPerSource);
  for (int c = 0; c < kChunksPerSource; ++c) {
    std::string text;
    for (int w = 0; w < 60; ++w) {
      if (w) text += ' ';
      text += kWords[rng() % kWords.size()];
    }
    chunks.push_back(
        {fmt::format("Section {}", c / 10), std::move(text), 80, c / 5 + 1, c / 5 + 1, {}, {}, {}});
  }
  return chunks;
}

void fail(benchmark::State& state, const CoreError& e) { state.SkipWithError(e.display().c_str()); }

// One source the way intake adds it: the row, its 50 chunks, a folder and a tag.
void BM_AddSourceWithChunks(benchmark::State& state) {
  Library& lib = library();
  std::mt19937 rng(42);
  for (auto _ : state) {
    state.PauseTiming();
    std::string id = quilo::base::new_uuid_v7();
    std::string hash = fmt::format("{:064x}", lib.added);
    std::string path = "sources/" + id + "/paper.pdf";
    auto chunks = make_chunks(rng);
    const std::string& folder = lib.folders[static_cast<std::size_t>(lib.added % kFolders)];
    const std::string& tag = lib.tags[static_cast<std::size_t>(lib.added % kTags)];
    state.ResumeTiming();
    if (auto r = insert_file_source(*lib.db, {id, "pdf", "A paper", path, hash, "import"}); !r)
      return fail(state, r.error());
    if (auto r = replace_chunks(*lib.db, id, chunks); !r) return fail(state, r.error());
    if (auto r = file_sources_in_folder(*lib.db, folder, {id}, true); !r) return fail(state, r.error());
    if (auto r = add_tag_to_sources(*lib.db, tag, {id}); !r) return fail(state, r.error());
    ++lib.added;
  }
  state.counters["sources"] = lib.added;
}
BENCHMARK(BM_AddSourceWithChunks)->Iterations(kSources)->Unit(benchmark::kMicrosecond);

void BM_ListByFolder(benchmark::State& state) {
  Library& lib = library();
  std::size_t i = 0, listed = 0;
  for (auto _ : state) {
    auto ids = scope_source_ids(*lib.db, scope::Folder{lib.folders[i++ % lib.folders.size()]});
    if (!ids) return fail(state, ids.error());
    listed = ids->size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["per_list"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListByFolder)->Unit(benchmark::kMicrosecond);

void BM_ListByTag(benchmark::State& state) {
  Library& lib = library();
  std::size_t i = 0, listed = 0;
  for (auto _ : state) {
    auto ids = scope_source_ids(*lib.db, scope::Tag{lib.tags[i++ % lib.tags.size()]});
    if (!ids) return fail(state, ids.error());
    listed = ids->size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["per_list"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListByTag)->Unit(benchmark::kMicrosecond);

// The folder tree with live counts, as the sidebar shows it.
void BM_FolderCounts(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state) {
    auto folders = query_folders(*lib.db);
    if (!folders) return fail(state, folders.error());
    benchmark::DoNotOptimize(folders);
  }
}
BENCHMARK(BM_FolderCounts)->Unit(benchmark::kMicrosecond);

void BM_SourceById(benchmark::State& state) {
  Library& lib = library();
  auto any = lib.db->with_writer([](sql::Connection& c) {
    return c.query_value<std::string>("SELECT id FROM sources ORDER BY id LIMIT 1 OFFSET 5000");
  });
  if (!any || !*any) return state.SkipWithError("no sources to look up");
  for (auto _ : state) {
    auto s = source_by_id(*lib.db, **any);
    if (!s) return fail(state, s.error());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SourceById)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
