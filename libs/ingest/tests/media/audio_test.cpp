// Decoding audio into 16 kHz mono samples and transcribing it piece by piece.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numeric>

#include "media_support.hpp"
#include "quilo/ingest/media/audio.hpp"

namespace quilo::ingest::media {
namespace {
namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::chunk;
using testing::ffmpeg_file;
using testing::ffmpeg_samples;
using testing::jfk_wav;
using testing::ScriptedTranscriber;

// 11 s of speech as the AAC in MP4 that yt-dlp downloads.
fs::path jfk_m4a() {
  return ffmpeg_file("jfk.m4a", {"-i", jfk_wav().string(), "-c:a", "aac", "-b:a", "64k"});
}
// The same speech 56 times over: 616 s, longer than one piece.
fs::path long_speech_m4a() {
  return ffmpeg_file("jfk-616s.m4a",
                     {"-stream_loop", "55", "-i", jfk_wav().string(), "-c:a", "aac", "-b:a", "32k"});
}

std::vector<float> decode_all(AudioStream& stream) {
  std::vector<float> all;
  while (!stream.finished()) {
    auto step = stream.decode_next();
    EXPECT_TRUE(step) << step.error().display();
    if (!step) break;
    all.insert(all.end(), stream.pending().begin(), stream.pending().end());
    stream.pending().clear();
  }
  return all;
}

double rms(std::span<const float> samples) {
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

// What the decoder gives for the 11 s of speech: 172 frames of 1,024 samples.
constexpr std::size_t kJfkSamples = 176128;

TEST(AudioStreamTest, AtSixteenKilohertzTheDecodedSamplesPassUnchanged) {
  auto stream = open_audio_stream(jfk_m4a());
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_TRUE(stream->total_known());
  EXPECT_EQ(stream->total_samples(), 176000u);  // 11 s
  std::vector<float> ours = decode_all(*stream);
  std::vector<float> reference = ffmpeg_samples(jfk_m4a(), {});
  ASSERT_EQ(ours.size(), kJfkSamples);
  ASSERT_EQ(ours.size(), reference.size());
  EXPECT_EQ(ours, reference);
}

TEST(AudioStreamTest, ResamplingGivesExactlyTheLengthOfTheInput) {
  // Every decoded frame at 44.1 kHz gives its share of 16 kHz samples, the resampler's tail
  // included and nothing of its delay in front: floor(frames * 16000 / 44100).
  fs::path file = ffmpeg_file(
      "sine-44k-10s.m4a", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=10", "-c:a",
                           "aac", "-b:a", "96k"});
  const std::size_t frames = ffmpeg_samples(file, {}).size();
  ASSERT_GE(frames, 441000u);
  auto stream = open_audio_stream(file);
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ(stream->total_samples(), 160000u);  // the container states 441,000 frames
  std::vector<float> ours = decode_all(*stream);
  ASSERT_EQ(ours.size(), frames * 16000 / 44100);
  std::vector<float> reference = ffmpeg_samples(file, {"-ar", "16000"});
  ASSERT_GE(reference.size(), 159000u);
  double worst = 0;
  for (std::size_t i = 1000; i < 159000; ++i)
    worst = std::max(worst, double(std::fabs(ours[i] - reference[i])));
  EXPECT_LT(worst, 0.01);  // aligned with the input: no shift against the reference
  EXPECT_NEAR(rms(std::span(ours).subspan(150000, 9000)), 0.125 / std::sqrt(2.0), 0.01);  // the tail is there
}

TEST(AudioStreamTest, ChannelsAreMixedDownToTheirMean) {
  // Left and right in opposite phase cancel out; in the same phase they stay.
  fs::path opposite = ffmpeg_file(
      "opposite.m4a", {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*500*t)|-0.5*sin(2*PI*500*t):s=16000:d=2",
                       "-c:a", "aac", "-b:a", "128k"});
  fs::path same = ffmpeg_file(
      "same.m4a", {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*500*t)|0.5*sin(2*PI*500*t):s=16000:d=2",
                   "-c:a", "aac", "-b:a", "128k"});
  auto a = open_audio_stream(opposite);
  auto b = open_audio_stream(same);
  ASSERT_TRUE(a && b);
  std::vector<float> cancelled = decode_all(*a);
  std::vector<float> kept = decode_all(*b);
  ASSERT_EQ(cancelled.size(), ffmpeg_samples(opposite, {"-ac", "1"}).size());
  EXPECT_LT(rms(cancelled), 0.02);
  EXPECT_NEAR(rms(kept), 0.5 / std::sqrt(2.0), 0.02);
}

