// Pages of PDFs drawn for the viewer: by token through the page thread, and raster documents
// with their own render workers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/source_commands/raster.hpp"
#include "support/pdf_compare.hpp"
#include "support/source_commands_harness.hpp"

namespace quilo::desktop::testing {
namespace {

namespace sc = cmd::source_commands;
using namespace std::chrono_literals;

fs::path fixture(std::string_view name) { return fs::path(QUILO_TEST_DATA) / "pdf" / std::string(name); }

class SourcePdfPagesTest : public SourceCommandsTest {
 protected:
  void SetUp() override {
    SourceCommandsTest::SetUp();
    state_->pdfium_dir = fs::path(QUILO_PDFIUM_ENGINE_DIR);
    sign_in();
    project_ = dir_ / "project";
    fs::create_directories(project_ / "figures");
    fs::copy_file(fixture("ltnews18.pdf"), project_ / "main.pdf");
    fs::copy_file(fixture("password.pdf"), project_ / "locked.pdf");
    base::write_atomic(dir_ / "other.pdf", "%PDF-1.4").value();
    exec(fmt::format(
        "INSERT INTO drafts (id, kind, title, path, created_at, updated_at) VALUES ('d1', 'latex', "
        "'Draft', '{}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        project_.string()));
  }
  std::string open(std::string_view path) {
    auto answer = call("pdf_open_project", Json{{"draftId", "d1"}, {"path", path}});
    EXPECT_TRUE(answer.ok) << answer.message();
    return answer.ok ? answer.json().get<std::string>() : std::string();
  }
  Answer page(const std::string& token, std::uint32_t number, std::uint32_t width) {
    return call("pdf_bytes_page", Json{{"token", token}, {"page", number}, {"width", width}});
  }
  ingest::RgbaImage decoded(const Answer& answer) {
    auto image = ingest::decode_image(answer.bytes());
    EXPECT_TRUE(image) << (image ? "" : image.error());
    return image ? *image : ingest::RgbaImage{};
  }
  fs::path project_;
};

TEST_F(SourcePdfPagesTest, AProjectPdfIsDrawnAsMutoolDrawsIt) {
  std::string token = open("main.pdf");
  ASSERT_EQ(token.size(), 36u);
  auto first = page(token, 0, 600);  // page 0 is the first page
  ASSERT_TRUE(first.ok) << first.message();
  auto ours = decoded(first);
  EXPECT_EQ(ours.width, 600u);
  auto reference = mutool_page(project_ / "main.pdf", 1, 600, dir_);
  EXPECT_GT(ink_share(reference), 0.01);
  EXPECT_LT(mean_difference(ours, reference), 2.0);

  EXPECT_EQ(decoded(page(token, 1, 50)).width, 200u);
  auto large = decoded(page(token, 1, 10000));
  EXPECT_LE(large.width, 4096u);
  // The scale is capped at 12,000,000 pixels; each side is then rounded to whole pixels.
  EXPECT_LE(std::uint64_t{large.width} * large.height, 12'000'000u + large.width + large.height);
  EXPECT_GT(large.width, 2000u);
  EXPECT_EQ(page(token, 2, 600).message(), "invalid input: page 2 is outside the document");

  ASSERT_TRUE(call("pdf_close", Json{{"token", token}}).ok);
  auto closed = page(token, 1, 600);
  EXPECT_EQ(closed.kind(), "not_found");
  EXPECT_EQ(closed.message(), "not found: the PDF is no longer open");
  auto never = call("pdf_close", Json{{"token", "00000000-0000-4000-8000-000000000000"}});
  ASSERT_TRUE(never.ok) << never.message();
  EXPECT_TRUE(never.json().is_null());
}

TEST_F(SourcePdfPagesTest, ProjectPathsStayInsideTheProjectFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../other.pdf", "invalid input: ../other.pdf is outside the project folder"},
      {"figures", "invalid input: figures is a folder"},
      {"absent.pdf", "not found: absent.pdf"},
  };
  for (const auto& [path, message] : cases)
    EXPECT_EQ(call("pdf_open_project", Json{{"draftId", "d1"}, {"path", path}}).message(), message) << path;
  fs::create_symlink(dir_ / "other.pdf", project_ / "link.pdf");
  EXPECT_EQ(call("pdf_open_project", Json{{"draftId", "d1"}, {"path", "link.pdf"}}).message(),
            "invalid input: link.pdf is outside the project folder");
  EXPECT_EQ(call("pdf_open_project", Json{{"draftId", "d9"}, {"path", "main.pdf"}}).message(),
            "not found: draft d9");
  auto locked = call("pdf_open_project", Json{{"draftId", "d1"}, {"path", "locked.pdf"}});
  EXPECT_EQ(locked.kind(), "invalid");
  EXPECT_TRUE(locked.message().starts_with("invalid input: the PDF could not be read: ")) << locked.message();
}

TEST(RasterSizingTest, WorkersAndBudgetFollowTheMachine) {
  struct Case {
    std::optional<std::string_view> machine;
    unsigned processors;
    std::size_t workers;
    std::uint64_t budget;
  };
  const std::vector<Case> cases = {
      {"16x8", 0, 4, sc::kSmallPictureBudget},       {"64x16", 0, 7, sc::kLargePictureBudget},
      {"8x2", 0, 2, sc::kSmallPictureBudget},        {"32x4", 0, 3, sc::kLargePictureBudget},
      {"+16x+8", 0, 4, sc::kSmallPictureBudget},     {"16x0", 0, 2, sc::kSmallPictureBudget},
      {"16X8", 4, 3, sc::kSmallPictureBudget},       {"x8", 2, 2, sc::kSmallPictureBudget},
      {"16x", 4, 3, sc::kSmallPictureBudget},        {"-1x8", 4, 3, sc::kSmallPictureBudget},
      {"16x8x2", 2, 2, sc::kSmallPictureBudget},     {std::nullopt, 4, 3, sc::kSmallPictureBudget},
      {std::nullopt, 2, 2, sc::kSmallPictureBudget}, {std::nullopt, 0, 3, sc::kSmallPictureBudget},
  };
  for (const auto& c : cases) {
    auto sizing = sc::size_raster_pool(c.machine, c.processors);
    EXPECT_EQ(sizing.workers, c.workers) << c.machine.value_or("none") << " " << c.processors;
    EXPECT_EQ(sizing.picture_budget, c.budget) << c.machine.value_or("none");
  }
}

class RasterDocumentTest : public SourcePdfPagesTest {
 protected:
  std::string add_pdf(const fs::path& from) {
    auto bytes = base::read_file(from);
    EXPECT_TRUE(bytes);
    return add_stored(from.filename().string(), bytes.value_or(""));
  }
  // Waits for the drawn picture of a key, as the page picture route does.
  [[nodiscard]] std::optional<tarvel::render::PageResult> picture(std::uint32_t id,
                                                                  const tarvel::render::DeliveredKey& key) {
    auto document = sc::find_raster_document(id);
    if (!document) return std::nullopt;
    auto end = std::chrono::steady_clock::now() + 30s;
    std::uint32_t seen = document->pictures->delivery_count();
    while (std::chrono::steady_clock::now() < end) {
      if (auto taken = document->pictures->take(key)) return taken;
      seen = document->pictures->wait_delivery(seen, 200ms);
    }
    return std::nullopt;
  }
};

ingest::RgbaImage as_image(const tarvel::render::PageResult& result) {
  ingest::RgbaImage image{result.width, result.height, {}};
  image.pixels.reserve(result.pixels.size() * 4);
  for (std::uint32_t px : result.pixels)
    for (int shift : {0, 8, 16, 24}) image.pixels.push_back(static_cast<std::uint8_t>(px >> shift));
  return image;
}

TEST_F(RasterDocumentTest, AnOpenedDocumentDrawsWhatIsWantedAsMutoolDrawsIt) {
  std::string id = add_pdf(fixture("ltnews18.pdf"));
  auto opened = call("pdf_raster_open", Json{{"sourceId", id}});
  ASSERT_TRUE(opened.ok) << opened.message();
  std::uint32_t doc = opened.json()["id"];
  ASSERT_EQ(opened.json()["pages"].size(), 1u);
  double width = opened.json()["pages"][0][0];
  EXPECT_NEAR(width, 612, 1);
  EXPECT_GE(opened.json()["threads"].get<int>(), 2);

  ASSERT_TRUE(
      call("pdf_raster_want",
           Json{{"id", doc}, {"wanted", Json::array({Json::array({1, 65536 * 3 / 2, nullptr, true})})}})
          .ok);
  auto drawn = picture(doc, {0, 65536 * 3 / 2, std::nullopt, false});
  ASSERT_TRUE(drawn);
  ASSERT_FALSE(drawn->error) << *drawn->error;
  auto ours = as_image(*drawn);
  auto reference = mutool_page(fixture("ltnews18.pdf"), 1, static_cast<int>(ours.width), dir_);
  EXPECT_GT(ink_share(reference), 0.01);
  EXPECT_LT(mean_difference(ours, reference), 3.0);

  // A drawn picture nobody wants any more is let go.
  auto document = sc::find_raster_document(doc);
  ASSERT_TRUE(document);
  std::uint32_t before = document->pictures->delivery_count();
  ASSERT_TRUE(
      call("pdf_raster_want", Json{{"id", doc}, {"wanted", Json::array({Json{{"page", 1}, {"tag", 65536}}})}})
          .ok);
  auto end = std::chrono::steady_clock::now() + 30s;
  std::uint32_t seen = before;
  while (seen == before && std::chrono::steady_clock::now() < end)
    seen = document->pictures->wait_delivery(seen, 200ms);
  ASSERT_NE(seen, before);
  ASSERT_TRUE(call("pdf_raster_want", Json{{"id", doc}, {"wanted", Json::array()}}).ok);
  EXPECT_FALSE(document->pictures->take({0, 65536, std::nullopt, false}));
  document.reset();

  ASSERT_TRUE(call("pdf_raster_close", Json{{"id", doc}}).ok);
  EXPECT_FALSE(sc::find_raster_document(doc));
  ASSERT_TRUE(call("pdf_raster_close", Json{{"id", doc}}).ok);
  // Ids are never reused, closed or not.
  auto again = call("pdf_raster_open", Json{{"sourceId", id}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.json()["id"], doc + 1);
  ASSERT_TRUE(call("pdf_raster_close", Json{{"id", doc + 1}}).ok);
}

TEST_F(RasterDocumentTest, APictureAskedForIsWantedUntilItIsTakenOnce) {
  std::string id = add_pdf(fixture("ltnews18.pdf"));
  auto opened = call("pdf_raster_open", Json{{"sourceId", id}});
  ASSERT_TRUE(opened.ok) << opened.message();
  auto document = sc::find_raster_document(opened.json()["id"].get<std::uint32_t>());
  ASSERT_TRUE(document);
  sc::Want want{1, 32768, tarvel::render::Tile{0, 0, 100, 80}, true, false};
  auto key = sc::picture_key(want);
  EXPECT_TRUE(std::holds_alternative<sc::PictureGone>(sc::take_or_wait(*document, key, 10ms)));
  sc::ensure_wanted(*document, want);
  sc::ensure_wanted(*document, want);
  std::optional<tarvel::render::PageResult> drawn;
  for (int i = 0; i < 100 && !drawn; ++i) {
    auto look = sc::take_or_wait(*document, key, 300ms);
    if (auto* picture = std::get_if<tarvel::render::PageResult>(&look)) drawn = std::move(*picture);
    else ASSERT_TRUE(std::holds_alternative<sc::PictureWaiting>(look));
  }
  ASSERT_TRUE(drawn);
  EXPECT_FALSE(drawn->error);
  EXPECT_EQ(drawn->width, 100u);
  EXPECT_EQ(drawn->height, 80u);
  // Taken once: its want is gone with it.
  EXPECT_TRUE(std::holds_alternative<sc::PictureGone>(sc::take_or_wait(*document, key, 10ms)));
  EXPECT_TRUE(document->wanted.empty());
  document.reset();
  ASSERT_TRUE(call("pdf_raster_close", opened.json()).ok);
}

TEST_F(RasterDocumentTest, ThePagePictureRouteServesTheOpenDocumentsPictures) {
  std::string id = add_pdf(fixture("ltnews18.pdf"));
  auto opened = call("pdf_raster_open", Json{{"sourceId", id}});
  ASSERT_TRUE(opened.ok) << opened.message();
  std::uint32_t doc = opened.json()["id"];
  auto find = sc::raster_document_registry().find;
  auto serve = [&](std::string path, std::optional<std::string> query = std::nullopt) {
    return serve_page_picture(shell::SchemeRequest{"main", std::move(path), std::move(query)}, true, find);
  };
  auto header = [](const shell::SchemeResponse& r, std::string_view name) {
    for (const auto& [key, value] : r.headers)
      if (key == name) return value;
    return std::string();
  };
  struct Case {
    std::string path;
    std::uint32_t width, height;  // 0: the whole page at the tag's scale
  };
  for (const Case& c : {Case{fmt::format("/{}/1/65536", doc), 0, 0},
                        Case{fmt::format("/{}/1/98304/10/20/120/90", doc), 120, 90}}) {
    SCOPED_TRACE(c.path);
    auto answer = serve(c.path);
    ASSERT_EQ(answer.status, 200) << answer.body;
    std::uint32_t w = std::stoul(header(answer, "x-w")), h = std::stoul(header(answer, "x-h"));
    if (c.width) {
      EXPECT_EQ(w, c.width);
      EXPECT_EQ(h, c.height);
    } else {
      EXPECT_NEAR(w, 612, 2);  // a US letter page at scale 1
    }
    EXPECT_EQ(answer.body.size(), std::size_t{w} * h * 4);
  }
  // Handed over once: the document no longer holds the picture or its want.
  auto document = sc::find_raster_document(doc);
  ASSERT_TRUE(document);
  EXPECT_TRUE(document->wanted.empty());
  document.reset();

  ASSERT_TRUE(call("pdf_raster_close", Json{{"id", doc}}).ok);
  auto closed = serve(fmt::format("/{}/1/65536", doc));
  EXPECT_EQ(closed.status, 500);
  EXPECT_EQ(closed.body, "no such document");
}

TEST_F(RasterDocumentTest, DocumentsThatCannotBeShownSayWhy) {
  std::string locked = add_pdf(fixture("password.pdf"));
  auto refused = call("pdf_raster_open", Json{{"sourceId", locked}});
  EXPECT_EQ(refused.kind(), "invalid");
  EXPECT_EQ(refused.message(), "invalid input: the document is protected by a password");
  std::string broken = add_stored("broken.pdf", "this is not a PDF at all");
  auto unreadable = call("pdf_raster_open", Json{{"sourceId", broken}});
  EXPECT_TRUE(unreadable.message().starts_with("invalid input: the file is not a readable PDF: "))
      << unreadable.message();
  EXPECT_EQ(call("pdf_raster_open", Json{{"sourceId", "nope"}}).message(), "not found: source nope");
}

TEST(RasterWantTest, WantsDecodeInBothFormsAndBadOnesAreRefused) {
  auto want = [](const char* text) { return ipc::decode<sc::Want>(Json::parse(text)); };
  auto object = want(R"({"page":3,"tag":65536,"tile":[0,0,512,512],"visible":true,"other":1})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(*object, (sc::Want{3, 65536, tarvel::render::Tile{0, 0, 512, 512}, true, false}));
  auto array = want("[3, 65536, [0, 0, 512, 512], true]");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, *object);
  EXPECT_EQ(*want("[2, 10]"), (sc::Want{2, 10, std::nullopt, false, false}));
  for (const char* bad : {R"({"tag":1})", R"({"page":1,"tag":-1})", R"({"page":1.5,"tag":1})",
                          R"({"page":1,"tag":1,"tile":[0,0,5]})", "[1]", "[1,2,null,true,false,9]",
                          R"({"page":1,"tag":1,"visible":"yes"})"})
    EXPECT_FALSE(want(bad)) << bad;
}

TEST_F(SourceCommandsTest, SteeringAnUnknownRasterDocumentDoesNothing) {
  auto wanted =
      call("pdf_raster_want", Json{{"id", 999999}, {"wanted", Json::array({Json::array({1, 65536})})}});
  ASSERT_TRUE(wanted.ok) << wanted.message();
  EXPECT_TRUE(wanted.json().is_null());
  EXPECT_TRUE(call("pdf_raster_close", Json{{"id", 999999}}).ok);
  auto bad = call("pdf_raster_want",
                  Json{{"id", 1}, {"wanted", Json::array({Json::array({1, 2, Json::array({1, 2, 3})})})}});
  ASSERT_TRUE(bad.rejection.is_string());
  EXPECT_TRUE(bad.message().starts_with("invalid args `wanted` for command `pdf_raster_want`"))
      << bad.message();
}

}  // namespace
}  // namespace quilo::desktop::testing
