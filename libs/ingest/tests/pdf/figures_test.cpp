#include "quilo/ingest/pdf/figures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <webp/decode.h>

#include <cmath>
#include <numbers>

#include "library_fixture.hpp"
#include "pdf_builder.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/uuid.hpp"
#include "quilo/ingest/meta/neighbours.hpp"
#include "quilo/platform/file.hpp"
#include "tools.hpp"

namespace quilo::ingest {
namespace {
namespace fs = std::filesystem;
using testing::PdfBuilder;

// ---- pictures ----

RgbaImage filled(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                 std::uint8_t a = 255) {
  RgbaImage image = RgbaImage::blank(w, h);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = r;
    image.pixels[i + 1] = g;
    image.pixels[i + 2] = b;
    image.pixels[i + 3] = a;
  }
  return image;
}

void set(RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint8_t v, std::uint8_t a = 255) {
  std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
  p[0] = p[1] = p[2] = v;
  p[3] = a;
}

// A picture with something to see: diagonal bands of dark and light.
RgbaImage chart(std::uint32_t w, std::uint32_t h) {
  RgbaImage image = filled(w, h, 255, 255, 255);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      if (((x + y) / std::max<std::uint32_t>(1, w / 16)) % 2 == 0) set(image, x, y, 30);
  return image;
}

TEST(BlankImages, WhatCountsAsBlank) {
  RgbaImage transparent = chart(200, 200);
  for (std::size_t i = 3; i < transparent.pixels.size(); i += 4) transparent.pixels[i] = 0;
  RgbaImage near_grey = filled(300, 300, 120, 120, 120);
  for (std::uint32_t y = 0; y < 300; ++y)
    for (std::uint32_t x = 0; x < 300; ++x)
      set(near_grey, x, y, static_cast<std::uint8_t>(115 + (x * 7 + y) % 11));
  // Two thin grey lines across a white page: under 2% of the thumbnail's rows.
  RgbaImage ruled = filled(1000, 1000, 255, 255, 255);
  for (std::uint32_t x = 0; x < 1000; ++x) {
    set(ruled, x, 300, 90);
    set(ruled, x, 700, 90);
  }
  // Dark bars over a fifth of a white picture.
  RgbaImage bars = filled(1000, 1000, 255, 255, 255);
  for (std::uint32_t y = 0; y < 1000; ++y)
    for (std::uint32_t x = 0; x < 1000; ++x)
      if (x % 100 < 20) set(bars, x, y, 40);
  RgbaImage sliver = RgbaImage::blank(1, 400);
  for (std::uint32_t y = 0; y < 400; ++y) set(sliver, 0, y, static_cast<std::uint8_t>(y * 255 / 399));

  const struct {
    const char* name;
    RgbaImage image;
    bool blank;
  } cases[] = {
      {"white", filled(300, 200, 255, 255, 255), true},
      {"one colour", filled(640, 480, 12, 90, 200), true},
      {"fully transparent", transparent, true},
      {"visible pixels within 10 levels", near_grey, true},
      {"thin lines under 2%", ruled, true},
      {"a one-pixel-wide gradient", sliver, true},
      {"a chart", chart(500, 400), false},
      {"bars over a fifth", bars, false},
      {"a small chart, enlarged for the test", chart(20, 20), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blank_image(c.image), c.blank) << c.name;
}

struct WebpInfo {
  int width = 0, height = 0;
  bool alpha = false;
};
WebpInfo inspect(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures features;
  EXPECT_EQ(WebPGetFeatures(bytes.data(), bytes.size(), &features), VP8_STATUS_OK);
  return {features.width, features.height, features.has_alpha != 0};
}

TEST(WebpFigures, FittedWithin2048AndAlphaOnlyWhenSomePixelShowsThrough) {
  auto wide = encode_webp(chart(4000, 1000), 85);
  ASSERT_TRUE(wide) << wide.error().display();
  EXPECT_EQ(inspect(*wide).width, 2048);
  EXPECT_EQ(inspect(*wide).height, 512);
  EXPECT_EQ(webp_header_size(*wide), (ImageSize{2048, 512}));

  auto square = encode_webp(chart(2048, 2048), 85);
  ASSERT_TRUE(square);
  EXPECT_EQ(webp_header_size(*square), (ImageSize{2048, 2048}));

  RgbaImage opaque = chart(300, 200);
  auto plain = encode_webp(opaque, 85);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(inspect(*plain).alpha);
  EXPECT_EQ(webp_header_size(*plain), (ImageSize{300, 200}));

  opaque.pixels[4 * 1234 + 3] = 0;
  auto translucent = encode_webp(opaque, 85);
  ASSERT_TRUE(translucent);
  EXPECT_TRUE(inspect(*translucent).alpha);
  EXPECT_EQ(webp_header_size(*translucent), (ImageSize{300, 200}));
}

TEST(WebpFigures, AnEmptyPictureFailsWithTheEncodersCode) {
  auto none = encode_webp(RgbaImage{}, 85);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            "invalid input: a figure could not be encoded: VP8_ENC_ERROR_BAD_DIMENSION");
}

TEST(WebpFigures, HeaderSizesOfTheThreeChunkKinds) {
  std::vector<std::uint8_t> b(30, 0);
  const auto put = [&](std::size_t at, std::string_view s) { std::copy(s.begin(), s.end(), b.begin() + at); };
  put(0, "RIFF");
  put(8, "WEBP");
  put(12, "VP8X");
  b[24] = 0x1F;
  b[25] = 0x03;  // 799 + 1
  b[27] = 0x57;
  b[28] = 0x02;  // 599 + 1
  EXPECT_EQ(webp_header_size(b), (ImageSize{800, 600}));
  put(12, "VP8L");
  const std::uint32_t bits = (99u) | (49u << 14);  // 100 × 50
  for (int i = 0; i < 4; ++i) b[21 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  EXPECT_EQ(webp_header_size(b), (ImageSize{100, 50}));
  put(12, "VP8 ");
  b[26] = 0x40;
  b[27] = 0xC1;  // scale bits above the 14 of the width
  b[28] = 0x20;
  b[29] = 0x00;
  EXPECT_EQ(webp_header_size(b), (ImageSize{0x0140, 0x0020}));
  put(8, "WEBQ");
  EXPECT_EQ(webp_header_size(b), std::nullopt);
  EXPECT_EQ(webp_header_size(std::span(b).first(29)), std::nullopt);
}

TEST(FigureFiles, SavingTwiceLeavesOneWholeFileOfTheSecondPicture) {
  const fs::path folder = testing::scratch_dir() / "deep" / "figures";
  auto first = save_figure(chart(400, 300), folder, "p1-1");
  ASSERT_TRUE(first) << first.error().display();
  auto second = save_figure(chart(4000, 1000), folder, "p1-1");
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->file_name, "p1-1.webp");
  EXPECT_EQ(second->width, 2048u);
  EXPECT_EQ(second->height, 512u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"p1-1.webp"});
  auto bytes = platform::read_regular_file(folder / "p1-1.webp", 1 << 24);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(inspect(*bytes).width, 2048);
}

