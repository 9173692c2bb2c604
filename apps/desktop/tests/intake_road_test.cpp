// Sources through the application's own intake road: files of every kind, drafts, code
// folders, videos, web links, PDF links, arXiv papers, Office files and printed reference lists, with every
// outside service a fake on this computer whose address the library's settings hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app/intake.hpp"
#include "app/setup.hpp"
#include "app/state.hpp"
#include "fake_ytdlp.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/json.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/settings.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/references.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/embed/embeddings.hpp"
#include "quilo/embed/loader.hpp"
#include "quilo/ingest/intake/store.hpp"
#include "quilo/ingest/meta/manual.hpp"
#include "quilo/net/testing/fake_server.hpp"
#include "quilo/platform/process.hpp"
#include "quilo/rt/runtime.hpp"
#include "quilo/shell/headless.hpp"

namespace quilo::desktop {
namespace {
namespace fs = std::filesystem;
namespace fake = net::fake;
namespace media_testing = ingest::media::testing;
using namespace std::chrono_literals;

const fs::path kPapers = QUILO_TEST_PAPERS;
const fs::path kOffice = QUILO_TEST_OFFICE;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string all_text(const std::vector<core::Segment>& segments) {
  std::string out;
  for (const auto& s : segments) out += s.text + "\n";
  return out;
}

// The application's state, registry and jobs over a fresh data folder, with the metadata
// services pointed at `services`.
class ApplicationIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = fs::path(QUILO_TEST_TMP) /
          ("intake-road-" + std::to_string(platform::process_id()) + "-" + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    runtime = std::move(*rt::Runtime::build());
    app = std::make_shared<shell::AppHandle>(backend, shell::AppConfig{dir, {}, "0.3.4", {"quilo"}},
                                             runtime.get());
    StartContext context{*app, SetupOptions{false}, dir};
    for (const auto& module : start_modules())
      if (module.name == "application state") { ASSERT_TRUE(module.setup(context)); }
    state = app->state<AppState>();
    state->pdfium_dir = fs::path(QUILO_PDFIUM_ENGINE_DIR);
    jobs =
        ingest::Jobs::create(*runtime, build_intake_registry(*state), [](const ingest::SourceProgress&) {});
    auto opened = core::Db::open(dir / "library");
    ASSERT_TRUE(opened);
    db = std::move(*opened);
    // Everything the road asks of the scholarly services comes here; what no route answers
    // is a 404, which every lookup reads as "not found".
    Json addresses = Json::object();
    addresses["crossref"] = services.url("/crossref");
    addresses["arxiv"] = services.url("/arxiv/api");
    addresses["openalex"] = services.url("/openalex");
    addresses["unpaywall"] = services.url("/unpaywall");
    ASSERT_TRUE(core::put_setting(*db, "metadata_services", addresses.dump()));
  }

  void TearDown() override {
    if (jobs) { EXPECT_TRUE(jobs->shutdown(5s)); }
    if (app) on_run_event(*app, RunEvent::Exit);
    fs::remove_all(dir);
  }

  // The source once its intake has ended; a failure names the source's own sentence.
  core::Source run(const core::Source& source) {
    EXPECT_TRUE(jobs->start_source(*db, source, false, ingest::kPriorityUser));
    auto status = [&] {
      auto s = core::source_by_id(*db, source.id);
      return s ? s->index_status : std::string("?");
    };
    EXPECT_TRUE(eventually([&] { return status() == "ready" || status() == "failed"; }, 180s)) << status();
    auto done = core::source_by_id(*db, source.id);
    EXPECT_TRUE(done);
    return done ? *done : source;
  }

  core::Source add_file(const fs::path& file) {
    auto added = ingest::add_file_source(*db, file);
    EXPECT_TRUE(added) << file << ": " << (added ? "" : added.error().display());
    return added ? added->source : core::Source{};
  }

