// The commands behind a source's details, duplicates and annotations, through the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "library_commands.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/pdf/image.hpp"
#include "quilo/platform/process.hpp"

namespace quilo::desktop::testing {
namespace {

class MetadataCommands : public LibraryCommands {
 protected:
  std::string add_source(const std::string& id, const std::string& title, const std::string& kind = "pdf") {
    auto added = core::insert_file_source(db(), core::NewFileSource{id, kind, title, id + ".pdf", id, ""});
    EXPECT_TRUE(added) << (added ? "" : added.error().display());
    return id;
  }
  // A source whose stored copy `sources/<id>/<name>` holds `content`.
  std::string add_with_file(const std::string& id, const std::string& kind, const std::string& name,
                            const std::string& content) {
    const std::string relative = "sources/" + id + "/" + name;
    auto added = core::insert_file_source(db(), core::NewFileSource{id, kind, "T", relative, id, ""});
    EXPECT_TRUE(added) << (added ? "" : added.error().display());
    const auto file = db().dir() / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return id;
  }
  std::string stored_annotations(const std::string& id) {
    auto text = db().read([&](core::Conn& c) {
      return c.query_value<std::string>("SELECT data_json FROM source_annotations WHERE source_id = ?1", id);
    });
    return text && *text ? **text : std::string("<none>");
  }
};

TEST_F(MetadataCommands, AnnotationsAreStoredWholeInKeyOrderAndReadBack) {
  const std::string a = add_source("0192a000-0000-7000-8000-00000000000a", "A");
  EXPECT_EQ(call("get_annotations", {{"sourceId", a}}), Json::parse(R"({"ok":null})"));
  // An id that matches no source reads as no document, not as an error.
  EXPECT_EQ(call("get_annotations", {{"sourceId", "no-such-source"}}), Json::parse(R"({"ok":null})"));

  Json sent = Json::parse(
      R"({"v":1,"strokes":[{"id":"s1","w":2}],"highlights":[{"id":"h2","z":0,"a":1},{"id":"h1"}]})");
  EXPECT_EQ(call("save_annotations", {{"sourceId", a}, {"annotations", sent}}),
            Json::parse(R"({"ok":null})"));
  EXPECT_EQ(stored_annotations(a),
            R"({"highlights":[{"a":1,"id":"h2","z":0},{"id":"h1"}],"strokes":[{"id":"s1","w":2}],"v":1})");
  Json back = call("get_annotations", {{"sourceId", a}})["ok"];
  EXPECT_EQ(back.dump(),
            R"({"highlights":[{"a":1,"id":"h2","z":0},{"id":"h1"}],"strokes":[{"id":"s1","w":2}],"v":1})");

  // A later save replaces the whole document; the source keeps one row.
  EXPECT_EQ(call("save_annotations", {{"sourceId", a}, {"annotations", Json::object()}}),
            Json::parse(R"({"ok":null})"));
  EXPECT_EQ(call("get_annotations", {{"sourceId", a}}), Json::parse(R"({"ok":{}})"));
  auto rows = db().read([&](core::Conn& c) {
    return c.query_value<std::int64_t>("SELECT COUNT(*) FROM source_annotations WHERE source_id = ?1", a);
  });
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ(**rows, 1);

  // A source in the trash is saved to like any other.
  ASSERT_TRUE(core::soft_delete_source(db(), a));
  EXPECT_EQ(call("save_annotations", {{"sourceId", a}, {"annotations", {{"v", 1}}}}),
            Json::parse(R"({"ok":null})"));
  EXPECT_EQ(call("get_annotations", {{"sourceId", a}}), Json::parse(R"({"ok":{"v":1}})"));
}

TEST_F(MetadataCommands, AnnotationsThatCannotBeStoredLeaveTheDocumentAsItWas) {
  const std::string a = add_source("0192a000-0000-7000-8000-00000000000a", "A");
  ASSERT_EQ(call("save_annotations", {{"sourceId", a}, {"annotations", {{"v", 1}}}}),
            Json::parse(R"({"ok":null})"));

  for (const Json& not_object : {Json::array(), Json("text"), Json(nullptr), Json(3), Json(true)}) {
    EXPECT_EQ(call("save_annotations", {{"sourceId", a}, {"annotations", not_object}}),
              invalid("annotations must be a JSON object"))
        << not_object;
  }
  // {"p":"…"} is 8 bytes around the text: exactly the limit is stored, one byte more is not.
  const std::size_t limit = 8'388'608;
  EXPECT_EQ(
      call("save_annotations", {{"sourceId", a}, {"annotations", {{"p", std::string(limit - 8, 'x')}}}}),
      Json::parse(R"({"ok":null})"));
  EXPECT_EQ(stored_annotations(a).size(), limit);
  EXPECT_EQ(
      call("save_annotations", {{"sourceId", a}, {"annotations", {{"p", std::string(limit - 7, 'x')}}}}),
      invalid("annotations are 8388609 bytes; the limit is 8388608"));
  EXPECT_EQ(stored_annotations(a).size(), limit);

  EXPECT_EQ(call("save_annotations", {{"sourceId", "no-such-source"}, {"annotations", Json::object()}}),
            not_found("source no-such-source"));
  EXPECT_EQ(stored_annotations("no-such-source"), "<none>");

  // A missing argument is refused by the decoder with its plain sentence.
  Json missing = call("save_annotations", {{"sourceId", a}});
  ASSERT_TRUE(missing["err"].is_string()) << missing;
  EXPECT_TRUE(missing["err"].get<std::string>().starts_with(
      "invalid args `annotations` for command `save_annotations`"))
      << missing;
}

TEST_F(MetadataCommands, StoredAnnotationsThatAreNotJsonAreReported) {
  const std::string a = add_source("0192a000-0000-7000-8000-00000000000a", "A");
  ASSERT_TRUE(db().with_writer([&](core::sql::Connection& c) -> core::Result<void> {
    QUILO_TRY_VOID(c.execute(
        "INSERT INTO source_annotations (source_id, data_json, updated_at) VALUES (?1, '{\"v\":', 'x')", a));
    return {};
  }));
  Json broken = call("get_annotations", {{"sourceId", a}});
  EXPECT_EQ(broken["err"]["kind"], "invalid") << broken;
  EXPECT_TRUE(broken["err"]["message"].get<std::string>().starts_with("invalid input: stored annotations: "))
      << broken;
}

TEST_F(MetadataCommands, WithoutASignedInProfileNothingRuns) {
  std::filesystem::remove(*state_->profile_path);
  EXPECT_EQ(call("get_annotations", {{"sourceId", "a"}}), not_found("signed-in profile"));
  EXPECT_EQ(call("save_annotations", {{"sourceId", "a"}, {"annotations", Json::object()}}),
            not_found("signed-in profile"));
}

TEST_F(MetadataCommands, DetailsSayWhereTheFileIsShowItAndHowMuchItWasRead) {
  const std::string id =
      add_with_file("0192a000-0000-7000-8000-00000000000a", "pdf", "paper.pdf", "%PDF-1.4");
  const auto file = db().dir() / "sources" / id / "paper.pdf";
  EXPECT_EQ(call("source_location", {{"id", id}}), (Json{{"ok", file.string()}}));

  EXPECT_EQ(call("reading_stats", {{"id", id}}),
            Json::parse(R"({"ok":{"total_active_seconds":0,"session_count":0,"last_read_at":null}})"));
  // A session still open counts its time but gives no last reading.
  sql("INSERT INTO reading_sessions (id, source_id, started_at, active_seconds) VALUES ('r1', '" + id +
      "', '2026-01-01T10:00:00.000000Z', 30)");
  EXPECT_EQ(call("reading_stats", {{"id", id}}),
            Json::parse(R"({"ok":{"total_active_seconds":30,"session_count":1,"last_read_at":null}})"));
  sql("INSERT INTO reading_sessions (id, source_id, started_at, ended_at, active_seconds) VALUES ('r2', '" +
      id + "', '2026-01-02T10:00:00.000000Z', '2026-01-02T10:05:00.000000Z', 300)");
  EXPECT_EQ(
      call("reading_stats", {{"id", id}}),
      Json::parse(
          R"({"ok":{"total_active_seconds":330,"session_count":2,"last_read_at":"2026-01-02T10:05:00.000000Z"}})"));

  EXPECT_EQ(call("reveal_source", {{"id", id}}), Json::parse(R"({"ok":null})"));
  ASSERT_EQ(backend_.launched().size(), 1u);
  EXPECT_EQ(backend_.launched()[0][9], "['file://" + file.string() + "']");
  // A file that went away is the shell's failure, not the library's.
  std::filesystem::remove(file);
  Json gone = call("reveal_source", {{"id", id}});
  EXPECT_EQ(gone["err"]["kind"], "io") << gone;
  EXPECT_EQ(backend_.launched().size(), 1u);

  // A source in the trash answers all three; one without a file has no location to show.
  ASSERT_TRUE(core::soft_delete_source(db(), id));
  EXPECT_EQ(call("reading_stats", {{"id", id}})["ok"]["session_count"], 2);
  sql("UPDATE sources SET file_path = NULL WHERE id = '" + id + "'");
  EXPECT_EQ(call("source_location", {{"id", id}}), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(call("reveal_source", {{"id", id}}), not_found("file for source " + id));

  for (const char* command : {"source_location", "reading_stats", "reveal_source"})
    EXPECT_EQ(call(command, {{"id", "nope"}}), not_found("source nope")) << command;
}

TEST_F(MetadataCommands, TextOfAWebPageWithItsHighlightsPlacedAgain) {
  const std::string page = add_with_file("0192a000-0000-7000-8000-00000000000b", "web", "page.html",
                                         "<p>Hello <b>world</b></p><p>Next</p>");
  Json anchor = call("make_text_anchor", {{"id", page}, {"start", 5}, {"end", 11}});
  EXPECT_EQ(
      anchor,
      Json::parse(R"({"ok":{"quote":"world","prefix":"Hello ","suffix":"\nNext","start":6,"end":11}})"));

  Json highlight = anchor["ok"];
  highlight["kind"] = "text";
  highlight["id"] = "h1";
  Json document{{"v", 1},
                {"strokes", Json::array()},
                {"highlights", Json::array({highlight, {{"kind", "page"}, {"id", "p1"}}})}};
  ASSERT_EQ(call("save_annotations", {{"sourceId", page}, {"annotations", document}}),
            Json::parse(R"({"ok":null})"));
  EXPECT_EQ(
      call("read_source_text", {{"id", page}}),
      Json::parse(
          R"({"ok":{"kind":"web","text":"Hello world\nNext","blocks":[{"start":0,"end":11},{"start":12,"end":16}],)"
          R"("placements":[{"id":"h1","start":6,"end":11,"how":"offset"}]}})"));

  EXPECT_EQ(call("make_text_anchor", {{"id", page}, {"start", 11}, {"end", 12}}),
            invalid("nothing selected to highlight"));
  const std::string pdf =
      add_with_file("0192a000-0000-7000-8000-00000000000c", "pdf", "paper.pdf", "%PDF-1.4");
  EXPECT_EQ(call("read_source_text", {{"id", pdf}}), invalid("a pdf source has no text to highlight"));
  Json negative = call("make_text_anchor", {{"id", page}, {"start", -1}, {"end", 3}});
  ASSERT_TRUE(negative["err"].is_string()) << negative;
  EXPECT_TRUE(
      negative["err"].get<std::string>().starts_with("invalid args `start` for command `make_text_anchor`"));
}

// Raw answers, as bytes.
class PageCommands : public MetadataCommands {
 protected:
  void SetUp() override {
    MetadataCommands::SetUp();
    state_->pdfium_dir = std::filesystem::path(QUILO_PDFIUM_ENGINE_DIR);
  }
  // A copy of a four-page A4 test paper as a PDF source.
  std::string add_paper(const std::string& id) {
    auto pdf = base::read_file(std::filesystem::path(QUILO_TEST_PAPERS) / "alpha.pdf");
    EXPECT_TRUE(pdf);
    return add_with_file(id, "pdf", "paper.pdf", pdf.value_or(""));
  }
};

std::uint64_t little_endian(const ipc::Bytes& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
  return v;
}

TEST_F(PageCommands, RangesOfTheFileComeWithItsSize) {
  const std::string content = "0123456789abcdefghij";
  const std::string id = add_with_file("0192a000-0000-7000-8000-00000000000a", "web", "page.html", content);
  struct Case {
    std::uint64_t start, len;
    std::string data;
  };
  for (const Case& c :
       {Case{0, 5, "01234"}, Case{10, 100, "abcdefghij"}, Case{20, 5, ""}, Case{99, 5, ""}, Case{3, 0, ""}}) {
    const ipc::Bytes body = bytes("read_source_range", {{"id", id}, {"start", c.start}, {"len", c.len}});
    ASSERT_GE(body.size(), 8u);
    EXPECT_EQ(little_endian(body, 0, 8), content.size());
    EXPECT_EQ(std::string(body.begin() + 8, body.end()), c.data) << c.start << "+" << c.len;
  }
  // A large file comes in pieces of 16 MiB.
  const std::string big(16'777'216 + 100, 'x');
  const std::string large = add_with_file("0192a000-0000-7000-8000-00000000000b", "pdf", "big.pdf", big);
  EXPECT_EQ(bytes("read_source_range", {{"id", large}, {"start", 0}, {"len", 1u << 30}}).size(),
            8u + 16'777'216u);
  EXPECT_EQ(bytes("read_source_range", {{"id", large}, {"start", 16'777'216}, {"len", 1u << 30}}).size(),
            108u);

  std::filesystem::remove(db().dir() / "sources" / id / "page.html");
  EXPECT_EQ(call("read_source_range", {{"id", id}, {"start", 0}, {"len", 1}})["err"]["kind"], "io");
  EXPECT_EQ(call("read_source_range", {{"id", "nope"}, {"start", 0}, {"len", 1}}), not_found("source nope"));
}

TEST_F(PageCommands, APageImageIsAPngOfTheWantedWidthLikeTheReferenceRenderer) {
  const std::string id = add_paper("0192a000-0000-7000-8000-00000000000a");
  const ipc::Bytes png = bytes("read_page_image", {{"id", id}, {"page", 1}, {"width", 600}});
  auto ours = ingest::decode_image(png);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(ours->width, 600u);
  EXPECT_EQ(ours->height, 849u);  // 841.89 / 595.28 of the width
  EXPECT_EQ(bytes("read_page_image", {{"id", id}, {"page", 0}, {"width", 600}}), png);

  const auto reference_file = dir_ / "mutool.png";
  platform::SpawnOptions options;
  options.argv = {"mutool",
                  "draw",
                  "-q",
                  "-w",
                  "600",
                  "-F",
                  "png",
                  "-o",
                  reference_file.string(),
                  (db().dir() / "sources" / id / "paper.pdf").string(),
                  "1"};
  auto child = platform::spawn(options);
  ASSERT_TRUE(child);
  ASSERT_EQ(child->wait().code, 0);
  auto reference_bytes = base::read_file(reference_file);
  ASSERT_TRUE(reference_bytes);
  auto reference = ingest::decode_image(
      std::span(reinterpret_cast<const std::uint8_t*>(reference_bytes->data()), reference_bytes->size()));
  ASSERT_TRUE(reference) << reference.error();
  ASSERT_EQ(reference->width, ours->width);
  ASSERT_EQ(reference->height, ours->height);
  double difference = 0;
  for (std::size_t i = 0; i < ours->pixels.size(); i += 4)
    for (std::size_t c = 0; c < 3; ++c)
      difference += std::abs(int(ours->pixels[i + c]) - int(reference->pixels[i + c]));
  EXPECT_LT(difference / (ours->pixels.size() / 4 * 3), 1.5) << "mean difference per channel";

  Json past = call("read_page_image", {{"id", id}, {"page", 5}, {"width", 600}});
  EXPECT_EQ(past["err"]["kind"], "invalid") << past;
  // The page thread keeps widths within 200 to 4096 pixels.
  auto narrow = ingest::decode_image(bytes("read_page_image", {{"id", id}, {"page", 1}, {"width", 0}}));
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->width, 200u);
  const std::string web =
      add_with_file("0192a000-0000-7000-8000-00000000000b", "web", "page.html", "<p>x</p>");
  EXPECT_EQ(call("read_page_image", {{"id", web}, {"page", 1}, {"width", 600}}),
            invalid("a web source has no pages"));
}

// A baseline JPEG's size and whether every colour component is sampled at full resolution.
struct JpegInfo {
  std::uint32_t width = 0, height = 0;
  bool full_chroma = false;
  friend bool operator==(const JpegInfo&, const JpegInfo&) = default;
};
JpegInfo jpeg_info(std::span<const std::uint8_t> jpeg) {
  for (std::size_t i = 2; i + 17 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // baseline frame header
      return JpegInfo{
          static_cast<std::uint32_t>((jpeg[i + 7] << 8) | jpeg[i + 8]),
          static_cast<std::uint32_t>((jpeg[i + 5] << 8) | jpeg[i + 6]),
          jpeg[i + 9] == 3 && jpeg[i + 11] == 0x11 && jpeg[i + 14] == 0x11 && jpeg[i + 17] == 0x11};
    }
  }
  return {};
}

struct Frame {
  std::uint32_t page;
  JpegInfo jpeg;
  friend bool operator==(const Frame&, const Frame&) = default;
};
std::vector<Frame> frames(const ipc::Bytes& body) {
  std::vector<Frame> out;
  for (std::size_t at = 0; at + 8 <= body.size();) {
    const auto page = static_cast<std::uint32_t>(little_endian(body, at, 4));
    const auto length = static_cast<std::size_t>(little_endian(body, at + 4, 4));
    out.push_back(Frame{page, jpeg_info(std::span(body).subspan(at + 8, length))});
    at += 8 + length;
  }
  return out;
}

TEST_F(PageCommands, PreviewsAreRenderedOnceAndKeptUntilTheFileChanges) {
  const std::string id = add_paper("0192a000-0000-7000-8000-00000000000a");
  const auto previews = db().dir() / "sources" / id / "previews";
  const JpegInfo preview{640, 905, true};
  const Frame p1{1, preview}, p2{2, preview}, p3{3, preview};

  EXPECT_EQ(frames(bytes("read_page_previews", {{"id", id}, {"pages", {3, 0, 9, 1}}})),
            (std::vector<Frame>{p1, p3}));
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(previews), {}), 1);
  const auto stamp = std::filesystem::directory_iterator(previews)->path();
  EXPECT_TRUE(std::filesystem::exists(stamp / "1.jpg"));
  EXPECT_TRUE(std::filesystem::exists(stamp / "3.jpg"));

  // Cached previews are answered as they are, in the order asked; a new page joins them sorted.
  { std::ofstream(stamp / "3.jpg", std::ios::binary) << "not a jpeg"; }
  ipc::Bytes cached = bytes("read_page_previews", {{"id", id}, {"pages", {3, 1}}});
  EXPECT_EQ(little_endian(cached, 0, 4), 3u);
  EXPECT_EQ(little_endian(cached, 4, 4), 10u);
  EXPECT_EQ(frames(bytes("read_page_previews", {{"id", id}, {"pages", {2, 2, 1}}})),
            (std::vector<Frame>{p1, p2, p2}));

  // A changed file gets a new stamp, and every older preview goes.
  std::filesystem::last_write_time(db().dir() / "sources" / id / "paper.pdf",
                                   std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_EQ(frames(bytes("read_page_previews", {{"id", id}, {"pages", {3}}})), (std::vector<Frame>{p3}));
  EXPECT_FALSE(std::filesystem::exists(stamp));
  EXPECT_TRUE(bytes("read_page_previews", {{"id", id}, {"pages", Json::array()}}).empty());

  const std::string web =
      add_with_file("0192a000-0000-7000-8000-00000000000b", "web", "page.html", "<p>x</p>");
  EXPECT_EQ(call("read_page_previews", {{"id", web}, {"pages", {1}}}),
            invalid("a web source has no pages to preview"));
  std::filesystem::remove(db().dir() / "sources" / id / "paper.pdf");
  EXPECT_EQ(call("read_page_previews", {{"id", id}, {"pages", Json::array()}})["err"]["kind"], "io");
}