TEST(FigureFiles, AFolderThatCannotBeMadeFailsWithoutAFile) {
  const fs::path scratch = testing::scratch_dir();
  testing::write_file(scratch / "figures", "a file where the folder should be");
  auto saved = save_figure(chart(400, 300), scratch / "figures", "p1-1");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, core::CoreErrorKind::Io);
  EXPECT_FALSE(fs::exists(scratch / "figures" / "p1-1.webp"));
}

// ---- the figures folder and stored figure files ----

class FigureLibrary : public testing::LibraryTest {
 protected:
  std::string add_file(std::string_view file_path, std::optional<fs::path> link = std::nullopt) {
    std::string id = base::new_uuid_v7();
    const std::string hash = "hash-" + id;
    core::NewFileSource row{id, "pdf", "a paper", file_path, hash, "file"};
    std::optional<core::FileLink> l;
    if (link) l = core::FileLink{*link, 10};
    auto r = core::insert_file_source(db(), row, l);
    EXPECT_TRUE(r) << r.error().display();
    return id;
  }
};

TEST_F(FigureLibrary, TheFolderBesideTheFileIsEmptiedAndNamedRelatively) {
  const std::string id = add_file("sources/abc/paper.pdf");
  fs::create_directories(dir() / "sources/abc/figures");
  testing::write_file(dir() / "sources/abc/paper.pdf", "%PDF-1.4");
  testing::write_file(dir() / "sources/abc/figures/p1-1.webp", "old");
  auto prepared = prepare_figures_dir(db(), id);
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(prepared->relative, "sources/abc/figures");
  EXPECT_EQ(prepared->absolute, dir() / "sources/abc/figures");
  EXPECT_FALSE(fs::exists(prepared->absolute));
  EXPECT_TRUE(fs::exists(dir() / "sources/abc/paper.pdf"));
}