  // A link row as pasting gives it. The fakes live on this computer, which a pasted link may
  // not name, so the row is written directly.
  core::Source add_local_link(const std::string& url) {
    const std::string id = "link-" + std::to_string(++links_);
    auto written = db->write([&](core::Tx& tx) -> core::Result<std::int64_t> {
      return tx->execute(
          "INSERT INTO sources (id, kind, title, file_path, storage_mode, url, url_key, origin, added_at) "
          "VALUES (?1, 'web', ?2, NULL, 'copy', ?2, ?2, 'link', '2026-01-01T00:00:00Z')",
          id, url);
    });
    EXPECT_TRUE(written) << (written ? "" : written.error().display());
    auto source = core::source_by_id(*db, id);
    EXPECT_TRUE(source);
    return source ? *source : core::Source{};
  }

  void expect_ready_with_text(const core::Source& done, std::string_view phrase) {
    EXPECT_EQ(done.index_status, "ready") << done.error.value_or("");
    auto segments = core::load_segments(*db, done.id);
    ASSERT_TRUE(segments);
    EXPECT_NE(all_text(*segments).find(phrase), std::string::npos) << all_text(*segments);
    auto chunks = core::load_chunks(*db, done.id);
    ASSERT_TRUE(chunks);
    EXPECT_FALSE(chunks->empty());
  }

