// The README's walk-through, run as a person would from a terminal: add a real PDF and a
// text file by path with `quilo-invoke --serve`, wait for their intake, list them, render a
// page to PNG, export one with its notes and remove it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "quilo/base/fs.hpp"
#include "quilo/base/json.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/settings.hpp"
#include "quilo/platform/process.hpp"
#include "support/pdf_compare.hpp"

namespace quilo::desktop::testing {
namespace {

namespace fs = std::filesystem;

struct Invoked {
  int code = -1;
  std::vector<Json> lines;
  std::string errors;  // what the program wrote to its standard error
};

class WalkthroughTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(QUILO_TEST_TMP) / ("walkthrough-" + std::to_string(platform::process_id()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "run");
    fs::create_directories(root_ / "exports");
    // Signed in as the walk-through's reader; the account commands do this in the application.
    ASSERT_TRUE(base::write_atomic(
        root_ / "data" / "profile.json",
        R"({"email":"me@example.org","name":"Me","name_confirmed":true,)"
        R"("created_at":"2026-01-01T00:00:00Z","last_sign_in_at":"2026-01-01T00:00:00Z"})"));
    ASSERT_TRUE(base::write_atomic(root_ / "notes.txt", "A few notes on reading.\nSecond line.\n"));
    fs::copy_file(fs::path(QUILO_TEST_DATA) / "pdf" / "ltnews18.pdf", root_ / "ltnews18.pdf");
    // The PDF's details are looked up at a closed port of this computer: refused at once, as
    // offline, and nothing leaves the machine.
    auto db = core::Db::open(root_ / "data" / "library");
    ASSERT_TRUE(db) << db.error().display();
    Json closed = Json::object();
    for (const char* service : {"crossref", "arxiv", "openalex", "unpaywall"})
      closed[service] = "http://127.0.0.1:9";
    ASSERT_TRUE(core::put_setting(*db, "metadata_services", closed.dump()));
  }
  void TearDown() override { fs::remove_all(root_); }

  Invoked invoke(std::vector<std::string> args, const std::string& input = {},
                 std::optional<std::string> dialog = {}) {
    platform::SpawnOptions options;
    options.argv = {QUILO_INVOKE_BIN, "--data-dir", (root_ / "data").string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"XDG_RUNTIME_DIR", (root_ / "run").string()},
                   {"QUILO_PDFIUM_DIR", std::string(QUILO_PDFIUM_ENGINE_DIR)},
                   {"QUILO_TEST_DIALOG", dialog},
                   {"QUILO_LOG", std::nullopt}};
    fs::path out = root_ / fmt::format("out-{}.txt", ++calls_);
    options.stdout_file = out;
    const fs::path err = root_ / fmt::format("err-{}.txt", calls_);
    options.stderr_file = err;
    options.stdin_text = input;
    auto child = platform::spawn(options);
    EXPECT_TRUE(child) << "quilo-invoke did not start";
    Invoked run;
    if (!child) return run;
    run.code = child->wait().shell_code();
    run.errors = base::read_file(err).value_or("");
    std::istringstream text(base::read_file(out).value_or(""));
    for (std::string line; std::getline(text, line);)
      if (!line.empty()) run.lines.push_back(Json::parse(line));
    return run;
  }

  fs::path root_;
  int calls_ = 0;
};

TEST_F(WalkthroughTest, AddListRenderExportAndRemove) {
  // Both files added in one session that stays a little after its answers, so that their
  // intake runs to its end and reports it.
  std::string input =
      Json{{"id", 1}, {"cmd", "import_source_path"}, {"args", {{"path", (root_ / "ltnews18.pdf").string()}}}}
          .dump() +
      "\n" +
      Json{{"id", 2}, {"cmd", "import_source_path"}, {"args", {{"path", (root_ / "notes.txt").string()}}}}
          .dump() +
      "\n";
  auto added = invoke({"--serve", "--linger", "6000"}, input);
  ASSERT_EQ(added.code, 0) << added.errors;
  std::map<int, std::string> ids;
  std::set<std::string> ready;
  for (const auto& line : added.lines) {
    if (line.contains("id") && line.contains("ok")) ids[line["id"].get<int>()] = line["ok"]["source"]["id"];
    if (line.value("event", "") == "source-progress" && line["payload"]["stage"] == "ready")
      ready.insert(line["payload"]["source_id"].get<std::string>());
  }
  ASSERT_EQ(ids.size(), 2u) << Json(added.lines).dump();
  EXPECT_EQ(ready, (std::set<std::string>{ids[1], ids[2]})) << Json(added.lines).dump();

  auto listed = invoke({"list_sources"});
  ASSERT_EQ(listed.code, 0);
  const Json& items = listed.lines.back()["ok"];
  ASSERT_EQ(items.size(), 2u);
  std::map<std::string, Json> by_id;
  for (const auto& item : items) by_id[item["id"]] = item;
  // Titles are the intake's, read from the files.
  EXPECT_FALSE(by_id[ids[1]]["title"].get<std::string>().empty());
  EXPECT_EQ(by_id[ids[1]]["index_status"], "ready");
  EXPECT_FALSE(by_id[ids[2]]["title"].get<std::string>().empty());
  EXPECT_EQ(by_id[ids[2]]["index_status"], "ready");

  auto opened = invoke({"pdf_raster_open", Json{{"sourceId", ids[1]}}.dump()});
  ASSERT_EQ(opened.code, 0);
  EXPECT_EQ(opened.lines.back()["ok"]["pages"].size(), 1u);

  fs::path png = root_ / "page1.png";
  auto page = invoke(
      {"--out", png.string(), "read_page_image", Json{{"id", ids[1]}, {"page", 1}, {"width", 600}}.dump()});
  ASSERT_EQ(page.code, 0) << Json(page.lines).dump();
  auto bytes = base::read_file(png);
  ASSERT_TRUE(bytes);
  auto ours =
      ingest::decode_image(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(ours->width, 600u);
  auto reference = mutool_page(root_ / "ltnews18.pdf", 1, 600, root_);
  EXPECT_LT(mean_difference(*ours, reference), 2.0);

  auto exported =
      invoke({"export_source", Json{{"id", ids[1]}}.dump()}, {}, Json((root_ / "exports").string()).dump());
  ASSERT_EQ(exported.code, 0) << Json(exported.lines).dump();
  fs::path copy = exported.lines.back()["ok"]["file"].get<std::string>();
  fs::path notes = exported.lines.back()["ok"]["notes"].get<std::string>();
  EXPECT_EQ(copy.parent_path(), root_ / "exports");
  EXPECT_EQ(copy.extension(), ".pdf");
  EXPECT_EQ(base::read_file(copy).value_or(""), base::read_file(root_ / "ltnews18.pdf").value_or("-"));
  EXPECT_TRUE(base::read_file(notes).value_or("").starts_with("# "));

  auto removed = invoke({"remove_source", Json{{"id", ids[1]}}.dump()});
  ASSERT_EQ(removed.code, 0) << Json(removed.lines).dump();
  auto after = invoke({"list_sources"});
  ASSERT_EQ(after.lines.back()["ok"].size(), 1u);
  EXPECT_EQ(after.lines.back()["ok"][0]["id"], ids[2]);
  EXPECT_TRUE(fs::exists(root_ / "ltnews18.pdf"));
}

}  // namespace
}  // namespace quilo::desktop::testing
