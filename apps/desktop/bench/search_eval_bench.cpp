// How well the library search finds what a reader expects, on real documents: the Debian
// documentation installed on the machine (the Debian FAQ in its languages, the Debian policy
// manuals, the valgrind, libffi, libxslt and Node.js manuals and more), a few hundred HTML pages
// cut into chunks of about 1,000 characters under their headings, and fifty questions written by
// hand with the pages a reader would expect. Prints recall@10 and nDCG@10 (by page) of the
// keyword half, of the vector half (only when real model files are present: QUILO_EMBED_MODELS
// names their folder; a generated model's ranking means nothing) and of the whole hybrid search,
// and the p50 and p95 latency of the `search` command through the dispatcher.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "commands/commands.hpp"
#include "commands/organisation_commands/services.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/core/profile.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/embed/embeddings.hpp"
#include "quilo/embed/loader.hpp"
#include "quilo/embed/search.hpp"
#include "quilo/embed/vectors.hpp"
#include "quilo/html/body_text.hpp"
#include "quilo/ipc/dispatch.hpp"
#include "quilo/rt/runtime.hpp"
#include "quilo/shell/app.hpp"
#include "quilo/shell/headless.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quilo;
using Clock = std::chrono::steady_clock;

const fs::path kDocs = "/usr/share/doc";
constexpr std::size_t kChunkChars = 1000;
constexpr std::size_t kCutoff = 10;
constexpr std::size_t kChunkHits = 60;  // chunks asked for, enough for ten pages
constexpr int kLatencyRounds = 4;

struct Question {
  std::string text;
  std::vector<std::string> pages;  // under /usr/share/doc
};

