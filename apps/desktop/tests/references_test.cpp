// Exporting sources to a citation file and giving a reference its file, through the
// dispatcher, with the citation module and the intake as fakes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/setup.hpp"
#include "app/state.hpp"
#include "commands/commands.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/core/profile.hpp"
#include "quilo/core/store/sources.hpp"
#include "services/intake_link.hpp"
#include "services/reference_export.hpp"
#include "services/reference_file.hpp"
#include "services_fixture.hpp"

namespace quilo::desktop {
namespace {
namespace fs = std::filesystem;

ExportEntry sample_entry() {
  CiteItem item;
  item.type = "article";
  item.title = "Graphs & <trees>";
  item.authors = {{"Lovelace", "Ada"}, {"Plato", std::nullopt}};
  item.venue = "J. \"Graphs\"";
  item.volume = "12";
  item.issue = " 3 ";
  item.pages =
      "10\xE2\x80\x93"
      "20";
  item.publisher = "  ";
  item.doi = "10.1000/x";
  item.url = "https://example.org/a?b=1&c=2";
  item.year = 2021;
  return {item, "lovelace2021graphs", std::string("Line one\r\nline two")};
}

TEST(ReferenceExportTest, FormatsAreChosenExactly) {
  EXPECT_EQ(reference_format("bib")->file_name, "references.bib");
  EXPECT_EQ(reference_format("ris")->filter_name, "RIS");
  EXPECT_EQ(reference_format("xml")->format, ReferenceFormat::EndNoteXml);
  EXPECT_EQ(reference_format("endnote")->extension, "xml");
  for (const char* refused : {"BIB", "bibtex", "", "Xml"}) EXPECT_FALSE(reference_format(refused)) << refused;
}

TEST(ReferenceExportTest, RisRecordsWriteOnlyPresentFieldsOnOneLineEach) {
  EXPECT_EQ(
      ris_record(sample_entry()),
      "TY  - JOUR\r\nID  - lovelace2021graphs\r\nTI  - Graphs & <trees>\r\nAU  - Lovelace, Ada\r\n"
      "AU  - Plato\r\nPY  - 2021\r\nT2  - J. \"Graphs\"\r\nVL  - 12\r\nIS  - 3\r\nSP  - 10\r\nEP  - 20\r\n"
      "DO  - 10.1000/x\r\nUR  - https://example.org/a?b=1&c=2\r\nAB  - Line one  line two\r\nER  - \r\n\r\n");
  ExportEntry bare{{"video", "", {}, {}, {}, {}, std::string("7"), {}, {}, {}, {}}, "k", std::nullopt};
  EXPECT_EQ(ris_record(bare), "TY  - VIDEO\r\nID  - k\r\nSP  - 7\r\nER  - \r\n\r\n");
  bare.item.pages = "12-";
  EXPECT_EQ(ris_record(bare), "TY  - VIDEO\r\nID  - k\r\nSP  - 12\r\nER  - \r\n\r\n");
}

TEST(ReferenceExportTest, EndNoteRecordsAreNumberedEscapedAndStyled) {
  auto first = sample_entry();
  ExportEntry second{{"thesis", "Plain", {}, std::string(""), {}, {}, {}, std::string(" "), {}, {}, {}},
                     "anonnd",
                     std::nullopt};
  std::vector<ExportEntry> entries{first, second};
  const std::string s = "<style face=\"normal\" font=\"default\" size=\"100%\">";
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xml><records>\n"
      "<record><rec-number>1</rec-number><ref-type name=\"Journal Article\">17</ref-type>"
      "<contributors><authors><author>" +
      s + "Lovelace, Ada</style></author><author>" + s +
      "Plato</style></author></authors></contributors>"
      "<titles><title>" +
      s + "Graphs &amp; &lt;trees&gt;</style></title><secondary-title>" + s +
      "J. &quot;Graphs&quot;</style></secondary-title></titles>"
      "<pages>" +
      s +
      "10\xE2\x80\x93"
      "20</style></pages><volume>" +
      s + "12</style></volume><number>" + s + "3</style></number><electronic-resource-num>" + s +
      "10.1000/x</style></electronic-resource-num>"
      "<abstract>" +
      s + "Line one\r\nline two</style></abstract><label>" + s +
      "lovelace2021graphs</style></label><dates><year>" + s +
      "2021</style></year></dates>"
      "<urls><related-urls><url>" +
      s +
      "https://example.org/a?b=1&amp;c=2</style></url></related-urls></urls>"
      "</record>\n"
      "<record><rec-number>2</rec-number><ref-type name=\"Thesis\">32</ref-type><titles><title>" +
      s + "Plain</style></title><secondary-title>" + s + "</style></secondary-title></titles><label>" + s +
      "anonnd</style></label></record>\n"
      "</records></xml>\n";
  EXPECT_EQ(endnote_xml(entries), expected);
  EXPECT_EQ(endnote_xml({}).size(), 54u + 17u) << "the header alone is 54 bytes";
}

// The citation module's part: keys "key-<id>", items titled by the id; "draft" is own work.
struct FakeCitations : CitationServices {
  std::vector<std::string> keyed;
  core::Result<std::vector<std::string>> assign_cite_keys(const core::Db&,
                                                          std::span<const std::string> ids) override {
    std::vector<std::string> keys;
    for (const auto& id : ids) {
      keyed.push_back(id);
      keys.push_back("key-" + id);
    }
    return keys;
  }
  core::Result<CiteItem> cite_item(const core::Db& db, std::string_view id) override {
    auto source = core::find_source_by(db, "s.id", id);
    if (!source) return std::unexpected(source.error());
    if (!*source) return std::unexpected(core::CoreError::not_found("source " + std::string(id)));
    if ((*source)->kind == "draft")
      return std::unexpected(core::CoreError::invalid("\u201c" + (*source)->title +
                                                      "\u201d is your own draft, not a library source"));
    CiteItem item;
    item.type = "article";
    item.title = (*source)->title;
    return item;
  }
  std::string bibtex_file_text(std::span<const ExportEntry> entries) override {
    std::string out;
    for (const auto& e : entries) out += (out.empty() ? "" : "\n") + ("@article{" + e.cite_key + "}");
    return out;
  }
};

struct FakeIntake : SourceIntake {
  std::vector<std::string> queued;
  int added = 0;
  core::Result<core::Source> add_file_source(const core::Db& db, const fs::path& path) override {
    ++added;
    std::string id = "file-" + std::to_string(added);
    auto done =
        core::insert_file_source(db, core::NewFileSource{id, "pdf", path.filename().string(),
                                                         "sources/" + id + "/a.pdf", "hash-" + id, "import"});
    if (!done) return std::unexpected(done.error());
    return core::source_by_id(db, id);
  }
  void queue_imported_source(const core::Db&, const core::Source& source) override {
    queued.push_back(source.id);
  }
};

class ReferencesTest : public testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    state_ = std::make_shared<AppState>(build_app_state(dir_, "0.3.4", std::nullopt, std::nullopt));
    app_->manage(state_);
    app_->manage(std::make_shared<Citations>(Citations{citations_}));
    app_->manage(std::make_shared<SourceIntakeState>(SourceIntakeState{intake_}));
    ASSERT_TRUE(core::sign_in_profile(*state_->profile_path, "subject-1", "reader@example.org", "Reader"));
    auto db = open_library_db(*state_);
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
    for (auto [id, kind, title] : {std::tuple{"a", "pdf", "First"},
                                   {"b", "web", "Second"},
                                   {"d", "draft", "Mine"},
                                   {"r", "reference", "A reference"},
                                   {"p", "pdf", "Has a file"}}) {
      ASSERT_TRUE(db_->with_writer([&](core::sql::Connection& c) -> core::Result<void> {
        auto done = c.execute(
            "INSERT INTO sources (id, kind, title, origin, added_at, abstract) VALUES (?1, ?2, ?3, 'import', 'now', "
            "?4)",
            std::string(id), std::string(kind), std::string(title), std::string("About ") + title);
        if (!done) return std::unexpected(done.error());
        return {};
      }));
    }
    ::unsetenv("QUILO_TEST_DIALOG");
  }
  void TearDown() override {
    ::unsetenv("QUILO_TEST_DIALOG");
    ServicesFixture::TearDown();
  }
  void answer_dialog(const std::optional<fs::path>& path) {
    ::setenv("QUILO_TEST_DIALOG", path ? Json(path->string()).dump().c_str() : "null", 1);
  }

