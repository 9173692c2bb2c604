// A video source's files and fields, the caption language, and the audio road through a
// fake yt-dlp.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "fake_ytdlp.hpp"
#include "media_support.hpp"
#include "quilo/ingest/media/video_audio.hpp"
#include "quilo/ingest/media/video_files.hpp"
#include "quilo/net/testing/fake_server.hpp"

namespace quilo::ingest::media {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::chunk;
using testing::FakeRun;
using testing::FakeYtDlp;
using testing::ScriptedTranscriber;
using Clock = std::chrono::steady_clock;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SystemLanguageTest, FromTheLocaleVariables) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    const char* language;
  } cases[] = {
      {{{"LC_ALL", "de_DE.UTF-8"}, {"LANG", "fr_FR.UTF-8"}}, "de"},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "fr_FR.UTF-8"}}, "en"},  // a value that fails is not passed over
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "pt_BR"}}, "pt"},
      {{{"LC_ALL", "\xff\xfe"}, {"LANG", "ja_JP.UTF-8"}}, "ja"},  // not valid UTF-8: as if unset
      {{{"LANG", "EN"}}, "en"},
      {{{"LANG", "eng-GB"}}, "eng"},
      {{{"LANG", "fil_PH.UTF-8"}}, "fil"},
      {{{"LANG", "english"}}, "en"},
      {{{"LANG", " sv_SE "}}, "sv"},
      {{{"LANG", "POSIX"}}, "en"},
      {{}, "en"},
  };
  for (const auto& c : cases) {
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(language_from_locale(lookup), c.language) << ::testing::PrintToString(c.env);
  }
  EXPECT_EQ(system_language(), system_language());
}

TEST(TranscriptFileTest, CompactJsonWithOptionalKeysLast) {
  Transcript captions{
      "aBcDeFgHiJk", "en-orig", true, {{"say \"hi\"\nnow", 0, 1500}, {"é", 1500, 2000}}, {}, {}};
  auto a = transcript_to_json(captions);
  ASSERT_TRUE(a);
  EXPECT_EQ(
      *a,
      R"({"video_id":"aBcDeFgHiJk","lang":"en-orig","author":true,"cues":[)"
      R"({"start_ms":0,"end_ms":1500,"text":"say \"hi\"\nnow"},{"start_ms":1500,"end_ms":2000,"text":"é"}]})");
  Transcript heard{"x", "und", false, {}, "whisper", "ggml-base-q5_1"};
  auto b = transcript_to_json(heard);
  ASSERT_TRUE(b);
  EXPECT_EQ(
      *b,
      R"({"video_id":"x","lang":"und","author":false,"cues":[],"source":"whisper","model":"ggml-base-q5_1"})");

  Transcript broken{"x", "en", false, {{"\xff", 0, 1}}, {}, {}};
  auto c = transcript_to_json(broken);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().display().starts_with("invalid input: transcript: ")) << c.error().display();
}

TEST(TranscriptFileTest, WritingReplacesTheFileThroughAPartFile) {
  fs::path dir = testing::scratch_dir("media-video", "transcript");
  std::ofstream(dir / "transcript.json") << "old";
  std::ofstream(dir / "transcript.json.part") << "left over from an interrupted run, and longer";
  ASSERT_TRUE(write_transcript_file(dir, "{\"new\":1}"));
  EXPECT_EQ(slurp(dir / "transcript.json"), "{\"new\":1}");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"transcript.json"});
  auto missing = write_transcript_file(dir / "no-such-folder", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::CoreErrorKind::Io);
}

TEST(ThumbnailTest, AJpegIsSavedAndAnythingElseLeavesNoFile) {
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10) + std::string(500, 'j');
  net::fake::Server images;
  images.route("GET", "/vi/good/hqdefault.jpg", net::fake::Reply::ok(jpeg, "image/jpeg"));
  images.route("GET", "/vi/html/hqdefault.jpg", net::fake::Reply::ok("<html>sorry</html>", "text/html"));
  images.route("GET", "/vi/short/hqdefault.jpg", net::fake::Reply::ok("\xFF\xD8", "image/jpeg"));
  images.route("GET", "/vi/gone/hqdefault.jpg", net::fake::Reply::with_status(404, "not here"));
  net::Client client;

  struct Case {
    const char* id;
    core::CoreErrorKind kind;
    std::string text;  // a prefix of the error text
  } failures[] = {
      {"html", core::CoreErrorKind::Invalid, "thumbnail isn't a JPEG"},
      {"short", core::CoreErrorKind::Io, "the thumbnail ended before 3 bytes"},
      {"gone", core::CoreErrorKind::Invalid, "thumbnail: "},
  };
  for (const auto& c : failures) {
    fs::path dir = testing::scratch_dir("media-video", std::string("thumb-") + c.id);
    auto r = save_thumbnail(client, images.url(""), dir, c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().kind, c.kind) << c.id;
    EXPECT_TRUE(r.error().text.starts_with(c.text)) << c.id << ": " << r.error().text;
    EXPECT_TRUE(names_in(dir).empty()) << c.id;
  }

  fs::path dir = testing::scratch_dir("media-video", "thumb-good");
  ASSERT_TRUE(save_thumbnail(client, images.url(""), dir, "good"));
  EXPECT_EQ(slurp(dir / "thumbnail.jpg"), jpeg);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"thumbnail.jpg"});
  // An existing thumbnail is kept and nothing is fetched.
  std::size_t before = images.requests().size();
  ASSERT_TRUE(save_thumbnail(client, images.url(""), dir, "html"));
  EXPECT_EQ(images.requests().size(), before);
  EXPECT_EQ(slurp(dir / "thumbnail.jpg"), jpeg);
}