// Written by hand from the pages' contents; each names every page that answers it.
const std::vector<Question> kQuestions = {
    {"maintainer scripts preinst postinst prerm postrm",
     {"debian-policy/policy.html/ch-maintainerscripts.html"}},
    {"shared library SONAME and the shlibs file", {"debian-policy/policy.html/ch-sharedlibs.html"}},
    {"Depends Recommends Suggests Breaks Conflicts between packages",
     {"debian-policy/policy.html/ch-relationships.html"}},
    {"how conffiles are handled on upgrade",
     {"debian-policy/policy.html/ap-pkg-conffiles.html", "debian-policy/policy.html/ch-files.html"}},
    {"dpkg-divert diverting a file of another package", {"debian-policy/policy.html/ap-pkg-diversions.html"}},
    {"update-alternatives priorities and links", {"debian-policy/policy.html/ap-pkg-alternatives.html"}},
    {"Standards-Version and Maintainer control fields",
     {"debian-policy/policy.html/ch-controlfields.html",
      "debian-policy/policy.html/ap-pkg-controlfields.html"}},
    {"machine-readable debian/copyright format with Files and License paragraphs",
     {"debian-policy/copyright-format-1.0.html"}},
    {"menu entries for the desktop menu",
     {"debian-policy/menu-policy.html/ch2.html", "debian-policy/menu-policy.html/ch1.html"}},
    {"packaging Perl modules in the vendor directory",
     {"debian-policy/perl-policy.html/ch-module_packages.html"}},
    {"what belongs in /usr/local and /opt", {"debian-policy/fhs/fhs-3.0.html"}},
    {"debconf templates and the config script", {"debian-policy/debconf_specification.html"}},
    {"running a package's test suite with autopkgtest debian/tests/control",
     {"debian-policy/autopkgtest.html"}},
    {"archive areas main contrib non-free and package sections",
     {"debian-policy/policy.html/ch-archive.html"}},
    {"system users and groups and their uid ranges",
     {"base-passwd/users-and-groups.html", "debian-policy/policy.html/ch-opersys.html"}},
    {"init scripts and systemd units started at boot", {"debian-policy/policy.html/ch-opersys.html"}},
    {"what changed between policy versions upgrading checklist",
     {"debian-policy/policy.html/upgrading-checklist.html"}},
    {"where the changelog and documentation files of a package go",
     {"debian-policy/policy.html/ch-docs.html"}},
    {"debian/rules targets build binary clean", {"debian-policy/policy.html/ch-source.html"}},
    {"essential packages and package priorities",
     {"debian-policy/policy.html/ch-binary.html", "debian-policy/policy.html/ch-archive.html"}},
    {"where to download Debian and how to install it", {"debian/FAQ/getting-debian.en.html"}},
    {"dpkg apt-get and other package management tools", {"debian/FAQ/pkgtools.en.html"}},
    {"keeping a Debian system up to date", {"debian/FAQ/uptodate.en.html"}},
    {"building a custom Linux kernel on Debian", {"debian/FAQ/kernel.en.html"}},
    {"how can I help the Debian project", {"debian/FAQ/contributing.en.html"}},
    {"selling Debian on CD and redistributing it", {"debian/FAQ/redistributing.en.html"}},
    {"mailing lists and reporting bugs to get help", {"debian/FAQ/support.en.html"}},
    {"the directories of the FTP archive stable testing unstable", {"debian/FAQ/ftparchives.en.html"}},
    {"which Debian distribution should I choose", {"debian/FAQ/choosing.en.html"}},
    {"running programs built for other Linux distributions", {"debian/FAQ/compatibility.en.html"}},
    {"configuring the keyboard and the locale", {"debian/FAQ/customizing.en.html"}},
    {"finding uses of uninitialised memory and invalid reads", {"valgrind/html/mc-manual.html"}},
    {"cache miss profiling with cachegrind", {"valgrind/html/cg-manual.html"}},
    {"call graph profiling with callgrind", {"valgrind/html/cl-manual.html"}},
    {"detecting data races between threads with helgrind", {"valgrind/html/hg-manual.html"}},
    {"heap memory profiler massif snapshots", {"valgrind/html/ms-manual.html"}},
    {"DRD thread error detector", {"valgrind/html/drd-manual.html"}},
    {"suppressing errors with a suppression file",
     {"valgrind/html/manual-core.html", "valgrind/html/FAQ.html"}},
    {"writing a new tool for valgrind", {"valgrind/html/manual-writing-tools.html"}},
    {"dynamic heap analysis tool DHAT", {"valgrind/html/dh-manual.html"}},
    {"creating closures that call a function at run time",
     {"libffi8/html/The-Closure-API.html", "libffi8/html/Closure-Example.html"}},
    {"preparing a call interface with ffi_prep_cif",
     {"libffi8/html/The-Basics.html", "libffi8/html/Simple-Example.html"}},
    {"passing structures by value through libffi",
     {"libffi8/html/Structures.html", "libffi8/html/Type-Example.html"}},
    {"read a file asynchronously with readFile", {"nodejs/api/fs.html"}},
    {"create an HTTP server with a request listener", {"nodejs/api/http.html"}},
    {"spawn a child process and read its output", {"nodejs/api/child_process.html"}},
    {"run JavaScript in parallel worker threads with shared memory", {"nodejs/api/worker_threads.html"}},
    {"compute an HMAC and encrypt with a cipher", {"nodejs/api/crypto.html", "nodejs/api/webcrypto.html"}},
    {"adding listeners to an event emitter", {"nodejs/api/events.html"}},
    {"readable and writable streams and backpressure",
     {"nodejs/api/stream.html", "nodejs/api/webstreams.html"}},
};

// The pages: regular HTML files (links to them are the same page), the combined single-page
// Node.js manual left out since it repeats every other page.
std::vector<fs::path> pages() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(kDocs, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (!it->is_regular_file(ec) || it->is_symlink(ec) || p.extension() != ".html") continue;
    if (p == kDocs / "nodejs/api/all.html") continue;
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The page's body text in chunks of about kChunkChars characters, each under the last heading.
struct Cutter : html::TextSink {
  std::vector<core::NewChunk> chunks;
  std::string block, chunk;
  void text(std::string_view piece) override { block += piece; }
  void block_edge() override {
    std::string clean = text::collapse_white_space(block);
    block.clear();
    if (clean.empty()) return;
    if (!chunk.empty()) chunk += '\n';
    chunk += clean;
    if (text::count_code_points(chunk) >= kChunkChars) flush();
  }
  void flush() {
    if (chunk.empty()) return;
    core::NewChunk c;
    c.text = std::move(chunk);
    c.token_count = text::count_code_points(c.text) / 4;
    chunks.push_back(std::move(c));
    chunk.clear();
  }
};

// The distinct pages of a chunk ranking, best first, at most kCutoff.
std::vector<std::string> top_pages(const std::vector<std::string>& chunk_sources) {
  std::vector<std::string> out;
  for (const auto& s : chunk_sources) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    if (out.size() == kCutoff) break;
  }
  return out;
}