  std::shared_ptr<AppState> state_;
  std::shared_ptr<FakeCitations> citations_ = std::make_shared<FakeCitations>();
  std::shared_ptr<FakeIntake> intake_ = std::make_shared<FakeIntake>();
  std::optional<core::Db> db_;
  core::Db* db() { return &*db_; }
};

TEST_F(ReferencesTest, ExportBuildsTheWholeFileThenAsksWhereToSaveIt) {
  fs::path out = dir_ / "refs.xml";
  answer_dialog(out);
  Json answer = call("export_references", {{"ids", {"b", "a"}}, {"format", "endnote"}});
  ASSERT_EQ(answer, (Json{{"ok", out.string()}}));
  std::string xml = base::read_file(out).value_or("");
  EXPECT_NE(xml.find("<rec-number>1</rec-number>"), std::string::npos);
  EXPECT_LT(xml.find("Second"), xml.find("First")) << "records follow the ids' order";
  EXPECT_NE(xml.find("<abstract><style face=\"normal\" font=\"default\" size=\"100%\">About Second</style>"),
            std::string::npos);
  EXPECT_NE(xml.find("key-b</style></label>"), std::string::npos);

  answer_dialog(dir_ / "refs.bib");
  EXPECT_EQ(call("export_references", {{"ids", {"a", "b"}}, {"format", "bib"}})["ok"],
            (dir_ / "refs.bib").string());
  EXPECT_EQ(base::read_file(dir_ / "refs.bib").value_or(""), "@article{key-a}\n@article{key-b}");
}