TEST(AudioStreamTest, FilesInOtherFormatsAreRefusedWithOneSentence) {
  fs::path dir = testing::scratch_dir("media-audio", "formats");
  std::ofstream(dir / "notes.m4a") << "these are not audio bytes at all";
  {
    std::ifstream in(jfk_m4a(), std::ios::binary);
    std::string head(1000, '\0');
    in.read(head.data(), 1000);
    std::ofstream(dir / "cut.m4a", std::ios::binary) << head;
  }
  struct Case {
    std::string name;
    fs::path file;
  } cases[] = {
      {"opus in webm", ffmpeg_file("speech.webm", {"-i", jfk_wav().string(), "-c:a", "libopus"})},
      {"lossless in mp4", ffmpeg_file("speech-alac.m4a", {"-i", jfk_wav().string(), "-c:a", "alac"})},
      {"not audio", dir / "notes.m4a"},
      {"cut short before its index", dir / "cut.m4a"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    auto stream = open_audio_stream(c.file);
    ASSERT_FALSE(stream) << c.name;
    EXPECT_EQ(stream.error().kind, core::CoreErrorKind::Unreadable) << c.name;
    EXPECT_EQ(stream.error().display(),
              "This video has no captions, and its audio is in a format Quilo can't transcribe yet.")
        << c.name;
    EXPECT_EQ(log.count("audio not supported: "), 1) << c.name << "\n" << log.text();
  }
  auto missing = open_audio_stream(dir / "missing.m4a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::CoreErrorKind::Io);
  EXPECT_EQ(missing.error().io, std::errc::no_such_file_or_directory);
}

TEST(AudioStreamTest, MalformedPacketsInTheMiddleAreSkipped) {
  fs::path dir = testing::scratch_dir("media-audio", "malformed");
  std::string bytes;
  {
    std::ifstream in(jfk_m4a(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t mdat = bytes.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  std::size_t middle = mdat + (bytes.size() - mdat) / 2;
  for (std::size_t i = middle; i < middle + 600; ++i) bytes[i] = static_cast<char>(0xFF);
  std::ofstream(dir / "broken.m4a", std::ios::binary) << bytes;
  auto stream = open_audio_stream(dir / "broken.m4a");
  ASSERT_TRUE(stream);
  std::vector<float> samples = decode_all(*stream);
  EXPECT_GT(samples.size(), kJfkSamples - 8 * 1024);
  EXPECT_LE(samples.size(), kJfkSamples);
}

TEST(QuietCutTest, TheQuietestWindowOfTheLastStretch) {
  auto noise = [](std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = (i % 7 < 3) ? 0.3f : -0.2f;
    return v;
  };
  // A full piece whose last 10 s are silent: the first window of the span wins.
  std::vector<float> full = noise(kPieceLimit);
  std::fill(full.end() - 160000, full.end(), 0.0f);
  EXPECT_EQ(quiet_cut_point(full), std::optional<std::size_t>(9'440'800));
  // One quiet window in the span, however late.
  std::vector<float> one = noise(kPieceLimit);
  std::fill(one.end() - 3200, one.end() - 1600, 0.01f);
  EXPECT_EQ(quiet_cut_point(one), std::optional<std::size_t>(kPieceLimit - 3200 + 800));
  // Nothing before the span counts, however quiet.
  std::vector<float> before = noise(kPieceLimit);
  std::fill(before.end() - 170000, before.end() - 160000, 0.0f);
  EXPECT_GE(*quiet_cut_point(before), kPieceLimit - 160000);
  // A short piece searches its last quarter; one too short for a window has no cut.
  std::vector<float> short_piece = noise(64000);
  std::fill(short_piece.begin() + 50000, short_piece.begin() + 51600, 0.0f);
  EXPECT_EQ(quiet_cut_point(short_piece), std::optional<std::size_t>(48000 + 1600 + 800));
  EXPECT_EQ(quiet_cut_point(noise(6000)), std::nullopt);
}

TEST(TranscribeAudioTest, ShortAudioIsOnePieceAndSegmentsBecomeCues) {
  auto stream = open_audio_stream(jfk_m4a());
  ASSERT_TRUE(stream);
  ScriptedTranscriber t;
  t.answer = [](std::size_t, std::span<const float>) {
    return chunk({{"  And so, my fellow Americans ", 100, 3000},
                  {"[BLANK_AUDIO]", 3000, 4000},
                  {" [Blank_Audio] ", 3000, 4000},
                  {"[blank_audio] ask not", 4000, 5000},
                  {"   ", 5000, 5100},
                  {"early", -20, 50},
                  {"late", 10000, 999999},
                  {"backwards", 800, 100}},
                 "en");
  };
  std::vector<float> progress;
  auto r = transcribe_audio(
      std::move(*stream), t, std::nullopt, std::nullopt, [&](float f) { progress.push_back(f); },
      [] { return false; });
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(*r);
  EXPECT_EQ(t.piece_sizes, std::vector<std::size_t>{kJfkSamples});
  EXPECT_EQ(t.languages, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ((*r)->language, "en");
  EXPECT_EQ((*r)->cues, (std::vector<TranscriptCue>{{"And so, my fellow Americans", 100, 3000},
                                                    {"[blank_audio] ask not", 4000, 5000},
                                                    {"early", 0, 50},
                                                    {"late", 10000, kJfkSamples / 16},
                                                    {"backwards", 800, 800}}));
  // The piece is longer than the stated 11 s, so it counts as the whole.
  EXPECT_EQ(progress, (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(t.unloads, 1);
}

TEST(TranscribeAudioTest, LongSpeechIsCutInAPauseAndTimesContinueAcrossPieces) {
  auto stream = open_audio_stream(long_speech_m4a());
  ASSERT_TRUE(stream);
  const std::uint64_t total = stream->total_samples();
  ASSERT_GT(total, kPieceLimit);
  ScriptedTranscriber t;
  std::vector<float> cut_window;
  double piece_level = 0;
  t.answer = [&](std::size_t piece, std::span<const float> samples) {
    if (piece == 0) {
      cut_window.assign(samples.end() - 800, samples.end());
      piece_level = rms(samples);
    }
    return chunk({{"start", 0, 1000}, {"end", 1000, 2000}},
                 piece == 0 ? std::optional<std::string>("en") : "de");
  };
  std::vector<float> progress;
  auto r = transcribe_audio(
      std::move(*stream), t, std::nullopt, std::nullopt, [&](float f) { progress.push_back(f); },
      [] { return false; });
  ASSERT_TRUE(r && *r);
  ASSERT_EQ(t.piece_sizes.size(), 2u);
  const std::size_t first = t.piece_sizes[0];
  EXPECT_GE(first, kPieceLimit - kCutSpan + kQuietWindow / 2);
  EXPECT_LT(first, kPieceLimit);
  EXPECT_EQ((first - (kPieceLimit - kCutSpan)) % kQuietWindow, kQuietWindow / 2);
  EXPECT_EQ(first + t.piece_sizes[1], total);
  // The cut falls in a pause of the speech.
  EXPECT_LT(rms(cut_window), piece_level / 10) << rms(cut_window) << " against " << piece_level;
  // The first piece's language goes on to the next; the second's is not taken.
  EXPECT_EQ(t.languages, (std::vector<std::optional<std::string>>{std::nullopt, "en"}));
  EXPECT_EQ((*r)->language, "en");
  const std::int64_t offset = static_cast<std::int64_t>(first / 16);
  EXPECT_EQ((*r)->cues, (std::vector<TranscriptCue>{{"start", 0, 1000},
                                                    {"end", 1000, 2000},
                                                    {"start", offset, offset + 1000},
                                                    {"end", offset + 1000, offset + 2000}}));
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_NEAR(progress[0], (0.5 * double(first)) / double(total), 1e-6);
  EXPECT_NEAR(progress[1], double(first) / double(total), 1e-6);
  EXPECT_FLOAT_EQ(progress[3], 1.0f);
  EXPECT_EQ(t.unloads, 1);
}

TEST(TranscribeAudioTest, TheCallersLanguageServesEveryPieceAndAPieceWithoutOneLeavesTheNextToDetect) {
  for (bool given : {true, false}) {
    auto stream = open_audio_stream(long_speech_m4a());
    ASSERT_TRUE(stream);
    ScriptedTranscriber t;
    t.answer = [](std::size_t piece, std::span<const float>) {
      return chunk({}, piece == 0 ? std::nullopt : std::optional<std::string>("fr"));
    };
    auto r = transcribe_audio(
        std::move(*stream), t, given ? std::optional<std::string_view>("de") : std::nullopt, std::nullopt,
        [](float) {}, [] { return false; });
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((*r)->cues.empty());
    if (given) {
      EXPECT_EQ(t.languages, (std::vector<std::optional<std::string>>{"de", "de"}));
    } else {
      EXPECT_EQ(t.languages, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
      EXPECT_EQ((*r)->language, "fr");
    }
  }
}

TEST(TranscribeAudioTest, CancellationAndFailuresStillReleaseTheModel) {
  struct Case {
    const char* name;
    bool cancel_before;
    std::function<Cancellable<TranscribedChunk>(std::size_t, std::span<const float>)> answer;
    bool cancelled;
    std::size_t calls;
  } cases[] = {
      {"cancelled before the first piece", true, nullptr, true, 0},
      {"cancelled while transcribing", false,
       [](std::size_t, std::span<const float>) { return Cancellable<TranscribedChunk>(std::nullopt); }, true,
       1},
      {"the transcriber fails", false,
       [](std::size_t, std::span<const float>) {
         return Cancellable<TranscribedChunk>(
             std::unexpected(core::CoreError::invalid("transcription: broken")));
       },
       false, 1},
  };
  for (const auto& c : cases) {
    auto stream = open_audio_stream(jfk_m4a());
    ASSERT_TRUE(stream);
    ScriptedTranscriber t;
    t.answer = c.answer;
    auto r = transcribe_audio(
        std::move(*stream), t, std::nullopt, std::nullopt, [](float) {}, [&] { return c.cancel_before; });
    if (c.cancelled) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_FALSE(*r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), "invalid input: transcription: broken");
    }
    EXPECT_EQ(t.piece_sizes.size(), c.calls) << c.name;
    EXPECT_EQ(t.unloads, 1) << c.name;
  }
}

}  // namespace
}  // namespace quilo::ingest::media