  fs::path dir;
  shell::HeadlessBackend backend;
  std::unique_ptr<rt::Runtime> runtime;
  std::shared_ptr<shell::AppHandle> app;
  std::shared_ptr<AppState> state;
  std::shared_ptr<ingest::Jobs> jobs;
  std::optional<core::Db> db;
  fake::Server services;
  fake::Server site;
  int links_ = 0;
};

const std::string kArticle =
    "<html><head><meta charset=\"utf-8\"><title>Bees in the City</title>"
    "<meta property=\"og:title\" content=\"Bees in the City\"></head><body>"
    "<nav><a href=\"/\">Home</a></nav><article><h1>Bees in the City</h1>"
    "<p>Wild bees find more kinds of flowers in city gardens than on the farmland around them, because "
    "gardeners plant something new every season and leave few fields bare.</p>"
    "<p>A survey of two hundred gardens counted forty species, some of them rare in the countryside, "
    "nesting in old walls, dead stems and the sandy edges of paths.</p>"
    "<p>Keeping a corner of the garden untidy is the simplest help a gardener can give them.</p>"
    "</article><footer>Garden Notes</footer></body></html>";

TEST_F(ApplicationIntake, APdfAndATextFileAddedByPathComeOutReady) {
  const fs::path notes = dir / "notes.txt";
  {
    std::ofstream(notes, std::ios::binary)
        << "\xEF\xBB\xBFReading notes\n\nThe gutter between two columns is narrow.";
  }
  expect_ready_with_text(run(add_file(notes)), "The gutter between two columns is narrow.");
  const core::Source pdf = run(add_file(fs::path(QUILO_TEST_PAPERS) / "alpha.pdf"));
  expect_ready_with_text(pdf, "References");
  auto pages = db->read([&](core::Conn& c) {
    return c.query_value<std::int64_t>("SELECT page_count FROM sources WHERE id = ?1", pdf.id);
  });
  ASSERT_TRUE(pages && *pages);
  EXPECT_EQ(**pages, 4);
}

// Rows as the draft and code folder records write them: the folder stays where the person
// keeps it.
struct FolderKind {
  std::string kind, origin;
  std::map<std::string, std::string> files;
  std::string phrase;
};

TEST_F(ApplicationIntake, MarkdownDraftsCodeFoldersAndVideosGoThroughTheirOwnSteps) {
  const fs::path notes = dir / "notes.md";
  std::ofstream(notes, std::ios::binary) << "# Field notes\n\nThe *heron* waited at the weir all morning.\n";
  expect_ready_with_text(run(add_file(notes)), "heron");

  const std::vector<FolderKind> folders{
      {"draft",
       "draft",
       {{"main.tex",
         "\\documentclass{article}\n\\begin{document}\n\\section{Method}\n\\input{chapters/data}\n"
         "\\end{document}\n"},
        {"chapters/data.tex", "We counted the herons at the weir every morning. % not this\n"}},
       "We counted the herons at the weir every morning."},
      {"code",
       "code",
       {{"src/count.py", "def count_herons(sightings):\n    return len(set(sightings))\n"},
        {"node_modules/skip.js", "left out\n"}},
       "def count_herons(sightings):"}};
  for (const auto& f : folders) {
    SCOPED_TRACE(f.kind);
    const fs::path folder = dir / ("project-" + f.kind);
    for (const auto& [name, text] : f.files) {
      fs::create_directories((folder / name).parent_path());
      std::ofstream(folder / name, std::ios::binary) << text;
    }
    const std::string id = "folder-" + f.kind;
    auto written = db->write([&](core::Tx& tx) -> core::Result<void> {
      QUILO_TRY(tx->execute(
          "INSERT INTO sources (id, kind, title, file_path, storage_mode, origin, is_own_work, added_at) "
          "VALUES (?1, ?2, 'My project', ?3, 'link', ?4, 1, '2026-01-01T00:00:00Z')",
          id, f.kind, folder.string(), f.origin));
      if (f.kind == "draft")
        QUILO_TRY(
            tx->execute("INSERT INTO drafts (id, kind, title, path, main_file, engine, source_id, "
                        "created_at, updated_at) VALUES (?1, 'latex', 'My project', ?2, NULL, NULL, ?1, "
                        "'x', 'x')",
                        id, folder.string()));
      return {};
    });
    ASSERT_TRUE(written) << written.error().display();
    auto source = core::source_by_id(*db, id);
    ASSERT_TRUE(source);
    const core::Source done = run(*source);
    expect_ready_with_text(done, f.phrase);
    auto segments = core::load_segments(*db, id);
    ASSERT_TRUE(segments);
    EXPECT_EQ(all_text(*segments).find("not this"), std::string::npos);
    EXPECT_EQ(all_text(*segments).find("left out"), std::string::npos);
  }

  // A video is read with the yt-dlp placed in Quilo's tools folder.
  media_testing::FakeYtDlp ytdlp(
      state->tools_dir,
      {{.out = R"({"id":"aBcDeFgHiJk","title":"Rivers at work","channel":"Geo Lab","duration":9,)"
               R"("upload_date":"20230704","language":"en","subtitles":{"en":[{"ext":"json3"}]}})"
               "\n",
        .files = {
            {"aBcDeFgHiJk.en.json3", read_file(kPapers.parent_path() / "media" / "auto_captions.json3")}}}});
  // Its picture comes from the image service of the settings.
  site.route("GET", "/vi/aBcDeFgHiJk/hqdefault.jpg",
             fake::Reply::ok("\xFF\xD8\xFF\xE0 picture", "image/jpeg"));
  ASSERT_TRUE(core::put_setting(*db, "youtube_image_service", Json(site.url("/")).dump()));
  auto video = ingest::add_link_source(*db, "https://www.youtube.com/watch?v=aBcDeFgHiJk", "link");
  ASSERT_TRUE(video) << video.error().display();
  EXPECT_EQ(video->source.kind, "youtube");
  const core::Source watched = run(video->source);
  expect_ready_with_text(watched, "talk about how rivers carve");
  EXPECT_EQ(watched.title, "Rivers at work");
  EXPECT_EQ(ytdlp.runs(), 1);
  auto transcript = core::source_file_path(*db, watched.id);
  ASSERT_TRUE(transcript && *transcript);
  EXPECT_EQ(read_file((*transcript)->parent_path() / "thumbnail.jpg"), "\xFF\xD8\xFF\xE0 picture");
}

// A scanned paper is read by OCR with models fetched from the model host of the settings,
// checked before they are kept.
TEST_F(ApplicationIntake, AScannedPaperFetchesItsOcrModelsFromTheHostOfTheSettings) {
  const fs::path models = QUILO_OCR_MODELS;
  ASSERT_TRUE(core::put_setting(*db, "ocr_model_host", Json(services.url("/models/")).dump()));
  // First a detection model that is not the pinned one, then the published files.
  std::atomic<bool> genuine = false;
  const std::string detection = read_file(models / "ch_PP-OCRv4_det_infer.onnx");
  services.route("GET", "/models/text-detection.onnx", [&](const fake::Recorded&) {
    return fake::Reply::ok(genuine ? detection : std::string("not a model"), "application/octet-stream");
  });
  services.route(
      "GET", "/models/text-recognition.onnx",
      fake::Reply::ok(read_file(models / "ch_PP-OCRv4_rec_infer.onnx"), "application/octet-stream"));
  const core::Source added = add_file(fs::path(QUILO_OCR_PAGES) / "scanned-plainnat.pdf");
  const core::Source refused = run(added);
  EXPECT_GE(services.count("/models/text-detection.onnx"), 1u);
  EXPECT_NE(refused.text_status, "ocr");
  const fs::path folder = state->models_dir / "pp-ocrv4";
  EXPECT_FALSE(fs::exists(folder / "text-detection.onnx"));
  EXPECT_FALSE(fs::exists(folder / "text-detection.onnx.part"));

  genuine = true;
  // Read again from the start, once the first job has left.
  ASSERT_TRUE(eventually([&] { return jobs->start_source(*db, added, false, ingest::kPriorityUser); }, 10s));
  auto current = [&] { return core::source_by_id(*db, added.id).value_or(core::Source{}); };
  ASSERT_TRUE(
      eventually([&] { return current().text_status == "ocr" || current().index_status == "failed"; }, 180s))
      << current().index_status << " " << current().text_status;
  // The row stays "ready" from the first reading until the new one ends: wait for its chunks.
  ASSERT_TRUE(eventually(
      [&] {
        auto chunks = core::load_chunks(*db, added.id);
        return chunks && !chunks->empty();
      },
      60s));
  expect_ready_with_text(current(), "researchers");
  EXPECT_TRUE(fs::exists(folder / "text-recognition.onnx"));
}

TEST_F(ApplicationIntake, AWebLinkBecomesASavedPageWithItsText) {
  site.route("GET", "/bees", fake::Reply::ok(kArticle, "text/html; charset=utf-8"));
  const core::Source done = run(add_local_link(site.url("/bees")));
  expect_ready_with_text(done, "forty species");
  EXPECT_EQ(done.kind, "web");
  const fs::path folder = db->dir() / "sources" / done.id;
  EXPECT_TRUE(fs::exists(folder / "page.html"));
  EXPECT_TRUE(fs::exists(folder / "page.json"));
  EXPECT_NE(read_file(folder / "page.html").find("untidy"), std::string::npos);
}

TEST_F(ApplicationIntake, AFailedPageEndsWithItsSentenceAndNoSavedPage) {
  site.route("GET", "/gone", fake::Reply::with_status(404, "nothing here"));
  site.route("GET", "/empty", fake::Reply::ok("<html><body><nav>Home</nav></body></html>", "text/html"));
  for (const char* path : {"/gone", "/empty"}) {
    const core::Source done = run(add_local_link(site.url(path)));
    EXPECT_EQ(done.index_status, "failed") << path;
    EXPECT_FALSE(done.error.value_or("").empty()) << path;
    EXPECT_FALSE(fs::exists(db->dir() / "sources" / done.id / "page.html")) << path;
  }
}

TEST_F(ApplicationIntake, ALinkToAPdfBecomesAStoredPdfReadIntoSegments) {
  site.route("GET", "/files/alpha", fake::Reply::ok(read_file(kPapers / "alpha.pdf"), "application/pdf"));
  const core::Source done = run(add_local_link(site.url("/files/alpha")));
  expect_ready_with_text(done, "Keeping Track of What We Read");
  EXPECT_EQ(done.kind, "pdf");
  ASSERT_TRUE(done.file_path);
  EXPECT_EQ(read_file(db->dir() / *done.file_path), read_file(kPapers / "alpha.pdf"));
  auto pages = db->read([&](core::Conn& c) {
    return c.query_value<std::int64_t>("SELECT page_count FROM sources WHERE id = ?1", done.id);
  });
  ASSERT_TRUE(pages && *pages);
  EXPECT_EQ(**pages, 4);
}

TEST_F(ApplicationIntake, AnArxivLinkReachesItsPdfOnTheExportHostOfTheSettings) {
  services.route("GET", "/pdf/2101.01234v2",
                 fake::Reply::ok(read_file(kPapers / "plain.pdf"), "application/pdf"));
  auto added = ingest::add_link_source(*db, "https://arxiv.org/abs/2101.01234v2", "link");
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(added->source.kind, "pdf");
  const core::Source done = run(added->source);
  expect_ready_with_text(done, "Keeping Track of What We Read");
  EXPECT_EQ(services.count("/pdf/2101.01234v2"), 1u);
  ASSERT_TRUE(done.file_path);
  EXPECT_EQ(read_file(db->dir() / *done.file_path), read_file(kPapers / "plain.pdf"));
}

TEST_F(ApplicationIntake, WordAndPowerPointFilesBecomePdfsAndThenSegments) {
  struct Case {
    const char* file;
    const char* phrase;
  };
  for (const Case& c : {Case{"marshes.docx", "redshank, curlew and dunlin"},
                        Case{"deck.pptx", "Glaciers of the Northern Andes"}}) {
    const core::Source done = run(add_file(kOffice / c.file));
    expect_ready_with_text(done, c.phrase);
    auto stored = db->read([&](core::Conn& conn) {
      return conn.query_value<std::int64_t>("SELECT page_count FROM sources WHERE id = ?1", done.id);
    });
    ASSERT_TRUE(stored && *stored) << c.file;
    EXPECT_GE(**stored, 1) << c.file;
    bool has_pdf = false;
    for (const auto& entry : fs::directory_iterator(db->dir() / "sources" / done.id))
      has_pdf = has_pdf || entry.path().extension() == ".pdf";
    EXPECT_TRUE(has_pdf) << c.file;
  }
}

// The .bib fields of library.bib that the comparison reads: DOI and year, by title.
struct BibEntry {
  std::string title;
  std::optional<std::string> doi;
  std::int64_t year = 0;
};

std::string title_key(std::string_view title) {
  std::string out;
  for (char c : title)
    if (std::isalnum(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::tolower(c)));
  return out;
}

// library.bib writes one field a line ("  name = {value},") and starts each entry with "@".
std::vector<BibEntry> read_bib(const std::string& text) {
  std::vector<BibEntry> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("@")) out.emplace_back();
    const auto eq = line.find(" = {");
    const auto close = line.rfind('}');
    if (out.empty() || eq == std::string::npos || close == std::string::npos || close < eq + 4) continue;
    const std::string name = line.substr(line.find_first_not_of(' '), eq - line.find_first_not_of(' '));
    const std::string value = line.substr(eq + 4, close - eq - 4);
    if (name == "title") out.back().title = value;
    if (name == "doi") out.back().doi = value;
    if (name == "year") out.back().year = std::stoll(value);
  }
  return out;
}

