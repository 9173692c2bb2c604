// A video link read end to end: the step against a fake yt-dlp and a fake picture service,
// into the source's folder and row.
#include <gtest/gtest.h>

#include <fstream>

#include "fake_ytdlp.hpp"
#include "media_support.hpp"
#include "quilo/base/error.hpp"
#include "quilo/core/db.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/core/store/sources.hpp"
#include "quilo/ingest/media/youtube_step.hpp"
#include "quilo/net/testing/fake_server.hpp"

namespace quilo::ingest::media {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::chunk;
using testing::FakeRun;
using testing::FakeYtDlp;
using testing::ScriptedTranscriber;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(YoutubeLinkTest, VideoIds) {
  struct Case {
    const char* link;
    std::optional<std::string> id;
  } cases[] = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=42", "dQw4w9WgXcQ"},
      {"  youtube.com/watch?feature=share&v=dQw4w9WgXcQ ", "dQw4w9WgXcQ"},
      {"https://youtu.be/dQw4w9WgXcQ?si=abc", "dQw4w9WgXcQ"},
      {"https://m.youtube.com/shorts/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://music.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube-nocookie.com/embed//dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"http://youtube.com/live/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/watch?v=short", std::nullopt},
      {"https://www.youtube.com/playlist?list=PL123", std::nullopt},
      {"https://www.youtube.com/watch", std::nullopt},
      {"https://youtube.co/watch?v=dQw4w9WgXcQ", std::nullopt},
      {"ftp://youtu.be/dQw4w9WgXcQ", std::nullopt},
      {"https://WWW.YOUTUBE.COM/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},  // hosts are lower-cased by the parser
  };
  for (const auto& c : cases) EXPECT_EQ(youtube_video_id(c.link), c.id) << c.link;
}

// A library with one video source, a fake yt-dlp and a fake picture service.
struct VideoLibrary {
  fs::path dir;
  core::Db db;
  core::Source source;
  net::fake::Server images;
  std::vector<float> progress;

  explicit VideoLibrary(const std::string& name)
      : dir(testing::scratch_dir("media-step", name)), db(open(dir / "library")) {
    auto inserted = db.write([&](core::Tx& tx) -> core::Result<void> {
      QUILO_TRY_VOID(tx.conn().execute(
          "INSERT INTO sources (id, kind, title, origin, added_at, url) VALUES (?1, 'youtube', ?2, 'link', "
          "'2026-01-01T00:00:00Z', ?3)",
          std::string("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"), std::string("YouTube video"),
          std::string("https://www.youtube.com/watch?v=aBcDeFgHiJk")));
      return {};
    });
    EXPECT_TRUE(inserted) << inserted.error().display();
    source = *core::source_by_id(db, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
    images.route("GET", "/vi/aBcDeFgHiJk/hqdefault.jpg",
                 net::fake::Reply::ok(std::string("\xFF\xD8\xFF\xE0 picture", 12), "image/jpeg"));
  }
  static core::Db open(const fs::path& folder) {
    auto db = core::Db::open(folder);
    EXPECT_TRUE(db) << db.error().display();
    return std::move(*db);
  }
  YoutubeOptions options(const FakeYtDlp& fake) {
    YoutubeOptions o;
    o.ytdlp = fake.program();
    o.helper_dir = dir / "helper";
    o.caption_language = "en";
    o.retry_wait = 10ms;
    o.thumbnails = net::Client();
    o.image_service = images.url("");
    return o;
  }
  core::Result<void> run(const YoutubeStep& step) {
    StepContext ctx{db, source, rt::CancellationToken(), [&](float f) { progress.push_back(f); }};
    return step.run(ctx);
  }
  fs::path folder() const { return db.dir() / "sources" / source.id; }
};

constexpr std::string_view kDetails =
    R"({"id":"aBcDeFgHiJk","title":" Glaciers at work ","channel":"Geo Lab","uploader":"geolab","duration":95.4,)"
    R"("upload_date":"20230704","description":"How ice shapes valleys.","language":"en","live_status":"not_live",)"
    R"("availability":"public","subtitles":{"en":[{"ext":"json3"}]}})";

TEST(YoutubeStepTest, CaptionsBecomeTheTranscriptFileTheThumbnailAndTheRow) {
  VideoLibrary lib("captions");
  FakeYtDlp fake(lib.dir / "helper",
                 {{.out = "[youtube] aBcDeFgHiJk: Downloading webpage\n" + std::string(kDetails) + "\n",
                   .files = {{"aBcDeFgHiJk.en.json3",
                              slurp(std::string(QUILO_TEST_DATA) + "/media/auto_captions.json3")}}}});
  YoutubeStep step(lib.options(fake));
  EXPECT_EQ(step.stage(), kStageExtracting);
  EXPECT_TRUE(step.reads_text());
  auto r = lib.run(step);
  ASSERT_TRUE(r) << r.error().display();

  EXPECT_EQ(slurp(lib.folder() / "transcript.json"),
            R"({"video_id":"aBcDeFgHiJk","lang":"en","author":true,"cues":[)"
            R"({"start_ms":160,"end_ms":2480,"text":"so today we are going to"},)"
            R"({"start_ms":2480,"end_ms":4960,"text":"talk about how rivers carve"},)"
            R"({"start_ms":4960,"end_ms":8080,"text":"their valleys [Music]"}]})");
  EXPECT_EQ(slurp(lib.folder() / "thumbnail.jpg"), std::string("\xFF\xD8\xFF\xE0 picture", 12));

  auto segments = core::load_segments(lib.db, lib.source.id);
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 3u);
  EXPECT_EQ((*segments)[1].kind, core::SegmentKind::Transcript);
  EXPECT_EQ((*segments)[1].start_ms, 2480);
  EXPECT_EQ((*segments)[1].end_ms, 4960);
  EXPECT_EQ((*segments)[1].text, "talk about how rivers carve");

  auto row = core::source_by_id(lib.db, lib.source.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "Glaciers at work");
  EXPECT_EQ(row->site_name, "Geo Lab");
  EXPECT_EQ(row->duration_seconds, 95);
  EXPECT_EQ(row->year, 2023);
  EXPECT_EQ(row->text_status, "ok");
  EXPECT_EQ(row->file_path, "sources/" + lib.source.id + "/transcript.json");
  ASSERT_FALSE(lib.progress.empty());
  EXPECT_FLOAT_EQ(lib.progress.front(), 0.1f);
  EXPECT_FLOAT_EQ(lib.progress.back(), 1.0f);
}

TEST(YoutubeStepTest, AVideoWithoutCaptionsIsTranscribed) {
  VideoLibrary lib("transcribed");
  std::string audio = slurp(
      testing::ffmpeg_file("jfk.m4a", {"-i", testing::jfk_wav().string(), "-c:a", "aac", "-b:a", "64k"}));
  FakeYtDlp fake(lib.dir / "helper",
                 {{.out = std::string(kDetails) + "\n"}, {.files = {{"audio.m4a", audio}}}});
  auto transcriber = std::make_shared<ScriptedTranscriber>();
  transcriber->answer = [](std::size_t, std::span<const float>) {
    return chunk({{"And so, my fellow Americans", 300, 3100}, {"ask not", 3400, 5200}}, "en");
  };
  YoutubeOptions options = lib.options(fake);
  options.transcriber = transcriber;
  auto r = lib.run(YoutubeStep(options));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(slurp(lib.folder() / "transcript.json"),
            R"({"video_id":"aBcDeFgHiJk","lang":"en","author":false,"cues":[)"
            R"({"start_ms":300,"end_ms":3100,"text":"And so, my fellow Americans"},)"
            R"({"start_ms":3400,"end_ms":5200,"text":"ask not"}],"source":"whisper","model":"scripted"})");
  EXPECT_TRUE(fs::exists(lib.folder() / "thumbnail.jpg"));
  EXPECT_EQ(fake.runs(), 2);
  // Nothing of the audio is left in the source's folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(lib.folder())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"thumbnail.jpg", "transcript.json"}));
  auto row = core::source_by_id(lib.db, lib.source.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text_status, "transcribed");
  auto segments = core::load_segments(lib.db, lib.source.id);
  ASSERT_TRUE(segments);
  EXPECT_EQ(segments->size(), 2u);
  EXPECT_TRUE(std::find(lib.progress.begin(), lib.progress.end(), 0.2f) != lib.progress.end());
  EXPECT_TRUE(std::find(lib.progress.begin(), lib.progress.end(), 0.3f) != lib.progress.end());
}

TEST(YoutubeStepTest, WhatStopsAVideo) {
  struct Case {
    const char* name;
    std::string help;
    std::string link;
    core::CoreErrorKind kind;
    std::string text;
  } cases[] = {
      {"no captions and no transcriber", FakeYtDlp::kCurrentHelp, "https://youtu.be/aBcDeFgHiJk",
       core::CoreErrorKind::Unreadable, "This video has no captions, so Quilo can't read it yet."},
      {"a yt-dlp too old for the options", "Usage: yt-dlp [OPTIONS] URL\n  --no-update\n",
       "https://youtu.be/aBcDeFgHiJk", core::CoreErrorKind::Unreadable,
       "The installed yt-dlp is too old to read YouTube videos. Install a current release and try again."},
      {"a link that is no video", FakeYtDlp::kCurrentHelp, "https://www.youtube.com/channel/UC123",
       core::CoreErrorKind::Invalid, "this source's link isn't a YouTube video"},
  };
  for (const auto& c : cases) {
    VideoLibrary lib(std::string("stops-") + std::to_string(&c - cases));
    lib.source.url = c.link;
    FakeYtDlp fake(lib.dir / "helper", {{.out = std::string(kDetails) + "\n"}});
    fake.set_help(c.help);
    auto r = lib.run(YoutubeStep(lib.options(fake)));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
    EXPECT_FALSE(fs::exists(lib.folder() / "transcript.json")) << c.name;
    EXPECT_EQ(core::source_by_id(lib.db, lib.source.id)->text_status, "pending") << c.name;
  }
  VideoLibrary lib("missing-program");
  YoutubeOptions options;
  options.ytdlp = lib.dir / "no-yt-dlp";
  auto r = lib.run(YoutubeStep(options));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "Quilo can't run yt-dlp, which it needs to read YouTube videos. Install yt-dlp and try again.");
}

}  // namespace
}  // namespace quilo::ingest::media
