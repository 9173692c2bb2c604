// Vision page readings: the page image sent to the model, the figures cut from it, and the
// model's Markdown turned into the page's segment.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "quilo/ingest/pdf/vision.hpp"
#include "scan_fakes.hpp"

namespace quilo::ingest {
namespace {

using namespace scan_fakes;
using ::testing::ElementsAre;
using ::testing::StartsWith;

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

TEST(VisionPageImage, RendersWithinTheModelsSizeAndEncodesPng) {
  struct Case {
    float width, height, scale;
  };
  // US Letter renders at 150 dots per inch; an A0 poster with its longer side at 2200 pixels.
  for (const Case c : {Case{612, 792, 2.0833333f}, Case{2384, 3370, 2200.0f / 3370.0f}}) {
    FakeDocument doc;
    doc.pages.push_back({c.width, c.height, marked_image(30, 20)});
    auto page = doc.load_pdf_page(0);
    ASSERT_TRUE(page.has_value());
    auto image = make_page_image(**page);
    ASSERT_TRUE(image.has_value()) << image.error().display();
    ASSERT_EQ(doc.scales.size(), 1u);
    EXPECT_FLOAT_EQ(doc.scales[0], c.scale);
    // A PNG whose header holds the image's size, colour type 6 (RGBA) at 8 bits.
    const auto& png = image->png;
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    EXPECT_EQ(be32(png, 16), 30u);
    EXPECT_EQ(be32(png, 20), 20u);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 6);
    EXPECT_EQ(image->bitmap.width, 30u);
  }
}

TEST(VisionPageImage, RenderAndEncodingFailuresAreTheCallersToReport) {
  FakeDocument doc;
  doc.pages.push_back({612, 792, {}, true});
  doc.pages.push_back({612, 792, RgbaImage{10, 10, std::vector<std::uint8_t>(7)}});
  auto broken = make_page_image(**doc.load_pdf_page(0));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().display(), "invalid input: a PDF page could not be rendered: the engine said no");
  auto short_pixels = make_page_image(**doc.load_pdf_page(1));
  ASSERT_FALSE(short_pixels.has_value());
  EXPECT_THAT(short_pixels.error().display(), StartsWith("invalid input: a page could not be encoded: "));
}

// Records what is saved; fails for the stems it is told to.
struct Saver {
  std::map<std::string, RgbaImage> saved;
  std::string fail_on;
  SaveFigure fn() {
    return [this](const RgbaImage& picture, const std::filesystem::path&,
                  std::string_view stem) -> core::Result<SavedFigure> {
      if (stem == fail_on)
        return std::unexpected(core::CoreError::from_io(std::make_error_code(std::errc::no_space_on_device)));
      saved[std::string(stem)] = picture;
      return SavedFigure{std::string(stem) + ".webp", picture.width / 2, picture.height / 2};
    };
  }
};

// A 1000 × 1000 page whose pixel (x, y) holds x % 256 and y % 256 in red and green.
RgbaImage gradient_page() {
  RgbaImage b{1000, 1000, std::vector<std::uint8_t>(1000 * 1000 * 4, 255)};
  for (std::uint32_t y = 0; y < 1000; ++y)
    for (std::uint32_t x = 0; x < 1000; ++x) {
      b.pixels[(y * 1000 + x) * 4] = static_cast<std::uint8_t>(x % 256);
      b.pixels[(y * 1000 + x) * 4 + 1] = static_cast<std::uint8_t>(y % 256);
    }
  return b;
}

