// Video details, json3 caption documents and yt-dlp's failure texts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quilo/ingest/media/captions.hpp"
#include "quilo/ingest/media/ytdlp_failure.hpp"

namespace quilo::ingest::media {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUILO_TEST_DATA) + "/media/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using Cues = std::vector<TranscriptCue>;

TEST(Json3Test, CuesFromEvents) {
  struct Case {
    const char* name;
    const char* doc;
    Cues cues;
  } cases[] = {
      {"empty object", R"({})", {}},
      {"no events", R"({"events":[]})", {}},
      {"append events are dropped, an explicit 0 is not",
       R"({"events":[{"tStartMs":0,"aAppend":1,"segs":[{"utf8":"gone"}]},
                     {"tStartMs":10,"dDurationMs":5,"aAppend":0,"segs":[{"utf8":"kept"}]}]})",
       {{"kept", 10, 15}}},
      {"pieces are joined and white space collapsed",
       R"({"events":[{"tStartMs":1,"dDurationMs":2,"segs":[{"utf8":"Hello"},{"utf8":" world"},{"utf8":"\nagain "}]}]})",
       {{"Hello world again", 1, 3}}},
      {"blank events and events without pieces give nothing",
       R"({"events":[{"segs":[{"utf8":"\n"}]},{"tStartMs":5},{"segs":[{"utf8":"\u3000\u00a0"}]}]})",
       {}},
      {"a negative start is clamped, a missing length is 0",
       R"({"events":[{"tStartMs":-500,"dDurationMs":1000,"segs":[{"utf8":"a"}]},
                     {"tStartMs":2000,"segs":[{"utf8":"b"}]}]})",
       {{"a", 0, 1000}, {"b", 2000, 2000}}},
      {"sorted by start, then an overlapping end is cut",
       R"({"events":[{"tStartMs":5000,"dDurationMs":4000,"segs":[{"utf8":"second"}]},
                     {"tStartMs":3000,"dDurationMs":5000,"segs":[{"utf8":"first"}]}]})",
       {{"first", 3000, 5000}, {"second", 5000, 9000}}},
      {"equal starts keep their order and their ends",
       R"({"events":[{"tStartMs":1000,"dDurationMs":3000,"segs":[{"utf8":"x"}]},
                     {"tStartMs":1000,"dDurationMs":500,"segs":[{"utf8":"y"}]}]})",
       {{"x", 1000, 4000}, {"y", 1000, 1500}}},
      {"an end exactly at the next start stays",
       R"({"events":[{"tStartMs":0,"dDurationMs":100,"segs":[{"utf8":"p"}]},
                     {"tStartMs":100,"dDurationMs":100,"segs":[{"utf8":"q"}]}]})",
       {{"p", 0, 100}, {"q", 100, 200}}},
      {"unknown keys are ignored",
       R"({"wireMagic":"pb3","events":[{"id":1,"wWinId":1,"tStartMs":7,"segs":[{"utf8":"z","acAsrConf":0}]}],"x":{"y":[1]}})",
       {{"z", 7, 7}}},
      {"an end at the top of the range does not overflow",
       R"({"events":[{"tStartMs":9223372036854775000,"dDurationMs":9223372036854775000,"segs":[{"utf8":"m"}]}]})",
       {{"m", 9223372036854775000, 9223372036854775807}}},
  };
  for (const auto& c : cases) {
    auto cues = json3_cues(c.doc);
    ASSERT_TRUE(cues) << c.name << ": " << cues.error();
    EXPECT_EQ(*cues, c.cues) << c.name;
  }
}

TEST(Json3Test, ADocumentThatDoesNotReadFailsWhole) {
  const char* bad[] = {
      "",
      "not json",
      "[]",
      R"({"events":[]} x)",
      R"({"events":null})",
      R"({"events":[{"tStartMs":0,"segs":[{"utf8":"ok"}]},{"tStartMs":1.5,"segs":[{"utf8":"x"}]}]})",
      R"({"events":[{"tStartMs":1e3}]})",
      R"({"events":[{"tStartMs":"5"}]})",
      R"({"events":[{"tStartMs":null}]})",
      R"({"events":[{"tStartMs":9223372036854775808}]})",
      R"({"events":[{"segs":[{"utf8":null}]}]})",
      R"({"events":[{"tStartMs":1,"tStartMs":2}]})",
      R"({"events":[],"events":[]})",
      R"({"events":[{"segs":[{"utf8":"a","utf8":"b"}]}]})",
      R"({"events":[3]})",
  };
  for (const char* doc : bad) {
    auto cues = json3_cues(doc);
    EXPECT_FALSE(cues) << doc;
    if (!cues) { EXPECT_FALSE(cues.error().empty()) << doc; }
  }
  // Deep nesting in an ignored key is refused, not followed.
  std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(json3_cues(deep));
}

TEST(Json3Test, AutomaticCaptionsInYouTubesShape) {
  auto cues = json3_cues(fixture("auto_captions.json3"));
  ASSERT_TRUE(cues) << cues.error();
  ASSERT_EQ(cues->size(), 3u);
  EXPECT_EQ((*cues)[0], (TranscriptCue{"so today we are going to", 160, 2480}));
  EXPECT_EQ((*cues)[1], (TranscriptCue{"talk about how rivers carve", 2480, 4960}));
  EXPECT_EQ((*cues)[2].text, "their valleys [Music]");
}