TEST_F(ApplicationIntake, APapersReferenceListIsStoredWithTheFieldsItsBibFileGave) {
  const auto bib = read_bib(read_file(kPapers / "library.bib"));
  ASSERT_EQ(bib.size(), 30u);
  // This layout prints each work's DOI, so every field of the comparison is on the page.
  const core::Source done = run(add_file(kPapers / "unsrtnat.pdf"));
  ASSERT_EQ(done.index_status, "ready") << done.error.value_or("");
  auto stored = core::load_source_references(*db, done.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), bib.size());

  std::set<std::string> stored_dois;
  for (const auto& r : *stored)
    if (r.doi) stored_dois.insert(*r.doi);
  std::set<std::string> bib_dois;
  for (const auto& b : bib)
    if (b.doi) bib_dois.insert(*b.doi);
  EXPECT_EQ(stored_dois, bib_dois);

  // Every work of the .bib is found by its title, with its year, and with its DOI when it has one.
  for (const auto& b : bib) {
    const core::SourceReference* match = nullptr;
    for (const auto& r : *stored)
      if (r.title && title_key(*r.title) == title_key(b.title)) match = &r;
    ASSERT_NE(match, nullptr) << b.title;
    EXPECT_EQ(match->year, std::optional<std::int64_t>(b.year)) << b.title;
    EXPECT_EQ(match->doi, b.doi) << b.title;
    ASSERT_TRUE(match->page) << b.title;
    EXPECT_GE(*match->page, 1) << b.title;
    EXPECT_LE(*match->page, 4) << b.title;
  }
}