TEST(VideoFieldsTest, FieldsFromTheDetails) {
  struct Case {
    const char* name;
    VideoInfo info;
    core::SourceFieldUpdate expected;
  };
  auto fields = [](std::optional<std::string> title, std::optional<std::string> site,
                   std::optional<std::int64_t> year, std::optional<std::int64_t> seconds,
                   std::optional<std::string> abstract) {
    core::SourceFieldUpdate u;
    u.title = std::move(title);
    u.site_name = std::move(site);
    u.year = year;
    u.duration_seconds = seconds;
    u.abstract = std::move(abstract);
    u.metadata_status = "matched";
    return u;
  };
  VideoInfo full;
  full.title = "  Rivers and valleys ";
  full.channel = "Geo";
  full.uploader = "geo-uploads";
  full.upload_date = "20240102";
  full.duration = 12.5;
  full.description = "\nAbout rivers.\n";
  VideoInfo blank;
  blank.title = " \t ";
  blank.channel = "   ";
  blank.uploader = "someone";
  blank.upload_date = "2024-01-02";
  blank.duration = 0.4;
  VideoInfo odd;
  odd.upload_date = "+2024010";
  odd.duration = -3;
  VideoInfo huge;
  huge.upload_date = "2O240102";
  huge.duration = 1e300;
  VideoInfo none;
  none.upload_date = "";
  none.duration = std::nan("");
  Case cases[] = {
      {"everything", full, fields("Rivers and valleys", "Geo", 2024, 13, "About rivers.")},
      {"blank texts and a short length", blank, fields({}, "someone", {}, 0, {})},
      {"a signed year, a negative length", odd, fields({}, {}, 202, {}, {})},
      {"a letter in the year, a length beyond the range", huge,
       fields({}, {}, {}, std::numeric_limits<std::int64_t>::max(), {})},
      {"empty date, length not a number", none, fields({}, {}, {}, {}, {})},
  };
  for (const auto& c : cases) {
    core::SourceFieldUpdate got = video_source_fields(c.info);
    EXPECT_EQ(got.title, c.expected.title) << c.name;
    EXPECT_EQ(got.site_name, c.expected.site_name) << c.name;
    EXPECT_EQ(got.year, c.expected.year) << c.name;
    EXPECT_EQ(got.duration_seconds, c.expected.duration_seconds) << c.name;
    EXPECT_EQ(got.abstract, c.expected.abstract) << c.name;
    EXPECT_EQ(got.metadata_status, "matched") << c.name;
    EXPECT_FALSE(got.authors_json || got.doi || got.file_path || got.text_status) << c.name;
  }
  float reported = -1;
  ytdlp_install_progress([&](float f) { reported = f; })(0.5f);
  EXPECT_FLOAT_EQ(reported, 0.05f);
}

// The audio road, with yt-dlp faked and the transcriber scripted.
struct AudioRoad {
  fs::path dir;
  FakeYtDlp fake;
  fs::path work;
  ScriptedTranscriber transcriber;
  std::vector<float> progress;

  AudioRoad(const std::string& name, std::vector<FakeRun> runs)
      : dir(testing::scratch_dir("media-audio-road", name)),
        fake(dir / "helper", std::move(runs)),
        work(dir / "source") {
    transcriber.answer = [](std::size_t, std::span<const float>) {
      return chunk({{"We choose to go", 0, 1200}}, "en");
    };
  }
  Cancellable<Transcript> run(const VideoInfo& details, std::chrono::nanoseconds retry = 10ms,
                              const CancelProbe& cancelled = {}) {
    return download_and_transcribe(
        fake.program(), dir / "helper", "aBcDeFgHiJk", work, details, transcriber, retry,
        [&](float f) { progress.push_back(f); }, cancelled ? cancelled : CancelProbe([] { return false; }));
  }
};

