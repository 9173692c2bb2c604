// The intake road on real documents: the 200 smallest PDFs of the Debian documentation in
// /usr/share/doc (ties broken by path, added in path order) go from file to indexed source
// through the application's own step registry and intake jobs (two job slots), with the
// generated stand-in of the search model that the embedding tests use. Prints, in one run:
// - pages per second overall, from the first file added to the last source ready or failed,
//   pages counted from the stored sources;
// - pages per second of each part of the road: extraction (the PDF reading step), chunking
//   (sections and chunk windows, language, reference list), embedding, storage (every statement
//   on the library's writer connection), each part's time summed over both slots and its
//   database statements counted under storage only; and the registry's other steps;
// - the time `pdftotext` alone takes on the same files (its process start counted) and the
//   ratio;
// - every file that did not come out ready, with its sentence.
//
// The metadata lookup's services point at a closed port on this computer, so the lookup stops
// at its first request as it does offline and nothing leaves the machine.

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/intake.hpp"
#include "app/state.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/settings.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/embed/embeddings.hpp"
#include "quilo/embed/loader.hpp"
#include "quilo/ingest/intake/jobs.hpp"
#include "quilo/ingest/intake/store.hpp"
#include "quilo/ingest/pdf/reading_step.hpp"
#include "quilo/ingest/steps/chunk_step.hpp"
#include "quilo/ingest/steps/sort_step.hpp"
#include "quilo/platform/process.hpp"
#include "quilo/rt/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quilo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kDocs = "/usr/share/doc";
constexpr std::size_t kFiles = 200;
// Past this the jobs still running are cancelled and the figures cover what finished.
constexpr auto kRoadLimit = 10min;
// A closed port: every lookup fails at once, as it does without a network.
constexpr std::string_view kUnreachable = "http://127.0.0.1:9";

[[noreturn]] void give_up(std::string_view what) {
  fmt::print(stderr, "intake bench: {}\n", what);
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The benchmark's PDFs: the kFiles smallest under kDocs, ties by path, in path order.
std::vector<fs::path> bench_pdfs() {
  std::vector<std::pair<std::uintmax_t, fs::path>> all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(kDocs, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() != ".pdf" || !it->is_regular_file(ec)) continue;
    const auto size = it->file_size(ec);
    if (!ec) all.emplace_back(size, it->path());
  }
  std::sort(all.begin(), all.end());
  if (all.size() > kFiles) all.resize(kFiles);
  std::vector<fs::path> out;
  for (auto& [size, path] : all) out.push_back(std::move(path));
  std::sort(out.begin(), out.end());
  return out;
}

// Time spent in one part of the road, summed over every job.
struct Part {
  std::atomic<std::int64_t> ns{0};
  std::atomic<std::int64_t> storage_ns{0};  // the writer's statements run meanwhile
  void add(Clock::duration d) { ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
};

// The part whose statements the running thread's writer work counts for; none outside a step.
thread_local Part* t_part = nullptr;

// Called by SQLite on the writer connection at the end of each statement, with its time.
int count_statement(unsigned type, void* outside, void*, void* elapsed) {
  if (type == SQLITE_TRACE_PROFILE) {
    Part* part = t_part ? t_part : static_cast<Part*>(outside);
    part->storage_ns += *static_cast<const sqlite3_int64*>(elapsed);
  }
  return 0;
}

// A registry step timed as it runs. The indexing step reports its first progress once its
// chunks, language and reference list are stored; from then on it is embedding, which
// `embedding` (when given) receives.
class TimedStep final : public ingest::IngestStep {
 public:
  TimedStep(ingest::StepHandle inner, Part& part, Part* embedding = nullptr)
      : inner_(std::move(inner)), part_(&part), embedding_(embedding) {}
  std::uint8_t stage() const override { return inner_->stage(); }
  bool reads_text() const override { return inner_->reads_text(); }

  core::Result<void> run(const ingest::StepContext& ctx) const override {
    Part* const outer = t_part;
    t_part = part_;
    const auto start = Clock::now();
    std::optional<Clock::time_point> split;
    // Only the step's own thread moves the split: work it hands to other threads keeps theirs.
    const auto self = std::this_thread::get_id();
    ingest::StepContext timed{ctx.db, ctx.source, ctx.cancel, [&](float fraction) {
                                if (embedding_ && std::this_thread::get_id() == self && !split) {
                                  split = Clock::now();
                                  t_part = embedding_;
                                }
                                ctx.report(fraction);
                              }};
    auto result = inner_->run(timed);
    const auto end = Clock::now();
    if (split) {
      part_->add(*split - start);
      embedding_->add(end - *split);
    } else {
      part_->add(end - start);
    }
    t_part = outer;
    return result;
  }