// A Crossref work for the test papers' title, printed by the author the papers name.
const std::string kCrossrefItems = R"({"message":{"items":[{
  "title":["Keeping Track of What We Read: Notes on Personal Research Libraries"],
  "author":[{"given":"Rin","family":"Calder"}],
  "container-title":["Journal of Example Library Science"],
  "issued":{"date-parts":[[2023]]},
  "DOI":"10.5555/jels.2023.7"}]}})";
const std::string kOpenAlexWork =
    R"({"abstract_inverted_index":{"Researchers":[0],"keep":[1],"papers":[2]}})";

TEST_F(ApplicationIntake, TheLookupFillsDetailsButNeverOverwritesWhatAPersonEdited) {
  std::atomic<bool> edit_during_lookup = false;
  std::string edited_id;
  services.route("GET", "/crossref/works", [&](const fake::Recorded&) {
    if (edit_during_lookup) {
      // The person saves their own details while the lookup waits for this answer.
      ingest::meta::MetadataEdit edit;
      edit.title = "My Notes on Reading";
      edit.year = 1999;
      EXPECT_TRUE(ingest::meta::save_manual_metadata(*db, edited_id, edit));
    }
    return fake::Reply::ok(kCrossrefItems, "application/json");
  });
  services.route("GET", "/openalex/works/doi:10.5555%2Fjels.2023.7",
                 fake::Reply::ok(kOpenAlexWork, "application/json"));

  const core::Source looked_up = run(add_file(kPapers / "alpha.pdf"));
  ASSERT_EQ(looked_up.index_status, "ready") << looked_up.error.value_or("");
  auto found = core::get_source_metadata(*db, looked_up.id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->metadata_status, "matched");
  EXPECT_EQ(found->title, "Keeping Track of What We Read: Notes on Personal Research Libraries");
  EXPECT_EQ(found->doi, std::optional<std::string>("10.5555/jels.2023.7"));
  EXPECT_EQ(found->year, std::optional<std::int64_t>(2023));
  EXPECT_EQ(found->abstract, std::optional<std::string>("Researchers keep papers"));

  // Edited before the lookup, and edited while it runs: the person's details stay.
  const core::Source before = add_file(kPapers / "apalike.pdf");
  ingest::meta::MetadataEdit edit;
  edit.title = "Edited Before Reading";
  edit.year = 2001;
  ASSERT_TRUE(ingest::meta::save_manual_metadata(*db, before.id, edit));
  const core::Source during = add_file(kPapers / "ieeetr.pdf");
  edited_id = during.id;
  edit_during_lookup = true;
  struct Case {
    core::Source source;
    std::string title;
    std::int64_t year;
  };
  for (const Case& c :
       {Case{before, "Edited Before Reading", 2001}, Case{during, "My Notes on Reading", 1999}}) {
    const core::Source done = run(c.source);
    EXPECT_EQ(done.index_status, "ready") << done.error.value_or("");
    auto kept = core::get_source_metadata(*db, c.source.id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->metadata_status, "manual") << c.title;
    EXPECT_EQ(kept->title, c.title);
    EXPECT_EQ(kept->year, std::optional<std::int64_t>(c.year)) << c.title;
    EXPECT_EQ(kept->doi, std::nullopt) << c.title;
  }
}