TEST_F(FigureLibrary, ALinkedFileGetsItsFiguresUnderTheLibrary) {
  const fs::path outside = testing::scratch_dir() / "mine.pdf";
  testing::write_file(outside, "%PDF-1.4");
  const std::string id = add_file("sources/x/mine.pdf", outside);
  auto prepared = prepare_figures_dir(db(), id);
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(prepared->relative, fmt::format("sources/{}/figures", id));
  EXPECT_EQ(prepared->absolute, dir() / "sources" / id / "figures");
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(FigureLibrary, WithoutAFileOrARow) {
  const std::string link = add_link("https://example.org/paper", "pdf");
  auto none = prepare_figures_dir(db(), link);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), fmt::format("not found: file for source {}", link));
  auto missing = prepare_figures_dir(db(), "no-such-source");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::CoreErrorKind::NotFound);
}

TEST_F(FigureLibrary, ReplacingAFiguresFileOnlyWhileItsRowIsUnchanged) {
  const std::string id = add_file("sources/abc/paper.pdf");
  std::vector<core::Figure> rows;
  for (int i = 1; i <= 5; ++i) {
    core::Figure f;
    f.id = fmt::format("f{}", i);
    f.page = 1;
    f.file_path = fmt::format("sources/abc/figures/p1-{}.png", i);
    rows.push_back(f);
  }
  ASSERT_TRUE(core::replace_figures(db(), id, rows));
  const fs::path folder = dir() / "sources/abc/figures";
  fs::create_directories(folder);
  const std::vector<std::uint8_t> bytes{'R', 'I', 'F', 'F'};

  const struct {
    const char* id;
    const char* old_path;
    ImageSize image;
    std::uint32_t width, height;
    bool updated;
    std::int64_t stored_width, stored_height;
  } cases[] = {
      {"f1", "sources/abc/figures/p1-1.png", {4096, 1024}, 4096, 1024, true, 2048, 512},
      {"f2", "sources/abc/figures/p1-2.png", {2048, 100}, 2048, 100, true, 2048, 100},
      {"f3", "sources/abc/figures/p1-3.png", {1, 4000}, 1, 4000, true, 1, 2048},
      {"f4", "sources/abc/figures/elsewhere.png", {10, 10}, 10, 10, false, 0, 0},
      {"gone", "sources/abc/figures/p1-5.png", {10, 10}, 10, 10, false, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string name = fmt::format("{}.webp", c.id);
    FigureFileUpdate u{c.id,    c.old_path, folder / name, bytes, "sources/abc/figures/" + name,
                       c.image, c.width,    c.height};
    auto done = update_figure_file(db(), u);
    ASSERT_TRUE(done) << c.id << ": " << done.error().display();
    EXPECT_EQ(*done, c.updated) << c.id;
    EXPECT_EQ(fs::exists(folder / name), c.updated) << c.id;
    if (!c.updated) continue;
    EXPECT_EQ(value<std::string>("SELECT file_path FROM figures WHERE id = ?1", std::string(c.id)),
              "sources/abc/figures/" + name);
    EXPECT_EQ(value<std::int64_t>("SELECT width FROM figures WHERE id = ?1", std::string(c.id)),
              c.stored_width);
    EXPECT_EQ(value<std::int64_t>("SELECT height FROM figures WHERE id = ?1", std::string(c.id)),
              c.stored_height);
  }
  // Already converted: the row no longer holds the old path.
  FigureFileUpdate again{"f1",
                         "sources/abc/figures/p1-1.png",
                         folder / "f1-again.webp",
                         bytes,
                         "sources/abc/figures/f1-again.webp",
                         {10, 10},
                         10,
                         10};
  auto twice = update_figure_file(db(), again);
  ASSERT_TRUE(twice);
  EXPECT_FALSE(*twice);
  EXPECT_FALSE(fs::exists(folder / "f1-again.webp"));
}

TEST_F(FigureLibrary, AFileThatCannotBeWrittenLeavesTheRow) {
  const std::string id = add_file("sources/abc/paper.pdf");
  core::Figure f;
  f.id = "f1";
  f.file_path = "sources/abc/figures/p1-1.png";
  ASSERT_TRUE(core::replace_figures(db(), id, {f}));
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  FigureFileUpdate u{"f1", f.file_path, dir() / "no-such-folder" / "f1.webp", bytes, "x/f1.webp", {5, 5}, 5,
                     5};
  auto done = update_figure_file(db(), u);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, core::CoreErrorKind::Io);
  EXPECT_EQ(value<std::string>("SELECT file_path FROM figures WHERE id = 'f1'"), f.file_path);

  const fs::path outside = testing::scratch_dir() / "f1.webp";
  FigureFileUpdate away{
      "f1", f.file_path, dir() / "sources/../../escaped.webp", bytes, "x/f1.webp", {5, 5}, 5, 5};
  for (const fs::path& target : {outside, dir() / "sources/../../escaped.webp"}) {
    away.new_file = target;
    auto refused = update_figure_file(db(), away);
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error().kind, core::CoreErrorKind::Invalid);
    EXPECT_FALSE(fs::exists(target)) << target;
  }
  EXPECT_EQ(value<std::string>("SELECT file_path FROM figures WHERE id = 'f1'"), f.file_path);
}