std::string speech_m4a() {
  return slurp(
      testing::ffmpeg_file("jfk.m4a", {"-i", testing::jfk_wav().string(), "-c:a", "aac", "-b:a", "64k"}));
}

VideoInfo with_duration(std::optional<double> seconds, std::optional<std::string> language = "de") {
  VideoInfo v;
  v.duration = seconds;
  v.language = std::move(language);
  return v;
}

TEST(AudioRoadTest, ArgumentsAndTimeLimits) {
  auto args = audio_arguments("/helper", "aBcDeFgHiJk", "/src");
  EXPECT_EQ(args,
            (std::vector<std::string>{"--ignore-config", "--no-js-runtimes", "--no-playlist", "--no-update",
                                      "--no-warnings", "--no-progress", "--fixup", "never", "-f",
                                      "bestaudio[ext=m4a][acodec^=mp4a.40.2]/bestaudio[ext=m4a]/bestaudio",
                                      "--cache-dir", "/helper/yt-dlp-cache", "-o", "/src/audio.%(ext)s", "--",
                                      "https://www.youtube.com/watch?v=aBcDeFgHiJk"}));
  EXPECT_EQ(audio_download_limit(std::nullopt), 180s);
  EXPECT_EQ(audio_download_limit(0.0), 180s);
  EXPECT_EQ(audio_download_limit(-5.0), 180s);
  EXPECT_EQ(audio_download_limit(std::nan("")), 180s);
  EXPECT_EQ(audio_download_limit(3600.0), 1980s);
  EXPECT_EQ(audio_download_limit(0.5), 180s + 250ms);
  EXPECT_EQ(audio_download_limit(30000.0), 180s + 10800s);
}

TEST(AudioRoadTest, TheAudioIsTranscribedAndNothingOfItStays) {
  AudioRoad road("success", {{.files = {{"audio.m4a", speech_m4a()}}}});
  fs::create_directories(road.work);
  for (const char* kept : {"transcript.json", "thumbnail.jpg"}) std::ofstream(road.work / kept) << "kept";
  std::ofstream(road.work / "audio.webm") << "stale audio of an earlier run";
  auto r = road.run(with_duration(10800));  // exactly three hours passes
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r,
            (Transcript{"aBcDeFgHiJk", "en", false, {{"We choose to go", 0, 1200}}, "whisper", "scripted"}));
  // The stale audio was gone before yt-dlp ran; the caller's files stay.
  EXPECT_EQ(road.fake.listing(1), (std::vector<std::string>{"thumbnail.jpg", "transcript.json"}));
  EXPECT_EQ(names_in(road.work), (std::vector<std::string>{"thumbnail.jpg", "transcript.json"}));
  EXPECT_EQ(road.fake.arguments(1), audio_arguments(road.dir / "helper", "aBcDeFgHiJk", road.work));
  ASSERT_GE(road.progress.size(), 2u);
  EXPECT_FLOAT_EQ(road.progress.front(), 0.3f);
  EXPECT_TRUE(std::is_sorted(road.progress.begin(), road.progress.end()));
  EXPECT_LE(road.progress.back(), 0.98f + 1e-6f);
  EXPECT_EQ(road.transcriber.languages,
            std::vector<std::optional<std::string>>{"de"});  // the details' language
  EXPECT_EQ(road.transcriber.unloads, 1);
}

