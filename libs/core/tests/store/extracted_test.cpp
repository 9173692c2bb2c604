// Segments, figures and chunks: whole replacement per source, reading back, boxes and
// portable pictures.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/types.h>

#include <cstring>

#include "fixture.hpp"
#include "quilo/core/store/extracted.hpp"

namespace quilo::core::testing {
namespace {

class Extracted : public StoreTest {};

std::vector<Segment> three_pages() {
  return {{SegmentKind::Page, 1, {}, {}, {}, "One", "first"},
          {SegmentKind::Transcript, {}, 0, 1500, {}, {}, "second"},
          {SegmentKind::Table, 2, {}, {}, "h-2", {}, "third"}};
}

TEST_F(Extracted, SegmentsAreReplacedWholeAndNumberedFromZero) {
  auto id = add();
  ASSERT_TRUE(replace_segments(db(), id, three_pages()));
  ASSERT_TRUE(replace_segments(db(), id, three_pages()));
  EXPECT_EQ(load_segments(db(), id).value(), three_pages());
  EXPECT_EQ(
      value<std::string>("SELECT group_concat(seq) FROM (SELECT seq FROM source_segments ORDER BY seq)"),
      "0,1,2");
  ASSERT_TRUE(replace_segments(db(), id, {}));
  EXPECT_TRUE(load_segments(db(), id)->empty());
  EXPECT_TRUE(load_segments(db(), "no such source")->empty());
}

TEST_F(Extracted, AGoneSourceIsNotFoundAndNothingIsWritten) {
  auto r = replace_segments(db(), "gone", three_pages());
  EXPECT_TRUE(fails_with(r, CoreErrorKind::NotFound, "source gone"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_segments"), 0);
  EXPECT_TRUE(replace_segments(db(), "gone", {}));
  EXPECT_TRUE(
      fails_with(replace_chunks(db(), "gone", {{{}, "x", 1}}), CoreErrorKind::NotFound, "source gone"));
  EXPECT_TRUE(fails_with(replace_figures(db(), "gone", {{"f", {}, {}, "p.webp"}}), CoreErrorKind::NotFound,
                         "source gone"));
}

TEST_F(Extracted, AnUnknownStoredKindFailsTheWholeRead) {
  auto id = add();
  ASSERT_TRUE(replace_segments(db(), id, three_pages()));
  exec("UPDATE source_segments SET kind = 'Page' WHERE seq = 2");
  EXPECT_TRUE(fails_with(load_segments(db(), id), CoreErrorKind::Invalid, "segment kind Page"));
}

TEST_F(Extracted, DuplicateFigureIdsKeepTheEarlierFigures) {
  auto a = add(), b = add();
  std::vector<Figure> before = {{"f1", 1, Bbox{0.1, 0.2, 0.3, 0.4}, "sources/a/f1.webp", "One", 10, 20}};
  ASSERT_TRUE(replace_figures(db(), a, before));
  auto r = replace_figures(db(), a, {{"f2", 1, {}, "x"}, {"f2", 2, {}, "y"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::Database);
  // An id another source uses clashes as well.
  EXPECT_FALSE(replace_figures(db(), b, {{"f1", 1, {}, "z"}}));
  EXPECT_EQ(query_figures(db(), a).value(), before);
  auto [source, figure] = get_figure(db(), "f1").value();
  EXPECT_EQ(source, a);
  EXPECT_EQ(figure, before[0]);
  EXPECT_TRUE(fails_with(get_figure(db(), "f9"), CoreErrorKind::NotFound, "figure f9"));
}

TEST_F(Extracted, BoxesAreStoredCompactlyAndReadTolerantly) {
  EXPECT_EQ(bbox_json({1, 0.5, 0.1, 0}), R"({"x":1.0,"y":0.5,"w":0.1,"h":0.0})");
  auto id = add();
  Bbox infinite{std::numeric_limits<double>::infinity(), 0.2, 0.3, 0.4};
  ASSERT_TRUE(replace_figures(db(), id, {{"f", 1, infinite, "p"}}));
  EXPECT_EQ(value<std::string>("SELECT bbox_json FROM figures"), R"({"x":null,"y":0.2,"w":0.3,"h":0.4})");
  EXPECT_EQ(query_figures(db(), id)->at(0).bbox, std::nullopt);

  struct Case {
    std::string_view text;
    std::optional<Bbox> box;
  };
  const Case cases[] = {
      {"[0.1, 0.2, 0.3, 0.4]", Bbox{0.1, 0.2, 0.3, 0.4}},
      {R"( {"h":4,"w":3,"extra":"x","y":2,"x":1} )", Bbox{1, 2, 3, 4}},
      {R"({"x":1,"y":2,"w":3})", std::nullopt},
      {R"({"x":1,"y":2,"w":3,"h":4,"x":5})", std::nullopt},
      {R"({"x":1,"y":2,"w":3,"h":null})", std::nullopt},
      {"[1,2,3]", std::nullopt},
      {"[1,2,3,4] x", std::nullopt},
      {"nonsense", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bbox_json(c.text), c.box) << c.text;
  EXPECT_EQ(parse_bbox_json(std::nullopt), std::nullopt);
}

TEST_F(Extracted, ChunksReplaceTheirIndexEntriesAndVectors) {
  auto id = add();
  std::vector<NewChunk> old = {{"Old", "pelican migration", 3, 1, 1, {}, {}, {}},
                               {{}, "\u3072\u3089\u304C\u306A text", 2, {}, {}, 0, 900, "a1"}};
  ASSERT_TRUE(replace_chunks(db(), id, old));
  auto first_id = load_chunks(db(), id)->at(0).id;
  exec(fmt::format("INSERT INTO chunk_vectors (chunk_id, model, embedding) VALUES ({}, 'm', x'00')",
                   first_id));
  // The trigram index is external-content: what it holds shows through MATCH.
  auto trigram = [&](std::string_view word) {
    return count(
        fmt::format("SELECT COUNT(*) FROM chunks_trigram WHERE chunks_trigram MATCH '\"{}\"'", word));
  };
  EXPECT_EQ(trigram("text"), 1);
  EXPECT_EQ(trigram("pelican"), 0);

  std::vector<NewChunk> fresh = {{"\u30AB\u30CA heading", "plain latin words", 4, 2, 3, {}, {}, {}},
                                 {{}, "heron nesting", 5, 3, 3, {}, {}, {}},
                                 {{}, "only latin here", 1, {}, {}, {}, {}, {}}};
  ASSERT_TRUE(replace_chunks(db(), id, fresh));
  auto back = load_chunks(db(), id).value();
  ASSERT_EQ(back.size(), 3u);
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].seq, static_cast<std::int64_t>(i));
    EXPECT_EQ(back[i].text, fresh[i].text);
  }
  EXPECT_EQ(back[0].page_end, 3);
  EXPECT_EQ(back[1].token_count, 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'pelican'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'heron'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vectors"), 0);
  // Only the chunk whose heading has kana is in the trigram index, and the old one left it.
  EXPECT_EQ(trigram("latin"), 1);
  EXPECT_EQ(trigram("text"), 0);

  ASSERT_TRUE(replace_chunks(db(), id, {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'heron'"), 0);
  EXPECT_EQ(trigram("latin"), 0);
}

TEST_F(Extracted, AFailedReplaceKeepsTheOldChunks) {
  auto id = add();
  ASSERT_TRUE(replace_chunks(db(), id, {{{}, "kept words", 2}}));
  // A trigger that refuses the second insert stands for any engine failure mid-way.
  exec(
      "CREATE TRIGGER refuse AFTER INSERT ON chunks WHEN new.seq = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = replace_chunks(db(), id, {{{}, "new one", 1}, {{}, "new two", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::Database);
  auto back = load_chunks(db(), id).value();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].text, "kept words");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'kept'"), 1);
}

TEST_F(Extracted, APoisonedLockWritesNothing) {
  auto id = add();
  poison();
  EXPECT_TRUE(fails_with(replace_segments(db(), id, three_pages()), CoreErrorKind::Invalid,
                         "database lock poisoned"));
  EXPECT_TRUE(fails_with(replace_chunks(db(), id, {}), CoreErrorKind::Invalid, "database lock poisoned"));
  EXPECT_TRUE(fails_with(load_segments(db(), id), CoreErrorKind::Invalid, "database lock poisoned"));
}

// ---- portable pictures ----

// A lossless WebP made with libwebp's encoder.
std::vector<std::uint8_t> encode_webp(const std::vector<std::uint8_t>& rgba, int w, int h) {
  std::uint8_t* out = nullptr;
  std::size_t n = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
  std::vector<std::uint8_t> bytes(out, out + n);
  WebPFree(out);
  return bytes;
}

// The RGBA pixels of a PNG, read with libpng.
std::vector<std::uint8_t> png_pixels(const std::vector<std::uint8_t>& png, int& w, int& h) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  w = static_cast<int>(image.width);
  h = static_cast<int>(image.height);
  return pixels;
}

TEST(PortablePicture, PngAndJpegPassThroughUnchecked) {
  std::vector<std::uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0xDE, 0xAD};
  EXPECT_EQ(portable_figure_picture(png).value(), png);
  std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0, 1, 2, 3};
  EXPECT_EQ(portable_figure_picture(jpeg).value(), jpeg);
  auto r = portable_figure_picture({0xFF, 0xD8});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::Invalid);
  EXPECT_TRUE(r.error().text.starts_with("the figure's picture can't be read: ")) << r.error().text;
}

TEST(PortablePicture, WebpBecomesAPngOfTheSamePixels) {
  const int w = 3, h = 2;
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < w * h; ++i)
    rgba.insert(rgba.end(),
                {static_cast<std::uint8_t>(40 * i), static_cast<std::uint8_t>(255 - 30 * i), 7, 255});
  auto webp = encode_webp(rgba, w, h);
  ASSERT_FALSE(webp.empty()) << "libwebp encoder not available";
  auto png = portable_figure_picture(webp);
  ASSERT_TRUE(png) << png.error().display();
  ASSERT_GE(png->size(), 8u);
  EXPECT_EQ(std::memcmp(png->data(), "\x89PNG\r\n\x1a\n", 8), 0);
  int pw = 0, ph = 0;
  EXPECT_EQ(png_pixels(*png, pw, ph), rgba);
  EXPECT_EQ(pw, w);
  EXPECT_EQ(ph, h);

  webp.resize(webp.size() / 2);  // damaged in the middle of its data
  auto broken = portable_figure_picture(webp);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("the figure's picture can't be read: "));
}

}  // namespace
}  // namespace quilo::core::testing