TEST(VisionFigures, FiguresAreCutWidenedAndSaved) {
  const RgbaImage page = gradient_page();
  Saver saver;
  const FiguresDir dir{"/library/sources/abc/figures", "sources/abc/figures"};
  const std::vector<ReadFigure> figures = {
      {"Figure 1: a plot", {100, 100, 500, 900}},
      {"", {100, 100, 200, 200}},  // 108 × 108 after widening: 1.2% of the page
      {"", {475, 50, 525, 950}},   // 972 × 54: ratio 18
      {"", {500, 500, 500, 600}},  // empty
      {"", {600, 100, 550, 200}},  // inverted
      {"", {600, 600, 900, 900}},  // kept second
  };
  auto out = cut_read_figures(7, figures, page, dir, "abc", saver.fn());
  ASSERT_EQ(out.size(), 2u);
  const core::Figure& f = out[0];
  EXPECT_EQ(f.id, "abc-p7-v1");
  EXPECT_EQ(f.page, 7);
  EXPECT_EQ(f.file_path, "sources/abc/figures/p7-v1.webp");
  EXPECT_EQ(f.caption, "Figure 1: a plot");
  ASSERT_TRUE(f.bbox.has_value());
  EXPECT_DOUBLE_EQ(f.bbox->x, 0.068);
  EXPECT_DOUBLE_EQ(f.bbox->y, 0.084);
  EXPECT_DOUBLE_EQ(f.bbox->w, 0.864);
  EXPECT_DOUBLE_EQ(f.bbox->h, 0.432);
  EXPECT_EQ(f.width, 432);
  EXPECT_EQ(f.height, 216);
  // The crop starts at (68, 84) and is 864 × 432.
  const RgbaImage& crop = saver.saved.at("p7-v1");
  EXPECT_EQ(crop.width, 864u);
  EXPECT_EQ(crop.height, 432u);
  EXPECT_EQ(crop.pixels[0], 68);
  EXPECT_EQ(crop.pixels[1], 84);
  EXPECT_EQ(crop.pixels[(431 * 864 + 863) * 4], (68 + 863) % 256);
  // The second kept figure is v2 whatever was skipped before it; no caption, none stored.
  EXPECT_EQ(out[1].id, "abc-p7-v2");
  EXPECT_EQ(out[1].file_path, "sources/abc/figures/p7-v2.webp");
  EXPECT_FALSE(out[1].caption.has_value());
  EXPECT_EQ(saver.saved.size(), 2u);
}

TEST(VisionFigures, AFigureThatCannotBeSavedDropsThePagesFigures) {
  Saver saver;
  saver.fail_on = "p2-v2";
  const std::vector<ReadFigure> figures = {
      {"a", {100, 100, 500, 900}}, {"b", {600, 600, 900, 900}}, {"c", {600, 100, 900, 400}}};
  EXPECT_TRUE(cut_read_figures(2, figures, gradient_page(), {"/f", "f"}, "s", saver.fn()).empty());
  // An empty image has no figures.
  EXPECT_TRUE(cut_read_figures(2, figures, RgbaImage{}, {"/f", "f"}, "s", saver.fn()).empty());
}

TEST(VisionFigures, ARepliesFiguresAreBounded) {
  Saver saver;
  const std::vector<ReadFigure> many(1000, ReadFigure{"", {0, 0, 500, 500}});
  auto out = cut_read_figures(1, many, marked_image(100, 100), {"/f", "f"}, "s", saver.fn());
  EXPECT_EQ(out.size(), kMaxReadFigures);
}

TEST(VisionSegments, MarkdownHeadingsAndTheHeadingInForce) {
  struct Case {
    std::string_view text;
    std::optional<std::string> before;  // the heading in force
    std::optional<std::string> heading;
    std::string_view segment_text;
    std::optional<std::string> after;
  };
  const std::vector<Case> cases = {
      {"## Results\nWe found it.", std::nullopt, "Results", "Results\nWe found it.", "Results"},
      // Body text first: the heading in force, even when a heading follows on the page.
      {"More of it.\r\n# Discussion\nNext.", "Methods", "Methods", "More of it.\nDiscussion\nNext.",
       "Discussion"},
      {"Body first.\n# Later", std::nullopt, std::nullopt, "Body first.\nLater", "Later"},
      // Seven signs, nothing after the signs, or no space: ordinary lines.
      {"####### x\n##\n#Results", "Old", "Old", "####### x\n##\n#Results", "Old"},
      {"#\tTabbed", std::nullopt, std::nullopt, "#\tTabbed", std::nullopt},
      // Blank lines stay and leave the page heading unset; trailing space goes, leading stays.
      {"\n  \n   indented   \n\n# H", "A", "A", "indented\n\nH", "H"},
      {"  ###   Spaced heading  ", std::nullopt, "Spaced heading", "Spaced heading", "Spaced heading"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> current = c.before;
    auto seg = reading_to_segment(3, c.text, current);
    ASSERT_TRUE(seg.has_value()) << c.text;
    EXPECT_EQ(seg->kind, core::SegmentKind::Page);
    EXPECT_EQ(seg->page, 3);
    EXPECT_EQ(seg->heading, c.heading) << c.text;
    EXPECT_EQ(seg->text, c.segment_text) << c.text;
    EXPECT_EQ(current, c.after) << c.text;
    EXPECT_FALSE(seg->anchor || seg->start_ms || seg->end_ms);
  }
  std::optional<std::string> current = "Kept";
  EXPECT_FALSE(reading_to_segment(1, "", current).has_value());
  EXPECT_FALSE(reading_to_segment(1, " \n\t\n", current).has_value());
  EXPECT_EQ(current, "Kept");
}

}  // namespace
}  // namespace quilo::ingest