TEST(FigureUpkeep, TheConversionMarkerAndTheUploadsFolder) {
  const fs::path scratch = testing::scratch_dir();
  EXPECT_FALSE(figures_webp_done(scratch));
  EXPECT_FALSE(figures_webp_done(scratch / "missing"));
  fs::create_directory(scratch / "figures-webp-1");
  EXPECT_TRUE(figures_webp_done(scratch));
  const fs::path other = testing::scratch_dir();
  testing::write_file(other / "figures-webp-1", "");
  EXPECT_TRUE(figures_webp_done(other));

  EXPECT_EQ(uploads_dir("/data/library"), fs::path("/data/library/tmp/uploads"));
  EXPECT_EQ(uploads_dir(scratch), scratch / "tmp" / "uploads");
  EXPECT_FALSE(fs::exists(scratch / "tmp"));
}

// ---- captions ----

// The page layout's labeller stands in as "Figure n", "Fig. n" or "Table n" at the start.
[[nodiscard]] std::optional<std::string> test_label(std::string_view text) {
  for (const auto& [prefix, kind] :
       {std::pair{"Figure ", "Figure "}, {"Fig. ", "Figure "}, {"Table ", "Table "}}) {
    const std::string_view p = prefix;
    if (!text.starts_with(p)) continue;
    std::string_view rest = text.substr(p.size());
    const std::size_t digits = rest.find_first_not_of("0123456789");
    const std::string_view number = rest.substr(0, digits);
    if (number.empty()) return std::nullopt;
    return std::string(kind) + std::string(number);
  }
  return std::nullopt;
}
const CaptionText kText{test_label, meta::push_text_line};

TextLine line(std::string text, float x0, float x1, float y0, float y1, float size = 10) {
  return TextLine{std::move(text), x0, x1, y0, y1, size, false};
}