struct Scores {
  double recall = 0, ndcg = 0;
};
Scores score(const std::vector<std::string>& ranked, const std::set<std::string>& relevant) {
  Scores s;
  double dcg = 0, ideal = 0;
  std::size_t found = 0;
  for (std::size_t i = 0; i < ranked.size(); ++i)
    if (relevant.contains(ranked[i])) {
      ++found;
      dcg += 1.0 / std::log2(static_cast<double>(i) + 2);
    }
  for (std::size_t i = 0; i < std::min(relevant.size(), kCutoff); ++i)
    ideal += 1.0 / std::log2(static_cast<double>(i) + 2);
  s.recall = relevant.empty() ? 0 : static_cast<double>(found) / static_cast<double>(relevant.size());
  s.ndcg = ideal == 0 ? 0 : dcg / ideal;
  return s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

template <class T>
T must(core::Result<T> r, std::string_view what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().display());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace

int main() {
  auto files = pages();
  std::size_t expected_present = 0;
  for (const auto& q : kQuestions)
    for (const auto& p : q.pages) expected_present += fs::exists(kDocs / p) ? 1 : 0;
  if (files.size() < 100 || expected_present == 0) {
    fmt::print("search evaluation: the Debian documentation is not installed under {} ({} pages); skipped\n",
               kDocs.string(), files.size());
    return 0;
  }

  fs::path data = fs::temp_directory_path() / fmt::format("quilo-search-eval-{}", base::new_uuid_v7());
  fs::create_directories(data);
  auto state = std::make_shared<desktop::AppState>(
      desktop::build_app_state(data, "bench", std::nullopt, std::nullopt));
  must<core::Profile>(core::sign_in_profile(*state->profile_path, "bench", "bench@example.org", "Bench"),
                      "sign in");
  core::Db db = must(desktop::open_library_db(*state), "library");

  // The library: one source a page, its chunks cut from the page's body text.
  std::map<std::string, std::string> page_of;  // source id -> page under kDocs
  std::size_t chunk_count = 0;
  auto started = Clock::now();
  for (const auto& file : files) {
    auto text = base::read_file(file);
    if (!text) continue;
    Cutter cutter;
    html::body_text(html::parse(*text), cutter);
    cutter.block_edge();
    cutter.flush();
    if (cutter.chunks.empty()) continue;
    std::string id = base::new_uuid_v7();
    std::string rel = fs::relative(file, kDocs).string();
    must(
        core::insert_file_source(db, {id, "web", rel, "sources/" + id + "/page.html", "hash-" + id, "bench"}),
        "source");
    must(core::replace_chunks(db, id, cutter.chunks), "chunks");
    page_of[id] = rel;
    chunk_count += cutter.chunks.size();
  }
  fmt::print("search evaluation: {} pages, {} chunks, {} questions (library built in {:.1f} s)\n",
             page_of.size(), chunk_count, kQuestions.size(),
             std::chrono::duration<double>(Clock::now() - started).count());

  // The embedding service with the real model when its files are there.
  std::shared_ptr<embed::Embeddings> embeddings;
  std::shared_ptr<embed::EmbeddingModel> model;
  if (const char* folder = std::getenv("QUILO_EMBED_MODELS")) {
    auto loader = std::make_shared<embed::OnnxModelLoader>(embed::LoaderOptions{fs::path(folder)});
    if (loader->is_downloaded()) {
      embeddings = embed::Embeddings::create(embed::EmbeddingsOptions{loader});
      model = embeddings->model();
    }
  }
  std::optional<embed::VectorIndex> index;
  std::map<std::int64_t, std::string> source_of_chunk;
  if (model) {
    index.emplace(std::string(embeddings->loader().id()));
    for (const auto& [id, page] : page_of) {
      auto chunks = must(core::load_chunks(db, id), "load chunks");
      std::vector<std::string> texts;
      for (const auto& c : chunks) texts.push_back(c.text);
      auto vectors = must(model->embed_passages(texts), "embed");
      std::vector<embed::ChunkVector> rows;
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        rows.emplace_back(chunks[i].id, vectors[i]);
        source_of_chunk[chunks[i].id] = id;
        index->add(chunks[i].id, id, vectors[i]);
      }
      must(embed::save_chunk_vectors(db, embeddings->loader().id(), rows), "save vectors");
    }
  }

  std::unordered_set<std::string> everything;
  for (const auto& [id, page] : page_of) everything.insert(id);
  const core::Scope library{core::scope::Library{}};
  auto sources_of = [&](const std::vector<embed::SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(page_of[h.source_id]);
    return top_pages(out);
  };
  std::map<std::string, std::vector<Scores>> results;
  for (const auto& q : kQuestions) {
    std::set<std::string> relevant(q.pages.begin(), q.pages.end());
    auto keyword =
        must(embed::hybrid_search(db, std::nullopt, q.text, library, kChunkHits), "keyword search");
    results["keyword"].push_back(score(sources_of(keyword), relevant));
    if (model) {
      auto query = must(model->embed_query(q.text), "embed query");
      auto near = must(index->search(db, query, everything, kChunkHits), "vector search");
      std::vector<std::string> ranked;
      for (const auto& [chunk, similarity] : near) ranked.push_back(page_of[source_of_chunk[chunk]]);
      results["vector"].push_back(score(top_pages(ranked), relevant));
      auto hybrid = must(embed::search_chunks(*embeddings, db, q.text, library, kChunkHits), "hybrid search");
      results["hybrid"].push_back(score(sources_of(hybrid), relevant));
    } else {
      results["hybrid"].push_back(score(sources_of(keyword), relevant));
    }
  }
  for (const char* half : {"keyword", "vector", "hybrid"}) {
    auto it = results.find(half);
    if (it == results.end()) {
      fmt::print("  {:<8} not measured: no real model files (set QUILO_EMBED_MODELS to their folder)\n",
                 half);
      continue;
    }
    double recall = 0, ndcg = 0;
    for (const auto& s : it->second) {
      recall += s.recall;
      ndcg += s.ndcg;
    }
    auto n = static_cast<double>(it->second.size());
    fmt::print("  {:<8} recall@10 {:.3f}  nDCG@10 {:.3f}{}\n", half, recall / n, ndcg / n,
               !model && std::string_view(half) == "hybrid" ? "  (keywords alone without a model)" : "");
  }

  // The command as the interface calls it.
  auto built = rt::Runtime::build();
  if (!built) {
    fmt::print(stderr, "runtime: {}\n", built.error());
    return 1;
  }
  auto runtime = std::move(*built);
  shell::HeadlessBackend backend;
  auto app = std::make_shared<shell::AppHandle>(backend, shell::AppConfig{data, std::nullopt, "bench", {}},
                                                runtime.get());
  app->manage(state);
  auto services = std::make_shared<desktop::cmd::organisation_commands::OrganisationServices>();
  services->embeddings = embeddings;
  app->manage(services);
  ipc::Dispatcher dispatcher(desktop::cmd::build_command_table(), runtime->executor());
  struct Capture : ipc::Responder {
    std::shared_ptr<std::promise<void>> done;
    void resolve(ipc::Response) override { done->set_value(); }
    void reject(ipc::Rejection r) override {
      fmt::print(stderr, "search failed: {}\n", ipc::dump_json(r));
      done->set_value();
    }
  };
  std::vector<double> latencies;
  for (int round = 0; round < kLatencyRounds; ++round) {
    for (const auto& q : kQuestions) {
      auto done = std::make_shared<std::promise<void>>();
      auto finished = done->get_future();
      auto capture = std::make_unique<Capture>();
      capture->done = done;
      auto t0 = Clock::now();
      dispatcher.invoke(
          ipc::InvokeRequest{"search", Json{{"query", q.text}}, app->call_context(), std::move(capture)});
      finished.wait();
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  fmt::print("  command  p50 {:.2f} ms  p95 {:.2f} ms over {} searches ({})\n", percentile(latencies, 0.5),
             percentile(latencies, 0.95), latencies.size(),
             model ? "keywords and vectors" : "keywords alone");
  app.reset();
  runtime.reset();
  std::error_code ec;
  fs::remove_all(data, ec);
  return 0;
}
