// A figure's cover through the dispatcher: small figures as stored, large ones reduced once
// and kept beside their image until the image changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "library_commands.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/pdf/figures.hpp"
#include "quilo/ingest/pdf/image.hpp"

namespace quilo::desktop::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSource = "0192a000-0000-7000-8000-00000000000a";

// Colour that changes across and down, so that a scaled picture shows where it came from.
ingest::RgbaImage picture(std::uint32_t w, std::uint32_t h) {
  ingest::RgbaImage image = ingest::RgbaImage::blank(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
      p[2] = 90;
      p[3] = 255;
    }
  return image;
}

class FigureCovers : public LibraryCommands {
 protected:
  void SetUp() override {
    LibraryCommands::SetUp();
    ASSERT_TRUE(
        core::insert_file_source(db(), core::NewFileSource{kSource, "pdf", "T", "paper.pdf", kSource, ""}));
    folder_ = db().dir() / "sources" / kSource / "figures";
    fs::create_directories(folder_);
  }
  // Stores the picture under `name` (WebP or PNG by its extension) as the figure `id`.
  fs::path add_figure(const std::string& id, const std::string& name, const ingest::RgbaImage& image) {
    std::vector<std::uint8_t> encoded;
    if (name.ends_with(".png")) {
      auto png = ingest::encode_png_rgb(image);
      EXPECT_TRUE(png);
      if (png) encoded = std::move(*png);
    } else {
      auto webp = ingest::encode_webp(image, 85);
      EXPECT_TRUE(webp);
      if (webp) encoded = std::move(*webp);
    }
    write(folder_ / name, std::string(encoded.begin(), encoded.end()));
    figures_.push_back(core::Figure{id, 1, std::nullopt,
                                    "sources/" + std::string(kSource) + "/figures/" + name, std::nullopt,
                                    image.width, image.height});
    EXPECT_TRUE(core::replace_figures(db(), kSource, figures_));
    return folder_ / name;
  }
  static void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string read(const fs::path& path) { return base::read_file(path).value_or("<missing>"); }
  static std::string text(const ipc::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
  std::vector<std::string> parts() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder_))
      if (entry.path().extension() == ".part") out.push_back(entry.path().filename().string());
    return out;
  }

  fs::path folder_;
  std::vector<core::Figure> figures_;
};

TEST_F(FigureCovers, ALargeFigureIsReducedOnceAndRemadeWhenItsImageChanges) {
  struct Case {
    std::uint32_t w, h;
    const char* extension;
    std::uint32_t want_w, want_h;
  };
  // A reduced picture still longer than 2048 pixels is fitted within 2048 × 2048 by the
  // encoder (600 × 3000 reduces to 480 × 2400, stored as 410 × 2048).
  for (const Case& c : {Case{1000, 600, ".webp", 800, 480}, Case{1280, 960, ".png", 640, 480},
                        Case{481, 481, ".webp", 480, 480}, Case{600, 3000, ".png", 410, 2048}}) {
    const std::string id = "big-" + std::to_string(c.w) + "x" + std::to_string(c.h);
    const fs::path image = add_figure(id, id + c.extension, picture(c.w, c.h));
    const ipc::Bytes cover = bytes("read_figure_cover", {{"id", id}});
    auto decoded = ingest::decode_image(cover);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width, c.want_w) << id;
    EXPECT_EQ(decoded->height, c.want_h) << id;
    EXPECT_EQ(text(cover).substr(8, 4), "WEBP");
    // The picture is the figure's, reduced: the colour runs the same way.
    EXPECT_LT(decoded->at(2, decoded->height / 2)[0], 20) << id;
    EXPECT_GT(decoded->at(decoded->width - 3, decoded->height / 2)[0], 235) << id;
    EXPECT_TRUE(read(folder_ / (id + ".cover.webp")) == text(cover)) << id;
  }
  EXPECT_EQ(parts(), std::vector<std::string>{});

  // A cover at least as new as the image is answered as it lies; an older one is made again.
  const fs::path image = folder_ / "big-1000x600.webp";
  const fs::path cover = folder_ / "big-1000x600.cover.webp";
  write(cover, "kept cover");
  fs::last_write_time(cover, fs::last_write_time(image));
  EXPECT_EQ(text(bytes("read_figure_cover", {{"id", "big-1000x600"}})), "kept cover");
  fs::last_write_time(image, fs::last_write_time(cover) + std::chrono::seconds(5));
  const ipc::Bytes fresh = bytes("read_figure_cover", {{"id", "big-1000x600"}});
  EXPECT_NE(text(fresh), "kept cover");
  ASSERT_TRUE(ingest::decode_image(fresh));
  EXPECT_EQ(read(cover), text(fresh));
}

TEST_F(FigureCovers, ASmallFigureIsAnsweredAsStoredWithoutACover) {
  for (const auto& [id, name, w, h] :
       {std::tuple{"tall", "tall.png", 300u, 1200u}, std::tuple{"square", "square.webp", 480u, 480u},
        std::tuple{"bare", "bare", 200u, 100u}}) {
    const fs::path image = add_figure(id, name, picture(w, h));
    EXPECT_EQ(text(bytes("read_figure_cover", {{"id", id}})), read(image)) << id;
  }
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder_)) files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"bare", "square.webp", "tall.png"}));
}

TEST_F(FigureCovers, AFigureWhoseImageCannotBeReadFailsWithAReason) {
  // No extension: the cover is the name with ".cover.webp" added.
  const fs::path image = add_figure("gone", "gone", picture(1000, 600));
  ASSERT_TRUE(bytes("read_figure_cover", {{"id", "gone"}}).size() > 0);
  EXPECT_TRUE(fs::exists(folder_ / "gone.cover.webp"));
  // The image is gone: the cover left behind is not used.
  fs::remove(image);
  Json missing = call("read_figure_cover", {{"id", "gone"}});
  EXPECT_EQ(missing["err"]["kind"], "invalid") << missing;
  EXPECT_TRUE(missing["err"]["message"].get<std::string>().starts_with(
      "invalid input: the figure's image can't be read: "))
      << missing;

  add_figure("text", "text.webp", picture(10, 10));
  write(folder_ / "text.webp", "this is not a picture");
  Json unreadable = call("read_figure_cover", {{"id", "text"}});
  EXPECT_EQ(unreadable["err"]["kind"], "invalid") << unreadable;
  EXPECT_TRUE(unreadable["err"]["message"].get<std::string>().starts_with(
      "invalid input: the figure's image can't be read: "))
      << unreadable;

  EXPECT_EQ(call("read_figure_cover", {{"id", "nope"}}), not_found("figure nope"));
}

}  // namespace
}  // namespace quilo::desktop::testing