TEST(Captions, TheNearestLabelledLineWithAboveCountingMoreUnlessATable) {
  // The picture spans x 100 to 300 and y 200 to 400 on an 800-point page.
  const struct {
    const char* name;
    std::vector<TextLine> lines;
    std::optional<std::string> caption;
  } cases[] = {
      {"below beats a nearer figure line above",
       {line("Figure 1 above", 100, 300, 185, 195), line("Figure 2 below", 100, 300, 406, 416)},
       "Figure 2 below"},
      {"a table above beats a figure below",
       {line("Table 3 above", 100, 300, 180, 190), line("Figure 4 below", 100, 300, 412, 422)},
       "Table 3 above"},
      {"the same line labelled as a figure loses",
       {line("Figure 3 above", 100, 300, 180, 190), line("Figure 4 below", 100, 300, 412, 422)},
       "Figure 4 below"},
      {"a line beside the picture is not its caption", {line("Figure 5", 320, 500, 406, 416)}, std::nullopt},
      {"beyond a quarter of the page", {line("Figure 6", 100, 300, 601, 611)}, std::nullopt},
      {"an unlabelled line", {line("Results of the study", 100, 300, 406, 416)}, std::nullopt},
      {"a line within the picture is skipped", {line("Figure 7", 100, 300, 300, 310)}, std::nullopt},
      {"lines 3 points apart are joined, hyphens mended",
       {line("Figure 8: an exam-", 100, 300, 410, 420), line("ple of joining", 100, 250, 423, 433),
        line("the end", 100, 200, 436, 446)},
       "Figure 8: an example of joining the end"},
      {"a gap of 9 points ends the caption",
       {line("Figure 9: first", 100, 300, 410, 420), line("far below", 100, 300, 429, 439)},
       "Figure 9: first"},
      {"another caption ends the caption",
       {line("Figure 10: first", 100, 300, 410, 420), line("Table 2 next", 100, 300, 423, 433)},
       "Figure 10: first"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_figure_caption(c.lines, 100, 300, 200, 400, 800, kText), c.caption) << c.name;
}

TEST(Captions, ALongCaptionStopsGrowingPast600Bytes) {
  std::vector<TextLine> lines{line("Figure 1: " + std::string(590, 'a'), 100, 300, 410, 420)};
  for (int i = 0; i < 5; ++i)
    lines.push_back(line("more words", 100, 300, 423.0f + 13.0f * i, 433.0f + 13.0f * i));
  const auto caption = find_figure_caption(lines, 100, 300, 200, 400, 800, kText);
  ASSERT_TRUE(caption);
  EXPECT_EQ(caption->size(), 600u + 1 + 10);
}

// ---- figures of pages ----

// RGB samples of a picture, row by row.
std::string rgb_samples(const RgbaImage& image) {
  std::string out;
  out.reserve(static_cast<std::size_t>(image.width) * image.height * 3);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4)
    out.append(reinterpret_cast<const char*>(&image.pixels[i]), 3);
  return out;
}

int add_image(PdfBuilder& b, const RgbaImage& picture) {
  return b.add_stream(
      fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB "
                  "/BitsPerComponent 8 /Filter /FlateDecode",
                  picture.width, picture.height),
      testing::deflate(rgb_samples(picture)));
}

// A picture drawn at (x, y) from the page's bottom-left, w × h points.
struct Placement {
  RgbaImage picture;
  double x, y, w, h;
};

std::string page_with(const std::vector<Placement>& placements, double width = 600, double height = 800) {
  return testing::pages_pdf_with([&](PdfBuilder& b) {
    testing::PageSpec page;
    page.width = width;
    page.height = height;
    std::string xobjects;
    for (std::size_t i = 0; i < placements.size(); ++i) {
      const Placement& p = placements[i];
      xobjects += fmt::format("/Im{} {} 0 R ", i, add_image(b, p.picture));
      page.content += fmt::format("q {} 0 0 {} {} {} cm /Im{} Do Q\n", p.w, p.h, p.x, p.y, i);
    }
    page.resources = "<< /XObject << " + xobjects + ">> >>";
    return std::vector<testing::PageSpec>{page};
  });
}