TEST(AudioRoadTest, HowDownloadsFail) {
  const FakeRun limited{.err = "ERROR: [youtube] aBcDeFgHiJk: HTTP Error 429: Too Many Requests\n",
                        .exit_code = 1};
  const FakeRun offline{
      .err =
          "ERROR: [youtube] aBcDeFgHiJk: Unable to download webpage: [Errno -3] Temporary failure in name resolution\n",
      .exit_code = 1};
  const FakeRun ok{.files = {{"audio.m4a", speech_m4a()}}};
  struct Case {
    const char* name;
    std::vector<FakeRun> runs;
    VideoInfo details;
    int expected_runs;
    std::chrono::milliseconds least_wait;
    std::optional<core::CoreErrorKind> kind;  // none: a transcript
    std::string message;
  } cases[] = {
      {"over three hours",
       {ok},
       with_duration(10800.5),
       0,
       0ms,
       core::CoreErrorKind::Unreadable,
       "This video is over 3 hours, too long for Quilo to transcribe."},
      {"rate limited three times",
       {limited},
       with_duration(60),
       3,
       300ms,
       core::CoreErrorKind::Invalid,
       "YouTube is limiting requests right now. Try again in a few minutes."},
      {"offline once", {offline, ok}, with_duration(std::nullopt), 2, 100ms, std::nullopt, ""},
      {"private",
       {{.err = "ERROR: [youtube] aBcDeFgHiJk: Private video. Sign in\n", .exit_code = 1}},
       with_duration(60),
       1,
       0ms,
       core::CoreErrorKind::Unreadable,
       "This video is private, so Quilo can't read it."},
      {"only a partial download",
       {{.files = {{"audio.m4a.part", "half"}, {"audio.m4a.ytdl", "state"}}}},
       with_duration(60),
       1,
       0ms,
       core::CoreErrorKind::Invalid,
       "YouTube didn't send this video's audio. Try again later."},
      {"audio in another format",
       {{.files = {{"audio.webm", "\x1a\x45\xdf\xa3 not mp4"}}}},
       with_duration(60),
       1,
       0ms,
       core::CoreErrorKind::Unreadable,
       "This video has no captions, and its audio is in a format Quilo can't transcribe yet."},
  };
  for (auto& c : cases) {
    AudioRoad road(std::string("fail-") + std::to_string(&c - cases), c.runs);
    auto started = Clock::now();
    auto r = road.run(c.details, 100ms);
    auto took = Clock::now() - started;
    EXPECT_EQ(road.fake.runs(), c.expected_runs) << c.name;
    EXPECT_GE(took, c.least_wait) << c.name;
    if (c.kind) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.kind) << c.name;
      EXPECT_EQ(r.error().text, c.message) << c.name;
    } else {
      ASSERT_TRUE(r && *r) << c.name;
    }
    if (c.expected_runs > 0) {
      std::vector<std::string> left = names_in(road.work);
      EXPECT_TRUE(left.empty()) << c.name << ": " << ::testing::PrintToString(left);
    } else {
      EXPECT_FALSE(fs::exists(road.work)) << c.name;
    }
  }
}

TEST(AudioRoadTest, WhatTheTranscriptionGivesDecidesTheOutcome) {
  {
    AudioRoad road("no-speech", {{.files = {{"audio.m4a", speech_m4a()}}}});
    road.transcriber.answer = [](std::size_t, std::span<const float>) {
      return chunk({{"[BLANK_AUDIO]", 0, 9}});
    };
    auto r = road.run(with_duration(11));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "This video has no captions, and Quilo heard no speech in it.");
    EXPECT_TRUE(names_in(road.work).empty());
  }
  for (const auto& [details_language, expected] :
       std::vector<std::pair<std::optional<std::string>, std::string>>{{"de", "de"}, {std::nullopt, "und"}}) {
    AudioRoad road("language", {{.files = {{"audio.m4a", speech_m4a()}}}});
    road.transcriber.answer = [](std::size_t, std::span<const float>) { return chunk({{"words", 0, 9}}); };
    auto r = road.run(with_duration(11, details_language));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->lang, expected);
  }
}

TEST(AudioRoadTest, CancellationDuringARetryWaitIsPromptAndLeavesNoAudio) {
  AudioRoad road("cancel-wait",
                 {{.err = "HTTP Error 429", .files = {{"audio.m4a.part", "half"}}, .exit_code = 1}});
  std::atomic<bool> cancel{false};
  std::atomic<Clock::time_point> at{};
  std::thread canceller([&] {
    while (road.fake.runs() < 1) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(150ms);
    at = Clock::now();
    cancel = true;
  });
  auto r = road.run(with_duration(60), 10s, [&] { return cancel.load(); });
  auto ended = Clock::now();
  canceller.join();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_LT(ended - at.load(), 200ms);
  EXPECT_EQ(road.fake.runs(), 1);
  EXPECT_TRUE(names_in(road.work).empty());
}

TEST(AudioRoadTest, OneVideoAtATimeIsTranscribedAndAWaiterCanBeCancelled) {
  AudioRoad first("lock-first", {{.files = {{"audio.m4a", speech_m4a()}}}});
  AudioRoad second("lock-second", {{.files = {{"audio.m4a", speech_m4a()}}}});
  std::atomic<bool> inside{false}, release{false};
  first.transcriber.answer = [&](std::size_t, std::span<const float>) {
    inside = true;
    while (!release) std::this_thread::sleep_for(5ms);
    return chunk({{"first", 0, 1}});
  };
  std::thread holder([&] { EXPECT_TRUE(first.run(with_duration(11))); });
  while (!inside) std::this_thread::sleep_for(5ms);

  std::atomic<bool> cancel{false};
  std::atomic<Clock::time_point> at{};
  std::thread canceller([&] {
    while (second.fake.runs() < 1) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);
    at = Clock::now();
    cancel = true;
  });
  auto r = second.run(with_duration(11), 10ms, [&] { return cancel.load(); });
  auto ended = Clock::now();
  canceller.join();
  release = true;
  holder.join();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_LT(ended - at.load(), 250ms);
  EXPECT_TRUE(second.transcriber.piece_sizes.empty());  // it never reached the transcriber
  EXPECT_TRUE(names_in(second.work).empty());
}

}  // namespace
}  // namespace quilo::ingest::media