TEST_F(PageCommands, ASourceCoverIsMadeOnceFromTheFirstPage) {
  const std::string id = add_paper("0192a000-0000-7000-8000-00000000000a");
  const ipc::Bytes cover = bytes("read_source_cover", {{"id", id}});
  EXPECT_EQ(jpeg_info(cover), (JpegInfo{440, 622, true}));
  const auto folder = db().dir() / "sources" / id;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  auto stored = base::read_file(folder / "cover.jpg");
  ASSERT_TRUE(stored);
  EXPECT_EQ(ipc::Bytes(stored->begin(), stored->end()), cover);

  // A stored cover is answered as it lies, even when the PDF is gone.
  { std::ofstream(folder / "cover.jpg", std::ios::binary) << "kept"; }
  std::filesystem::remove(folder / "paper.pdf");
  EXPECT_EQ(bytes("read_source_cover", {{"id", id}}), (ipc::Bytes{'k', 'e', 'p', 't'}));
  std::filesystem::remove(folder / "cover.jpg");
  EXPECT_EQ(call("read_source_cover", {{"id", id}})["err"]["kind"], "invalid");

  const std::string web =
      add_with_file("0192a000-0000-7000-8000-00000000000b", "web", "page.html", "<p>x</p>");
  { std::ofstream(db().dir() / "sources" / web / "cover.jpg", std::ios::binary) << "x"; }
  EXPECT_EQ(call("read_source_cover", {{"id", web}}), invalid("a web source has no page cover"));
  EXPECT_EQ(call("read_source_cover", {{"id", "nope"}}), not_found("source nope"));
}