class PageFigures : public ::testing::Test {
 protected:
  void SetUp() override { (void)testing::engine(); }

  std::vector<core::Figure> figures_of(const std::string& pdf_bytes, std::int64_t page_number = 1,
                                       std::vector<TextLine> lines = {}) {
    auto doc = open_pdfium_bytes(
        std::make_shared<const std::vector<std::uint8_t>>(pdf_bytes.begin(), pdf_bytes.end()));
    EXPECT_TRUE(doc) << (doc ? "" : doc.error().display());
    if (!doc) return {};
    return figures_of(*doc, 0, page_number, std::move(lines));
  }
  std::vector<core::Figure> figures_of(const PdfiumDocument& doc, std::uint32_t index,
                                       std::int64_t page_number, std::vector<TextLine> lines) {
    auto page = load_pdf_page(doc, index);
    EXPECT_TRUE(page);
    if (!page) return {};
    PageLines page_lines{std::move(lines), page->width(), page->height(), true};
    return page_figures({doc, *page, page_lines, page_number, "src", folder, kText});
  }

  FiguresDir folder{testing::scratch_dir() / "figures", "sources/abc/figures"};
};

TEST_F(PageFigures, SizeAndCoverageThresholdsOnA600By800Page) {
  const struct {
    const char* name;
    Placement placement;
    bool kept;
  } cases[] = {
      {"150 × 150 pixels over 90 × 80 points", {chart(150, 150), 100, 400, 90, 80}, true},
      {"89 points wide is too narrow", {chart(150, 150), 100, 400, 89, 80}, false},
      {"79 points high is too low", {chart(150, 150), 100, 400, 90, 79}, false},
      {"149 pixels wide is too small", {chart(149, 2000), 100, 100, 200, 500}, false},
      {"covering 80% of the page", {chart(400, 400), 0, 0, 600, 640}, false},
      {"covering 74% of the page", {chart(400, 400), 0, 0, 600, 592}, true},
      {"blank", {filled(300, 300, 255, 255, 255), 100, 100, 300, 300}, false},
  };
  for (const auto& c : cases) {
    const auto figures = figures_of(page_with({c.placement}));
    EXPECT_EQ(figures.size(), c.kept ? 1u : 0u) << c.name;
  }
}

TEST_F(PageFigures, NumberedWithoutGapsAndDescribedByPlaceSizeAndCaption) {
  const std::string pdf = page_with({{chart(300, 200), 60, 500, 240, 160},
                                     {filled(300, 300, 255, 255, 255), 60, 100, 200, 200},
                                     {chart(3000, 1500), 320, 100, 240, 120}});
  const std::vector<TextLine> lines{line("Figure 2: the second", 320, 560, 706, 716)};
  const auto figures = figures_of(pdf, 3, lines);
  ASSERT_EQ(figures.size(), 2u);
  EXPECT_EQ(figures[0].id, "src-p3-1");
  EXPECT_EQ(figures[0].file_path, "sources/abc/figures/p3-1.webp");
  EXPECT_EQ(figures[0].page, 3);
  EXPECT_EQ(figures[0].width, 300);
  EXPECT_EQ(figures[0].height, 200);
  EXPECT_EQ(figures[0].caption, std::nullopt);
  ASSERT_TRUE(figures[0].bbox);
  EXPECT_NEAR(figures[0].bbox->x, 0.1, 1e-4);
  EXPECT_NEAR(figures[0].bbox->y, 140.0 / 800, 1e-4);
  EXPECT_NEAR(figures[0].bbox->w, 0.4, 1e-4);
  EXPECT_NEAR(figures[0].bbox->h, 0.2, 1e-4);

  EXPECT_EQ(figures[1].id, "src-p3-2");
  EXPECT_EQ(figures[1].file_path, "sources/abc/figures/p3-2.webp");
  EXPECT_EQ(figures[1].width, 2048);
  EXPECT_EQ(figures[1].height, 1024);
  EXPECT_EQ(figures[1].caption, "Figure 2: the second");
  EXPECT_TRUE(fs::exists(folder.absolute / "p3-1.webp"));
  EXPECT_TRUE(fs::exists(folder.absolute / "p3-2.webp"));
  EXPECT_FALSE(fs::exists(folder.absolute / "p3-3.webp"));
}