TEST_F(ReferencesTest, RefusalsComeBeforeTheDialogAndNothingIsWritten) {
  fs::path out = dir_ / "never.ris";
  answer_dialog(out);
  struct Case {
    Json ids;
    const char* format;
    Json error;
  } cases[] = {
      {{"a"}, "BIB", {{"kind", "invalid"}, {"message", "invalid input: export format BIB"}}},
      {Json::array(), "ris", {{"kind", "invalid"}, {"message", "invalid input: nothing to export"}}},
      {{"a", "missing"}, "ris", {{"kind", "not_found"}, {"message", "not found: source missing"}}},
      {{"a", "d"},
       "ris",
       {{"kind", "invalid"},
        {"message", "invalid input: \u201cMine\u201d is your own draft, not a library source"}}},
  };
  for (const auto& c : cases) {
    citations_->keyed.clear();
    EXPECT_EQ(call("export_references", {{"ids", c.ids}, {"format", c.format}}), (Json{{"err", c.error}}))
        << c.format << " " << c.ids;
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_EQ(citations_->keyed, (std::vector<std::string>{"a", "d"}));
}

TEST_F(ReferencesTest, ACancelledExportWritesNothingButKeepsTheKeys) {
  answer_dialog(std::nullopt);
  EXPECT_EQ(call("export_references", {{"ids", {"a"}}, {"format", "ris"}}), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(citations_->keyed, (std::vector<std::string>{"a"}));
  // A dialog answer that is no local path is refused rather than written to.
  ::setenv("QUILO_TEST_DIALOG", R"(["a","b"])", 1);
  EXPECT_EQ(call("export_references", {{"ids", {"a"}}, {"format", "ris"}})["err"]["kind"], "internal");
  ::setenv("QUILO_TEST_DIALOG", R"("relative/refs.ris")", 1);
  EXPECT_EQ(call("export_references", {{"ids", {"a"}}, {"format", "ris"}})["err"]["kind"], "internal");
  // A place that cannot be written is an io error.
  answer_dialog(dir_ / "no-such-folder" / "refs.ris");
  EXPECT_EQ(call("export_references", {{"ids", {"a"}}, {"format", "ris"}})["err"]["kind"], "io");
}

TEST_F(ReferencesTest, AttachingFoldsTheReferenceIntoTheFilesSource) {
  ASSERT_TRUE(core::set_source_metadata(*db(), "r",
                                        core::Metadata{"A reference",
                                                       {{"Ada", "Lovelace"}},
                                                       1843,
                                                       "Notes",
                                                       "10.1/ada",
                                                       "1843.0001",
                                                       "On engines",
                                                       "imported"}));
  ASSERT_TRUE(db()->with_writer([&](core::sql::Connection& c) -> core::Result<void> {
    for (const char* sql : {"INSERT INTO folders (id, name, created_at) VALUES ('f', 'F', 'now')",
                            "INSERT INTO source_folders (source_id, folder_id) VALUES ('r', 'f')",
                            "INSERT INTO tags (id, name) VALUES ('t', 'T')",
                            "INSERT INTO source_tags (source_id, tag_id) VALUES ('r', 't')"}) {
      auto done = c.execute(sql);
      if (!done) return std::unexpected(done.error());
    }
    return {};
  }));

  answer_dialog(std::nullopt);
  EXPECT_EQ(call("reference_add_file", {{"id", "r"}}), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(intake_->added, 0);

  answer_dialog(dir_ / "paper.pdf");
  EXPECT_EQ(
      call("reference_add_file", {{"id", "p"}}),
      Json::parse(R"({"err":{"kind":"invalid","message":"invalid input: Has a file already has a file"}})"));
  EXPECT_EQ(call("reference_add_file", {{"id", "zz"}}),
            Json::parse(R"({"err":{"kind":"not_found","message":"not found: source zz"}})"));
  EXPECT_EQ(intake_->added, 0) << "nothing is added for a refused source";

  Json answer = call("reference_add_file", {{"id", "r"}});
  ASSERT_EQ(answer, Json::parse(R"({"ok":"file-1"})"));
  auto gone = core::find_source_by(*db(), "s.id", "r");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  auto file = core::source_by_id(*db(), "file-1");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->folder_ids, (std::vector<std::string>{"f"}));
  EXPECT_EQ(file->tag_ids, (std::vector<std::string>{"t"}));
  auto meta = core::get_source_metadata(*db(), "file-1");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->title, "A reference");
  EXPECT_EQ(meta->year, 1843);
  EXPECT_EQ(meta->doi, "10.1/ada");
  EXPECT_EQ(meta->arxiv_id, "1843.0001");
  EXPECT_EQ(meta->abstract, "On engines");
  EXPECT_EQ(meta->authors, (std::vector<core::Author>{{"Ada", "Lovelace"}}));
  EXPECT_EQ(intake_->queued, (std::vector<std::string>{"file-1"}));
}

// The application's own wiring: setup gives the attach the intake's file adding and jobs.
TEST(ReferenceIntakeTest, SetupWiresTheAttachAndTheDraftRestartToTheIntakeJobs) {
  auto runtime = std::move(*rt::Runtime::build());
  std::mutex mutex;
  std::vector<Json> lines;
  shell::HeadlessBackend backend([&](const Json& l) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(l);
  });
  const fs::path d = testing::scratch_folder("desktop-services");
  auto app =
      std::make_shared<shell::AppHandle>(backend, shell::AppConfig{d, {}, "0.3.4", {"quilo"}}, runtime.get());
  StartContext context{*app, SetupOptions{false}, d};
  for (const auto& module : start_modules())
    if (module.name == "application state") { ASSERT_TRUE(module.setup(context)); }
  auto state = app->state<AppState>();
  ASSERT_TRUE(state->jobs && state->drafts && state->library_profile);
  ASSERT_TRUE(core::sign_in_profile(*state->profile_path, "subject-1", "reader@example.org", "Reader"));
  auto db = open_library_db(*state);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->with_writer([](core::sql::Connection& c) -> core::Result<void> {
    auto done = c.execute(
        "INSERT INTO sources (id, kind, title, origin, added_at) VALUES ('r', 'reference', 'Alpha', 'import', 'now')");
    if (!done) return std::unexpected(done.error());
    return {};
  }));

  ipc::Dispatcher dispatcher(cmd::build_command_table(), runtime->executor());
  struct R : ipc::Responder {
    std::promise<Json> done;
    void resolve(ipc::Response v) override { done.set_value(Json{{"ok", std::get<Json>(v)}}); }
    void reject(ipc::Rejection v) override { done.set_value(Json{{"err", v}}); }
  };
  auto responder = std::make_unique<R>();
  auto answer = responder->done.get_future();
  ::setenv("QUILO_TEST_DIALOG", Json((fs::path(QUILO_TEST_PAPERS) / "alpha.pdf").string()).dump().c_str(), 1);
  ASSERT_TRUE(dispatcher.invoke(ipc::InvokeRequest{"reference_add_file", Json{{"id", "r"}},
                                                   app->call_context(), std::move(responder)}));
  Json got = answer.get();
  ::unsetenv("QUILO_TEST_DIALOG");
  ASSERT_TRUE(got.contains("ok")) << got;
  auto source = core::source_by_id(*db, got["ok"].get<std::string>());
  ASSERT_TRUE(source) << source.error().display();
  EXPECT_EQ(source->kind, "pdf");
  EXPECT_EQ(source->title, "Alpha");
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), Json{{"event", "imports-changed"}, {"payload", nullptr}}), 1);
  }

  // The draft re-index restarts through the same jobs; a source gone is the intake's NotFound.
  auto restarted = retry_with_jobs(state->jobs)(*db, "zz");
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().display(), "not found: source zz");
  on_run_event(*app, RunEvent::Exit);
}

}  // namespace
}  // namespace quilo::desktop