 private:
  ingest::StepHandle inner_;
  Part* part_;
  Part* embedding_;
};

struct Parts {
  Part fetch, extraction, metadata, sort, chunking, embedding;
  Part outside;  // statements of no step: adding files, the jobs' own status writes
};

// The application's registry with every step of the "pdf" kind and the common steps timed.
// Its order is checked, so that a change to it shows here instead of mislabelling the figures.
ingest::StepRegistry timed_registry(ingest::StepRegistry registry, Parts& parts) {
  auto& pdf = registry.by_kind["pdf"];
  if (pdf.size() != 3 || !dynamic_cast<const ingest::FiguresStep*>(pdf[1].get()))
    give_up("the registry's \"pdf\" steps are no longer fetch, PDF reading, metadata: update the bench");
  if (registry.common.size() != 2 || !dynamic_cast<const ingest::SortStep*>(registry.common[0].get()) ||
      !dynamic_cast<const ingest::ChunkStep*>(registry.common[1].get()))
    give_up("the registry's common steps are no longer sort, indexing: update the bench");
  pdf[0] = std::make_shared<TimedStep>(pdf[0], parts.fetch);
  pdf[1] = std::make_shared<TimedStep>(pdf[1], parts.extraction);
  pdf[2] = std::make_shared<TimedStep>(pdf[2], parts.metadata);
  registry.common[0] = std::make_shared<TimedStep>(registry.common[0], parts.sort);
  registry.common[1] = std::make_shared<TimedStep>(registry.common[1], parts.chunking, &parts.embedding);
  return registry;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What became of one file.
struct Outcome {
  fs::path file;
  std::string source_id;
  std::optional<std::string> failure;  // the sentence of a file that did not come out ready
  std::int64_t pages = 0;
  std::string text_status;  // "needs_ocr" when its pages wanted OCR and kept their text layer
};

// The end of every job, as the jobs report it.
class Endings {
 public:
  void ended(const ingest::SourceProgress& report) {
    if (report.stage != ingest::SourceStage::ready && report.stage != ingest::SourceStage::failed) return;
    std::lock_guard lock(mutex_);
    ended_[report.source_id] = Clock::now();
    changed_.notify_all();
  }
  // Waits until every one of `ids` has ended or `deadline` passes; the time of the last end.
  [[nodiscard]] std::optional<Clock::time_point> wait(const std::vector<std::string>& ids,
                                                      Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const bool all = changed_.wait_until(lock, deadline, [&] {
      return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return ended_.contains(id); });
    });
    if (!all) return std::nullopt;
    Clock::time_point last{};
    for (const auto& id : ids) last = std::max(last, ended_.at(id));
    return last;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Clock::time_point, std::less<>> ended_;
};

// A data folder of the benchmark's own with the generated search model in place, as a finished
// download leaves it.
class Workspace {
 public:
  Workspace() : dir_(fs::temp_directory_path() / fmt::format("quilo-intake-bench-{}", base::new_uuid_v7())) {
    fs::create_directories(dir_);
    tokenizer_ = read_file(fs::path(QUILO_EMBED_SPM) / "tokenizer.json");
    model_ = read_file(fs::path(QUILO_EMBED_MODELS) / "e5.onnx");
    if (tokenizer_.empty() || model_.empty()) give_up("the generated search model is missing from the build");
    const fs::path folder = dir_ / "models" / embed::kModelId;
    fs::create_directories(folder);
    std::ofstream(folder / "tokenizer.json", std::ios::binary) << tokenizer_;
    std::ofstream(folder / "model.onnx", std::ios::binary) << model_;
    files_ = {{{"tokenizer.json", "test/tokenizer", "", "tokenizer.json", "", tokenizer_.size()},
               {"model.onnx", "test/model", "", "model.onnx", "", model_.size()}}};
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  std::span<const embed::ModelFile> model_files() const { return files_; }

 private:
  fs::path dir_;
  std::string tokenizer_, model_;
  std::array<embed::ModelFile, 2> files_;
};

struct RoadRun {
  std::vector<Outcome> outcomes;
  double wall_s = 0;
  bool finished = true;  // false when the time limit cut the run short
  // The stored chunks and those with their vector: the embedding figure means something only
  // when they match.
  std::int64_t chunks = 0, vectors = 0;
};

RoadRun run_road(const std::vector<fs::path>& files, Parts& parts) {
  Workspace workspace;
  desktop::AppState state;
  state.data_dir = workspace.dir();
  state.pdfium_dir = fs::path(QUILO_PDFIUM_ENGINE_DIR);
  state.models_dir = workspace.dir() / "models";
  state.tools_dir = workspace.dir() / "tools";
  embed::LoaderOptions loader;
  loader.models_folder = state.models_dir;
  loader.files = workspace.model_files();
  state.embeddings =
      embed::Embeddings::create({.loader = std::make_shared<embed::OnnxModelLoader>(std::move(loader))});
  // Loaded once before the clock starts, so that the first source does not carry the load.
  if (!state.embeddings->model()) give_up("the generated search model did not load");

  auto opened = core::Db::open(workspace.dir() / "library");
  if (!opened) give_up(fmt::format("the library did not open: {}", opened.error().display()));
  const core::Db db = std::move(*opened);
  Json addresses = Json::object();
  for (const char* service : {"crossref", "arxiv", "openalex", "unpaywall"})
    addresses[service] = fmt::format("{}/{}", kUnreachable, service);
  if (auto put = core::put_setting(db, "metadata_services", addresses.dump()); !put)
    give_up(fmt::format("the services' addresses were not stored: {}", put.error().display()));
  auto traced = db.with_writer([&](core::sql::Connection& c) -> core::Result<void> {
    if (sqlite3_trace_v2(c.raw(), SQLITE_TRACE_PROFILE, count_statement, &parts.outside) != SQLITE_OK)
      return std::unexpected(core::CoreError::invalid("the statement timer was refused"));
    return {};
  });
  if (!traced) give_up(traced.error().display());

  auto runtime = rt::Runtime::build();
  if (!runtime) give_up(fmt::format("the runtime did not start: {}", runtime.error()));
  auto endings = std::make_shared<Endings>();
  auto jobs =
      ingest::Jobs::create(**runtime, timed_registry(desktop::build_intake_registry(state), parts),
                           [endings](const ingest::SourceProgress& report) { endings->ended(report); });

  RoadRun run;
  std::vector<std::string> started;
  const auto start = Clock::now();
  for (const fs::path& file : files) {
    Outcome& o = run.outcomes.emplace_back(Outcome{file, {}, {}, 0, {}});
    auto added = ingest::add_file_source(db, file);
    if (!added) {
      o.failure = fmt::format("not added: {}", added.error().display());
    } else if (added->already_present) {
      const auto earlier = std::find_if(run.outcomes.begin(), run.outcomes.end(),
                                        [&](const Outcome& e) { return e.source_id == added->source.id; });
      o.failure = fmt::format("not added: the same bytes as {}",
                              earlier != run.outcomes.end() ? earlier->file.string() : added->source.id);
    } else {
      o.source_id = added->source.id;
      if (jobs->start_source(db, added->source, false, ingest::kPriorityUser)) started.push_back(o.source_id);
      else o.failure = "its intake job did not start";
    }
  }
  const auto last = endings->wait(started, start + kRoadLimit);
  run.finished = last.has_value();
  run.wall_s = seconds((last ? *last : Clock::now()) - start);
  (void)jobs->shutdown(5s);

  for (Outcome& o : run.outcomes) {
    if (o.source_id.empty()) continue;
    auto source = core::source_by_id(db, o.source_id);
    if (!source) {
      o.failure = fmt::format("its row did not read back: {}", source.error().display());
      continue;
    }
    o.text_status = source->text_status;
    if (source->index_status != "ready")
      o.failure = source->index_status == "failed"
                      ? source->error.value_or("failed without a sentence")
                      : fmt::format("still {} when the run was cut short", source->index_status);
    auto pages = db.read([&](core::Conn& c) {
      return c.query_value<std::int64_t>("SELECT page_count FROM sources WHERE id = ?1", o.source_id);
    });
    if (pages && *pages) o.pages = **pages;
  }
  auto counts = db.read([](core::Conn& c) -> core::Result<std::pair<std::int64_t, std::int64_t>> {
    auto chunks = QUILO_TRY(c.query_value<std::int64_t>("SELECT count(*) FROM chunks"));
    auto vectors = QUILO_TRY(c.query_value<std::int64_t>(
        "SELECT count(*) FROM chunk_vectors v JOIN chunks c ON c.id = v.chunk_id"));
    return std::pair{chunks.value_or(0), vectors.value_or(0)};
  });
  if (!counts) give_up(fmt::format("the chunks did not read back: {}", counts.error().display()));
  std::tie(run.chunks, run.vectors) = *counts;
  return run;
}

// pdftotext on each file in turn, its process start counted; the files it failed on apart.
struct ToolRun {
  double seconds = 0;
  std::vector<fs::path> failed;
};

ToolRun run_pdftotext(const std::vector<fs::path>& files) {
  ToolRun run;
  const auto start = Clock::now();
  for (const fs::path& file : files) {
    platform::SpawnOptions options;
    options.argv = {"pdftotext", "-q", file.string(), "-"};
    options.stdout_file = "/dev/null";
    options.stderr_file = "/dev/null";
    auto child = platform::spawn(options);
    if (!child) give_up(fmt::format("pdftotext did not start: {}", child.error().message()));
    if (child->wait().code != 0) run.failed.push_back(file);
  }
  run.seconds = seconds(Clock::now() - start);
  return run;
}

double part_s(const Part& p) { return static_cast<double>(p.ns.load()) / 1e9; }
double storage_s(const Part& p) { return static_cast<double>(p.storage_ns.load()) / 1e9; }

}  // namespace

int main() {
  const std::vector<fs::path> files = bench_pdfs();
  if (files.size() < kFiles)
    give_up(fmt::format("{} PDFs under {}, {} wanted: run ./dev setup for the documentation packages",
                        files.size(), kDocs.string(), kFiles));
  // Both runs read the files from the page cache.
  for (const fs::path& f : files) (void)read_file(f);

  Parts parts;
  const RoadRun road = run_road(files, parts);
  const ToolRun tool = run_pdftotext(files);

  std::int64_t pages = 0;
  std::size_t ready = 0;
  std::map<std::string, std::vector<std::string>> failures;
  std::map<std::string, std::size_t> text_statuses;
  for (const Outcome& o : road.outcomes) {
    if (o.failure) {
      failures[*o.failure].push_back(o.file.lexically_relative(kDocs).string());
    } else {
      pages += o.pages;
      ++ready;
      ++text_statuses[o.text_status];
    }
  }
  const double p = static_cast<double>(pages);
  auto rate = [&](double s) { return s > 0 ? fmt::format("{:.1f} pages/s", p / s) : std::string("-"); };

  std::int64_t storage_ns = 0;
  for (const Part* part : {&parts.fetch, &parts.extraction, &parts.metadata, &parts.sort, &parts.chunking,
                           &parts.embedding, &parts.outside})
    storage_ns += part->storage_ns.load();
  const double storage = static_cast<double>(storage_ns) / 1e9;
  // A part's own time leaves out the statements it ran, which storage counts.
  auto own = [](const Part& part) { return part_s(part) - storage_s(part); };

  fmt::print("intake of the {} smallest PDFs under {}: {} ready with {} pages, {} not{}\n", files.size(),
             kDocs.string(), ready, pages, files.size() - ready,
             road.finished ? "" : fmt::format(" (cut short after {} s)", road.wall_s));
  std::string statuses;
  for (const auto& [status, count] : text_statuses)
    statuses += fmt::format("{}{} {}", statuses.empty() ? "" : ", ", status, count);
  fmt::print("  text status of the ready sources: {}\n", statuses);
  fmt::print("  {} chunks stored, {} with their vector\n", road.chunks, road.vectors);
  fmt::print("  overall   {:8.2f} s  {}  (first file added to last source ready, two job slots)\n",
             road.wall_s, rate(road.wall_s));
  fmt::print("  per part, summed over both slots, database statements under storage only:\n");
  fmt::print("    extraction {:8.2f} s  {}  (the PDF reading step)\n", own(parts.extraction),
             rate(own(parts.extraction)));
  fmt::print("    chunking   {:8.2f} s  {}  (sections, chunk windows, language, reference list)\n",
             own(parts.chunking), rate(own(parts.chunking)));
  fmt::print("    embedding  {:8.2f} s  {}  (the generated stand-in of the search model)\n",
             own(parts.embedding), rate(own(parts.embedding)));
  fmt::print(
      "    storage    {:8.2f} s  {}  (every statement on the writer connection; {:.2f} s outside the steps)\n",
      storage, rate(storage), storage_s(parts.outside));
  fmt::print("    other steps: metadata lookup {:.2f} s, sort {:.2f} s, link fetch {:.2f} s\n",
             own(parts.metadata), own(parts.sort), own(parts.fetch));
  fmt::print("  pdftotext {:8.2f} s  {}  (one process a file, one after the other{})\n", tool.seconds,
             rate(tool.seconds),
             tool.failed.empty() ? std::string() : fmt::format("; failed on {}", tool.failed.size()));
  if (tool.seconds > 0)
    fmt::print("  ratio, overall / pdftotext: {:.2f}; extraction / pdftotext: {:.2f}\n",
               road.wall_s / tool.seconds, own(parts.extraction) / tool.seconds);
  for (const auto& [why, names] : failures) {
    fmt::print("  {} not ready: {}\n", names.size(), why);
    for (const auto& name : names) fmt::print("    {}\n", name);
  }
  for (const fs::path& f : tool.failed)
    fmt::print("  pdftotext failed on {}\n", f.lexically_relative(kDocs).string());
  return road.finished ? 0 : 1;
}