TEST_F(PageFigures, APageDrawingOnePictureOverAndOverKeepsTheFirst64) {
  const std::string pdf = testing::pages_pdf_with([&](PdfBuilder& b) {
    testing::PageSpec page;
    page.width = 600;
    page.height = 800;
    page.resources = fmt::format("<< /XObject << /Im0 {} 0 R >> >>", add_image(b, chart(150, 150)));
    for (int i = 0; i < 5000; ++i) page.content += "q 100 0 0 100 100 100 cm /Im0 Do Q\n";
    return std::vector<testing::PageSpec>{page};
  });
  const auto figures = figures_of(pdf);
  ASSERT_EQ(figures.size(), kMaxPageFigures);
  EXPECT_EQ(figures.back().file_path, "sources/abc/figures/p1-64.webp");
}

TEST_F(PageFigures, ARotatedPictureIsBoxedByItsTurnedCorners) {
  // 200 × 100 points turned by 30 degrees about its lower-left corner at (200, 300).
  const double a = std::numbers::pi / 6, c = std::cos(a), s = std::sin(a);
  const std::string pdf = testing::pages_pdf_with([&](PdfBuilder& b) {
    testing::PageSpec page;
    page.width = 600;
    page.height = 800;
    page.resources = fmt::format("<< /XObject << /Im0 {} 0 R >> >>", add_image(b, chart(400, 200)));
    page.content = fmt::format("q {} {} {} {} 200 300 cm /Im0 Do Q", 200 * c, 200 * s, -100 * s, 100 * c);
    return std::vector<testing::PageSpec>{page};
  });
  const auto figures = figures_of(pdf);
  ASSERT_EQ(figures.size(), 1u);
  ASSERT_TRUE(figures[0].bbox);
  const double left = 200 - 100 * s, right = 200 + 200 * c, bottom = 300, top = 300 + 200 * s + 100 * c;
  EXPECT_NEAR(figures[0].bbox->x, left / 600, 2e-3);
  EXPECT_NEAR(figures[0].bbox->w, (right - left) / 600, 2e-3);
  EXPECT_NEAR(figures[0].bbox->y, (800 - top) / 800, 2e-3);
  EXPECT_NEAR(figures[0].bbox->h, (top - bottom) / 800, 2e-3);
}

// A picture inside `depth` forms, each moving its content by (10, 20).
std::string nested_forms_pdf(int depth) {
  return testing::pages_pdf_with([&](PdfBuilder& b) {
    const int image = add_image(b, chart(300, 300));
    int inner =
        b.add_stream(fmt::format("/Type /XObject /Subtype /Form /BBox [0 0 600 800] /Matrix [1 0 0 1 10 20] "
                                 "/Resources << /XObject << /Im0 {} 0 R >> >>",
                                 image),
                     "q 200 0 0 200 0 0 cm /Im0 Do Q");
    for (int level = 1; level < depth; ++level)
      inner = b.add_stream(
          fmt::format("/Type /XObject /Subtype /Form /BBox [0 0 600 800] /Matrix [1 0 0 1 10 20] "
                      "/Resources << /XObject << /Fm0 {} 0 R >> >>",
                      inner),
          "/Fm0 Do");
    testing::PageSpec page;
    page.width = 600;
    page.height = 800;
    page.resources = fmt::format("<< /XObject << /Fm0 {} 0 R >> >>", inner);
    page.content = "q 1 0 0 1 100 100 cm /Fm0 Do Q";
    return std::vector<testing::PageSpec>{page};
  });
}