TEST(VideoInfoTest, DetailsAsYtDlpPrintsThem) {
  auto info = read_video_info(
      R"({"id":"dQw4w9WgXcQ","title":"A title","channel":null,"uploader":"Someone","duration":212,)"
      R"("upload_date":"20091025","description":"d","language":"en","live_status":"not_live",)"
      R"("availability":"public","subtitles":{"en":[{"ext":"json3","url":"https://example.invalid"}],"de":[]}})");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->title, "A title");
  EXPECT_FALSE(info->channel);
  EXPECT_EQ(info->duration, 212.0);
  EXPECT_EQ(info->subtitle_languages, (std::vector<std::string>{"de", "en"}));

  auto no_subtitles = read_video_info(R"({"subtitles":null,"duration":12.5})");
  ASSERT_TRUE(no_subtitles);
  EXPECT_TRUE(no_subtitles->subtitle_languages.empty());
  EXPECT_EQ(no_subtitles->duration, 12.5);

  for (const char* bad : {R"({"title":5})", R"({"duration":"212"})", R"({"subtitles":[]})",
                          R"({"title":"a","title":"b"})", R"([])"}) {
    EXPECT_FALSE(read_video_info(bad)) << bad;
  }
  // A repeated key that is not a detail does not matter.
  EXPECT_TRUE(read_video_info(R"({"other":1,"other":2})"));
}

TEST(YtDlpFailureTest, KindsAndMessages) {
  struct Case {
    const char* name;
    std::string errors;
    YtDlpFailure kind;
    std::string message;
  } cases[] = {
      {"empty", "", YtDlpFailure::Other, "YouTube didn't return this video (no details). Try again later."},
      {"a removed video wins over its error line",
       "ERROR: [youtube] abc: VIDEO UNAVAILABLE. This video has been removed by the uploader\n",
       YtDlpFailure::Unavailable, "This video is unavailable: it may have been removed or blocked."},
      {"rate limit in capitals", "ERROR: Unable to download API page: HTTP Error 429: Too Many Requests\n",
       YtDlpFailure::RateLimited, "YouTube is limiting requests right now. Try again in a few minutes."},
      {"the order of testing decides", "Private video\ntoo many requests\n", YtDlpFailure::RateLimited,
       "YouTube is limiting requests right now. Try again in a few minutes."},
      {"bot check", "ERROR: [youtube] x: Sign in to confirm you're not a bot. Use --cookies\n",
       YtDlpFailure::RateLimited, "YouTube is limiting requests right now. Try again in a few minutes."},
      {"bot check, typographic apostrophe", "Sign in to confirm you\u2019re not a bot",
       YtDlpFailure::RateLimited, "YouTube is limiting requests right now. Try again in a few minutes."},
      {"private", "ERROR: [youtube] x: Private video. Sign in if you've been granted access\n",
       YtDlpFailure::Private, "This video is private, so Quilo can't read it."},
      {"age",
       "ERROR: [youtube] x: Sign in to confirm your age. This video may be inappropriate for some users.\n",
       YtDlpFailure::AgeRestricted,
       "This video is age-restricted, so Quilo can't read it without a YouTube sign-in."},
      {"members", "ERROR: [youtube] x: Join this channel to get access to members-only content\n",
       YtDlpFailure::MembersOnly, "This video is for channel members only, so Quilo can't read it."},
      {"network", "ERROR: [youtube] x: Unable to download webpage: <urlopen error timed out>",
       YtDlpFailure::Network, "Quilo couldn't reach YouTube. Check your connection and try again."},
      {"only a time-out", "read timed out", YtDlpFailure::Network,
       "Quilo couldn't reach YouTube. Check your connection and try again."},
      {"first error line, warnings skipped, carriage return dropped",
       "WARNING: something\r\nERROR: [youtube] x: Requested format is not available\r\nERROR: second\n",
       YtDlpFailure::Other,
       "YouTube didn't return this video ([youtube] x: Requested format is not available). Try again later."},
      {"repeated prefix", "ERROR:ERROR:  twice  \n", YtDlpFailure::Other,
       "YouTube didn't return this video (twice). Try again later."},
      {"prefix alone", "ERROR:   \n", YtDlpFailure::Other,
       "YouTube didn't return this video (). Try again later."},
      {"lower case or indented prefixes are no error lines", "error: lower\n ERROR: indented\n",
       YtDlpFailure::Other, "YouTube didn't return this video (no details). Try again later."},
      {"capitals beyond ASCII are not folded", "ÄGE-RESTRICTED \u0130", YtDlpFailure::Other,
       "YouTube didn't return this video (no details). Try again later."},
  };
  for (const auto& c : cases) {
    YtDlpFailure kind = classify_ytdlp_failure(c.errors);
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(ytdlp_failure_message(kind, c.errors), c.message) << c.name;
    core::CoreError error = ytdlp_failure_error(kind, c.errors);
    EXPECT_EQ(error.kind, kind < YtDlpFailure::RateLimited ? core::CoreErrorKind::Unreadable
                                                           : core::CoreErrorKind::Invalid)
        << c.name;
    EXPECT_EQ(error.text, c.message) << c.name;
  }
}

}  // namespace
}  // namespace quilo::ingest::media