TEST_F(MetadataCommands, FiguresAreListedInOrderAndServedAsStored) {
  const std::string id =
      add_with_file("0192a000-0000-7000-8000-00000000000a", "pdf", "paper.pdf", "%PDF-1.4");
  const std::string folder = "sources/" + id + "/";
  ASSERT_TRUE(core::replace_figures(
      db(), id,
      {{"f2", 3, core::Bbox{0.125, 0.25, 0.5, 0.375}, folder + "f2.png", "Figure 2: a plot", 640, 480},
       {"f1", std::nullopt, std::nullopt, folder + "f1.webp", std::nullopt, std::nullopt, std::nullopt},
       {"f3", 1, std::nullopt, "../../outside.png", std::nullopt, 10, 10}}));
  sql("UPDATE figures SET bbox_json = '{\"x\":0.1,\"y\":0.2,\"w\":0.3}' WHERE id = 'f3'");
  EXPECT_EQ(
      call("list_figures", {{"sourceId", id}}),
      Json::parse(
          R"({"ok":[)"
          R"({"id":"f2","page":3,"bbox":{"x":0.125,"y":0.25,"w":0.5,"h":0.375},"file_path":")" +
          folder +
          R"(f2.png","caption":"Figure 2: a plot","width":640,"height":480},)"
          R"({"id":"f1","page":null,"bbox":null,"file_path":")" +
          folder +
          R"(f1.webp","caption":null,"width":null,"height":null},)"
          R"({"id":"f3","page":1,"bbox":null,"file_path":"../../outside.png","caption":null,"width":10,"height":10}]})"));
  EXPECT_EQ(call("list_figures", {{"sourceId", "nope"}}), Json::parse(R"({"ok":[]})"));

  const std::string png("\x89PNG\r\n\x1a\n-rest", 13);
  { std::ofstream(db().dir() / folder / "f2.png", std::ios::binary) << png; }
  { std::ofstream(db().dir() / folder / "f1.webp", std::ios::binary) << "RI"; }
  for (const Json& portable : {Json(nullptr), Json(false), Json(true)}) {
    const auto answer = invoke("read_figure", {{"id", "f2"}, {"portable", portable}});
    ASSERT_TRUE(answer.bytes) << answer.json;
    EXPECT_EQ(std::string(answer.bytes->begin(), answer.bytes->end()), png) << portable;
  }
  EXPECT_EQ(bytes("read_figure", {{"id", "f1"}}), (ipc::Bytes{'R', 'I'}));
  Json unreadable = call("read_figure", {{"id", "f1"}, {"portable", true}});
  EXPECT_TRUE(unreadable["err"]["message"].get<std::string>().starts_with(
      "invalid input: the figure's picture can't be read: "))
      << unreadable;
  EXPECT_EQ(call("read_figure", {{"id", "f3"}}),
            invalid("the file path of figure f3 leaves the library folder"));
  std::filesystem::remove(db().dir() / folder / "f2.png");
  EXPECT_EQ(call("read_figure", {{"id", "f2"}})["err"]["kind"], "io");
  EXPECT_EQ(call("read_figure", {{"id", "nope"}}), not_found("figure nope"));
}

}  // namespace
}  // namespace quilo::desktop::testing