#if defined(QUILO_EMBED_SPM) && defined(QUILO_EMBED_MODELS)
TEST_F(ApplicationIntake, TheIndexingStepEmbedsEveryChunkWithTheSearchModel) {
  // The generated stand-in of the search model, in place as a finished download leaves it.
  const std::string tokenizer = read_file(fs::path(QUILO_EMBED_SPM) / "tokenizer.json");
  const std::string model = read_file(fs::path(QUILO_EMBED_MODELS) / "e5.onnx");
  ASSERT_FALSE(tokenizer.empty());
  ASSERT_FALSE(model.empty());
  const fs::path models = dir / "models";
  fs::create_directories(models / embed::kModelId);
  std::ofstream(models / embed::kModelId / "tokenizer.json", std::ios::binary) << tokenizer;
  std::ofstream(models / embed::kModelId / "model.onnx", std::ios::binary) << model;
  const std::array<embed::ModelFile, 2> files{{
      {"tokenizer.json", "test/tokenizer", "", "tokenizer.json", "", tokenizer.size()},
      {"model.onnx", "test/model", "", "model.onnx", "", model.size()},
  }};
  embed::LoaderOptions loader;
  loader.models_folder = models;
  loader.files = files;
  state->embeddings =
      embed::Embeddings::create({.loader = std::make_shared<embed::OnnxModelLoader>(std::move(loader))});
  ASSERT_TRUE(jobs->shutdown(5s));
  jobs = ingest::Jobs::create(*runtime, build_intake_registry(*state), [](const ingest::SourceProgress&) {});

  const fs::path notes = dir / "notes.txt";
  {
    std::ofstream out(notes, std::ios::binary);
    for (int i = 0; i < 40; ++i)
      out << "Paragraph " << i << " of the field notes: the river rose overnight and the herons moved "
          << "upstream to the shallows below the mill, where the water stays clear.\n\n";
  }
  const core::Source done = run(add_file(notes));
  expect_ready_with_text(done, "herons moved upstream");
  auto counts = db->read([&](core::Conn& c) -> core::Result<std::pair<std::int64_t, std::int64_t>> {
    auto chunks =
        QUILO_TRY(c.query_value<std::int64_t>("SELECT count(*) FROM chunks WHERE source_id = ?1", done.id));
    auto vectors = QUILO_TRY(c.query_value<std::int64_t>(
        "SELECT count(*) FROM chunk_vectors v JOIN chunks c ON c.id = v.chunk_id WHERE c.source_id = ?1",
        done.id));
    return std::pair{chunks.value_or(0), vectors.value_or(0)};
  });
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_GT(counts->first, 1);
  // Every chunk has its vector once the source is ready, and so has the source itself.
  EXPECT_TRUE(eventually(
      [&] {
        auto now = db->read([&](core::Conn& c) {
          return c.query_value<std::int64_t>(
              "SELECT count(*) FROM chunk_vectors v JOIN chunks c ON c.id = v.chunk_id WHERE c.source_id = ?1",
              done.id);
        });
        return now && now->value_or(0) == counts->first;
      },
      60s));
  auto source_vector = db->read([&](core::Conn& c) {
    return c.query_value<std::int64_t>("SELECT count(*) FROM source_vectors WHERE source_id = ?1", done.id);
  });
  ASSERT_TRUE(source_vector);
  EXPECT_EQ(source_vector->value_or(0), 1);
}
#endif

}  // namespace
}  // namespace quilo::desktop