TEST_F(PageFigures, PicturesAreFoundThreeFormsDeepButNotFour) {
  const auto three = figures_of(nested_forms_pdf(3));
  ASSERT_EQ(three.size(), 1u);
  ASSERT_TRUE(three[0].bbox);
  // The page moves the forms by (100, 100) and each form its content by (10, 20).
  EXPECT_NEAR(three[0].bbox->x, 130.0 / 600, 1e-3);
  EXPECT_NEAR(three[0].bbox->y, (800.0 - 160 - 200) / 800, 1e-3);
  EXPECT_NEAR(three[0].bbox->w, 200.0 / 600, 1e-3);
  EXPECT_TRUE(figures_of(nested_forms_pdf(4)).empty());
}

TEST_F(PageFigures, AFigureThatCannotBeSavedLeavesThePageWithoutFigures) {
  // The second picture's file name is taken by a folder, so its rename fails.
  fs::create_directories(folder.absolute / "p1-2.webp" / "in-the-way");
  const auto figures =
      figures_of(page_with({{chart(300, 200), 60, 500, 240, 160}, {chart(300, 200), 60, 100, 240, 160}}));
  EXPECT_TRUE(figures.empty());
  EXPECT_TRUE(fs::exists(folder.absolute / "p1-1.webp"));
}

// The lines of a page as MuPDF's text device sees them, for captions on real papers.
std::vector<TextLine> reference_lines(const fs::path& pdf, int page) {
  std::vector<TextLine> lines;
  int current = -1;
  for (const testing::ReferenceChar& ch : testing::mutool_chars(pdf, page, false)) {
    if (ch.line != current) {
      lines.push_back(TextLine{"", ch.x0, ch.x1, ch.y0, ch.y1, ch.size, false});
      current = ch.line;
    }
    TextLine& l = lines.back();
    std::string utf8;
    text::append_utf8(utf8, ch.c);
    l.text += utf8;
    l.x0 = std::min(l.x0, ch.x0);
    l.x1 = std::max(l.x1, ch.x1);
    l.y0 = std::min(l.y0, ch.y0);
    l.y1 = std::max(l.y1, ch.y1);
  }
  for (TextLine& l : lines) l.text = std::string(text::trim_white_space(l.text));
  std::erase_if(lines, [](const TextLine& l) { return l.text.empty(); });
  return lines;
}

TEST_F(PageFigures, ARealPaperFigureWithItsCaption) {
  // texlive-latex-base-doc: hyperref's paper, whose page 2 shows three screenshots over one
  // caption.
  const fs::path paper = "/usr/share/doc/texlive-doc/latex/hyperref/paper.pdf";
  ASSERT_TRUE(fs::exists(paper)) << "texlive-latex-base-doc is not installed";
  auto doc = open_pdfium_document(paper);
  ASSERT_TRUE(doc) << doc.error().display();
  const auto figures = figures_of(*doc, 1, 2, reference_lines(paper, 2));
  // The outline on the left, the thumbnails and the document information on the right.
  ASSERT_EQ(figures.size(), 3u);
  EXPECT_EQ(figures[0].width, 260);
  EXPECT_EQ(figures[0].height, 545);
  ASSERT_TRUE(figures[0].bbox && figures[1].bbox && figures[2].bbox);
  EXPECT_NEAR(figures[0].bbox->x, 0.107, 0.01);
  EXPECT_NEAR(figures[0].bbox->h, 0.337, 0.01);
  EXPECT_GT(figures[1].bbox->x, figures[0].bbox->x + figures[0].bbox->w);
  EXPECT_GT(figures[2].bbox->y, figures[1].bbox->y + figures[1].bbox->h);
  for (const core::Figure& f : figures) {
    ASSERT_TRUE(f.caption) << f.id;
    EXPECT_TRUE(f.caption->starts_with("Figure 1: Bookmarks, thumbnails")) << *f.caption;
    ASSERT_TRUE(f.width && f.height);
    EXPECT_GE(std::max(*f.width, *f.height), 150);
    auto bytes = platform::read_regular_file(folder.absolute / fs::path(f.file_path).filename(), 1 << 24);
    ASSERT_TRUE(bytes) << f.file_path;
    EXPECT_EQ(inspect(*bytes).width, *f.width);
  }
}

}  // namespace
}  // namespace quilo::ingest
