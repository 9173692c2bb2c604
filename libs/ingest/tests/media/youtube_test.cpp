// Fetching a video's details and captions through (a fake) yt-dlp, and choosing a track.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "fake_ytdlp.hpp"
#include "quilo/ingest/media/youtube.hpp"

namespace quilo::ingest::media {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeRun;
using testing::FakeYtDlp;
using Clock = std::chrono::steady_clock;

fs::path scratch(const std::string& name) {
  fs::path p = fs::path(QUILO_TEST_TMP) / "media-youtube" / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

constexpr const char* kId = "aBcDeFgHiJk";

// The details line as yt-dlp prints it, with some values replaced.
std::string details(const std::map<std::string, std::string>& changed = {},
                    const std::string& subtitles = "{}") {
  std::map<std::string, std::string> values = {{"id", "\"aBcDeFgHiJk\""},
                                               {"title", "\"Rivers\""},
                                               {"channel", "\"Geo\""},
                                               {"uploader", "\"geo\""},
                                               {"duration", "95.0"},
                                               {"upload_date", "\"20240102\""},
                                               {"description", "\"About rivers.\""},
                                               {"language", "\"en\""},
                                               {"live_status", "\"not_live\""},
                                               {"availability", "\"public\""},
                                               {"subtitles", subtitles}};
  for (const auto& [k, v] : changed) values[k] = "\"" + v + "\"";
  std::string line;
  for (const auto& [k, v] : values) line += (line.empty() ? "{" : ",") + ("\"" + k + "\":" + v);
  return line + "}\n";
}

constexpr std::string_view kCaption =
    R"({"events":[{"tStartMs":0,"dDurationMs":900,"segs":[{"utf8":"hello there"}]}]})";
constexpr std::string_view kOtherCaption =
    R"({"events":[{"tStartMs":5,"dDurationMs":5,"segs":[{"utf8":"hallo"}]}]})";

struct Fixture {
  fs::path dir;
  FakeYtDlp fake;
  fs::path work;
  Fixture(const std::string& name, std::vector<FakeRun> runs)
      : dir(scratch(name)), fake(dir / "helper", std::move(runs)), work(dir / "work") {
    fs::create_directories(work);
  }
  CaptionFetch fetch(std::string_view wanted = "en", std::chrono::nanoseconds retry = 10ms,
                     const CancelProbe& cancelled = {}) {
    return fetch_captions(fake.program(), dir / "helper", kId, wanted, work, retry, cancelled);
  }
};

TEST(CaptionChoiceTest, LanguageListsAndPrimaryLanguages) {
  EXPECT_EQ(caption_language_list("en"), "en,en-orig");
  EXPECT_EQ(caption_language_list("de"), "de,de-orig,en,en-orig");
  for (auto [tag, primary] : std::vector<std::pair<const char*, const char*>>{{"pt-BR", "pt"},
                                                                              {"EN_us", "en"},
                                                                              {"zh", "zh"},
                                                                              {"fil.x", "fil"},
                                                                              {"de@euro", "de"},
                                                                              {"", ""},
                                                                              {"-x", ""},
                                                                              {"É-x", "É"}}) {
    EXPECT_EQ(primary_language(tag), primary) << tag;
  }
}

TEST(CaptionChoiceTest, TheBestTrackForTheWantedLanguage) {
  struct Case {
    const char* name;
    std::vector<CaptionTrack> tracks;  // in listing order
    const char* wanted;
    const char* chosen;
  } cases[] = {
      {"-orig beats other automatic captions", {{"", "de", false}, {"", "en-orig", false}}, "de", "en-orig"},
      {"the video's own subtitles beat everything", {{"", "de-orig", false}, {"", "en", true}}, "de", "en"},
      {"wanted beats English within a kind",
       {{"", "en", false}, {"", "fr", false}, {"", "fr-CA", false}},
       "fr",
       "fr"},
      {"English beats the rest", {{"", "de", false}, {"", "en", false}}, "ja", "en"},
      {"ties go to the first", {{"", "es", false}, {"", "it", false}}, "ja", "es"},
  };
  for (const auto& c : cases) {
    const CaptionTrack* chosen = choose_caption_track(c.tracks, c.wanted);
    ASSERT_TRUE(chosen) << c.name;
    EXPECT_EQ(chosen->lang, c.chosen) << c.name;
  }
  EXPECT_EQ(choose_caption_track({}, "en"), nullptr);
}

TEST(CaptionChoiceTest, CaptionFilesOfTheVideoInTheWorkFolder) {
  fs::path dir = scratch("list");
  for (const char* name :
       {"aBcDeFgHiJk.en.json3", "aBcDeFgHiJk.en-orig.json3", "aBcDeFgHiJk.de.json3", "aBcDeFgHiJk..json3",
        "aBcDeFgHiJk.json3", "aBcDeFgHiJk.fr.json3.part", "zzzzzzzzzzz.en.json3", "aBcDeFgHiJk.en.vtt"})
    std::ofstream(dir / name) << "{}";
  VideoInfo info;
  info.subtitle_languages = {"en", "en-orig"};
  auto tracks = list_caption_tracks(dir, kId, info);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& t : tracks) got.emplace_back(t.lang, t.manual);
  // An "-orig" code never counts as the video's own subtitles, even when listed as such.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"", false}, {"de", false}, {"en", true}, {"en-orig", false}}));
  EXPECT_EQ(tracks[1].path, dir / "aBcDeFgHiJk.de.json3");
}

TEST(CaptionFetchTest, OneRunWithTheFullArgumentList) {
  Fixture f("arguments", {{.out = details()}});
  f.fetch("de");
  ASSERT_EQ(f.fake.runs(), 1);
  std::vector<std::string> expected = {
      "--ignore-config",
      "--no-js-runtimes",
      "--no-playlist",
      "--no-update",
      "--no-warnings",
      "--no-progress",
      "--skip-download",
      "--no-simulate",
      "--ignore-errors",
      "--write-subs",
      "--write-auto-subs",
      "--sub-format",
      "json3",
      "--sub-langs",
      "de,de-orig,en,en-orig",
      "--print",
      "%(.{id,title,channel,uploader,duration,upload_date,description,language,live_status,availability,subtitles})j",
      "--cache-dir",
      (f.dir / "helper" / "yt-dlp-cache").string(),
      "-o",
      (f.work / "%(id)s.%(ext)s").string(),
      "--",
      "https://www.youtube.com/watch?v=aBcDeFgHiJk"};
  EXPECT_EQ(f.fake.arguments(1), expected);
}

TEST(CaptionFetchTest, CaptionsAfterLogLinesAndABrokenDetailsLine) {
  // yt-dlp may print other lines first; a line that starts like JSON but is not the details
  // is skipped. It may also fail after delivering everything.
  Fixture f("captions", {{.out = "[youtube] Extracting URL\n{not json\n" + details({}, R"({"en":[]})"),
                          .err = "ERROR: unable to write a thumbnail\n",
                          .files = {{"aBcDeFgHiJk.en.json3", std::string(kCaption)},
                                    {"aBcDeFgHiJk.en-orig.json3", std::string(kOtherCaption)}},
                          .exit_code = 1}});
  CaptionFetch r = f.fetch();
  ASSERT_EQ(r.kind, CaptionFetch::Kind::Captions) << r.error.display();
  EXPECT_EQ(r.track.lang, "en");
  EXPECT_TRUE(r.track.manual);
  EXPECT_EQ(r.track.path, f.work / "aBcDeFgHiJk.en.json3");
  EXPECT_EQ(r.cues, (std::vector<TranscriptCue>{{"hello there", 0, 900}}));
  EXPECT_EQ(r.details.title, "Rivers");
}

TEST(CaptionFetchTest, HowAnAttemptWithoutCaptionsEnds) {
  using K = CaptionFetch::Kind;
  using E = core::CoreErrorKind;
  struct Case {
    const char* name;
    FakeRun run;
    K kind;
    E error_kind;
    std::string message;
  } cases[] = {
      {"details, no file, nothing on the error stream", {.out = details()}, K::NoCaptions, E::Io, ""},
      {"no details and nothing on the error stream",
       {.out = "", .exit_code = 1},
       K::Failed,
       E::Invalid,
       "YouTube didn't return this video (no details). Try again later."},
      {"a premiere",
       {.out = details({{"live_status", "is_upcoming"}}),
        .err = "ERROR: [youtube] aBcDeFgHiJk: Premieres in 3 hours\n"},
       K::Failed,
       E::Unreadable,
       "This video hasn't premiered yet. Add it again once it has."},
      {"a live stream",
       {.out = details({{"live_status", "is_live"}})},
       K::Failed,
       E::Unreadable,
       "This is a live stream. Add it again once it has ended."},
      {"members only",
       {.out = details({{"availability", "subscriber_only"}})},
       K::Failed,
       E::Unreadable,
       "This video is for channel members only, so Quilo can't read it."},
      {"premium only",
       {.out = details({{"availability", "premium_only"}})},
       K::Failed,
       E::Unreadable,
       "This video is for channel members only, so Quilo can't read it."},
      {"needs a sign-in",
       {.out = details({{"availability", "needs_auth"}})},
       K::Failed,
       E::Unreadable,
       "This video is age-restricted, so Quilo can't read it without a YouTube sign-in."},
      {"private by its details",
       {.out = details({{"availability", "private"}})},
       K::Failed,
       E::Unreadable,
       "This video is private, so Quilo can't read it."},
      {"private by the error stream",
       {.err = "ERROR: [youtube] aBcDeFgHiJk: Private video. Sign in\n", .exit_code = 1},
       K::Failed,
       E::Unreadable,
       "This video is private, so Quilo can't read it."},
      {"details and a recognised failure",
       {.out = details(), .err = "ERROR: Video unavailable\n", .exit_code = 1},
       K::Failed,
       E::Unreadable,
       "This video is unavailable: it may have been removed or blocked."},
      {"caption files that are not this video's",
       {.out = details(), .files = {{"other.en.json3", std::string(kCaption)}}},
       K::NoCaptions,
       E::Io,
       ""},
  };
  for (auto& c : cases) {
    Fixture f(std::string("ending-") + std::to_string(&c - cases), {c.run});
    CaptionFetch r = f.fetch();
    EXPECT_EQ(r.kind, c.kind) << c.name << ": " << r.error.display();
    if (c.kind == K::Failed) {
      EXPECT_EQ(r.error.kind, c.error_kind) << c.name;
      EXPECT_EQ(r.error.text, c.message) << c.name;
    } else {
      EXPECT_EQ(r.details.title, "Rivers") << c.name;
    }
    EXPECT_EQ(f.fake.runs(), 1) << c.name;
  }
}

TEST(CaptionFetchTest, ALiveVideoWhoseCaptionsArrivedIsRead) {
  Fixture f("live", {{.out = details({{"live_status", "is_live"}}),
                      .files = {{"aBcDeFgHiJk.en.json3", std::string(kCaption)}}}});
  EXPECT_EQ(f.fetch().kind, CaptionFetch::Kind::Captions);
}

TEST(CaptionFetchTest, ChosenFilesThatDoNotReadOrHoldNothing) {
  Fixture broken("broken", {{.out = details(),
                             .files = {{"aBcDeFgHiJk.en.json3", R"({"events":[{"tStartMs":1.5}]})"}}}});
  CaptionFetch r = broken.fetch();
  ASSERT_EQ(r.kind, CaptionFetch::Kind::Failed);
  EXPECT_EQ(r.error.kind, core::CoreErrorKind::Invalid);
  EXPECT_TRUE(r.error.text.starts_with("YouTube's captions didn't parse: ")) << r.error.text;

  Fixture empty(
      "empty",
      {{.out = details(),
        .files = {{"aBcDeFgHiJk.en.json3",
                   R"({"events":[{"aAppend":1,"segs":[{"utf8":"x"}]},{"segs":[{"utf8":" "}]}]})"}}}});
  EXPECT_EQ(empty.fetch().kind, CaptionFetch::Kind::NoCaptions);
}

TEST(CaptionFetchTest, ARateLimitedRunIsTriedOnceMore) {
  const FakeRun limited{.err = "ERROR: [youtube] aBcDeFgHiJk: HTTP Error 429: Too Many Requests\n",
                        .exit_code = 1};
  Fixture twice("limited-twice", {limited});
  auto started = Clock::now();
  CaptionFetch r = twice.fetch("en", 300ms);
  EXPECT_GE(Clock::now() - started, 300ms);
  EXPECT_EQ(twice.fake.runs(), 2);
  ASSERT_EQ(r.kind, CaptionFetch::Kind::Failed);
  EXPECT_EQ(r.error.display(),
            "invalid input: YouTube is limiting requests right now. Try again in a few minutes.");

  Fixture then_ok("limited-then-ok",
                  {limited, {.out = details(), .files = {{"aBcDeFgHiJk.en.json3", std::string(kCaption)}}}});
  EXPECT_EQ(then_ok.fetch().kind, CaptionFetch::Kind::Captions);
  EXPECT_EQ(then_ok.fake.runs(), 2);
  EXPECT_EQ(then_ok.fake.arguments(1), then_ok.fake.arguments(2));
}

TEST(CaptionFetchTest, CancellationDuringTheRetryWaitIsPrompt) {
  Fixture f("cancel-wait", {{.err = "Sign in to confirm you're not a bot", .exit_code = 1}});
  std::atomic<bool> cancel{false};
  std::atomic<Clock::time_point> cancelled_at{};
  std::thread canceller([&] {
    while (f.fake.runs() < 1) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    cancelled_at = Clock::now();
    cancel = true;
  });
  CaptionFetch r = f.fetch("en", 10s, [&] { return cancel.load(); });
  auto ended = Clock::now();
  canceller.join();
  EXPECT_EQ(r.kind, CaptionFetch::Kind::Cancelled);
  EXPECT_LT(ended - cancelled_at.load(), 200ms);
  EXPECT_EQ(f.fake.runs(), 1);
}

}  // namespace
}  // namespace quilo::ingest::media
