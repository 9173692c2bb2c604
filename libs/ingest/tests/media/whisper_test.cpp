// The whisper.cpp transcriber with a tiny model of random weights: loading, callbacks,
// cancellation, unloading and the library's log.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "media_support.hpp"
#include "quilo/base/text.hpp"
#include "quilo/ingest/media/whisper.hpp"

namespace quilo::ingest::media {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedLog;

constexpr const char* kMissing =
    "This video has no captions, and Quilo's speech model is missing, so it can't transcribe it. Reinstall Quilo "
    "and try again.";

std::vector<float> speech(std::size_t seconds) {
  std::vector<float> all = testing::ffmpeg_samples(testing::jfk_wav(), {});
  all.resize(std::min(all.size(), seconds * kSpeechRate));
  return all;
}

TEST(WhisperTest, ModelNames) {
  struct Case {
    fs::path path;
    const char* name;
  } cases[] = {{"/models/whisper/ggml-base-q5_1.bin", "ggml-base-q5_1"},
               {"model", "model"},
               {"dir/.hidden", ".hidden"},
               {"a.b.c", "a.b"},
               {"dir/", "whisper"},
               {"", "whisper"}};
  for (const auto& c : cases) EXPECT_EQ(WhisperTranscriber(c.path).model_name(), c.name) << c.path;
}

TEST(WhisperTest, LanguageCodesAsTheLibraryTakesThem) {
  EXPECT_EQ(whisper_language("EN-us"), "en");
  EXPECT_EQ(whisper_language("pt_BR"), "pt");
  EXPECT_EQ(whisper_language("de"), "de");
  EXPECT_EQ(whisper_language("xq"), std::nullopt);
  EXPECT_EQ(whisper_language(""), std::nullopt);
}

TEST(WhisperTest, AMissingOrBrokenModelIsTheMissingModelSentence) {
  fs::path dir = testing::scratch_dir("media-whisper", "missing");
  fs::create_directories(dir / "folder.bin");
  std::ofstream(dir / "garbage.bin") << std::string(5000, 'x');
  std::vector<float> samples(16000, 0.0f);
  for (const char* name : {"absent.bin", "folder.bin", "garbage.bin"}) {
    CapturedLog log;
    WhisperTranscriber t(dir / name);
    auto r = t.transcribe(
        samples, std::nullopt, [](float) {}, [] { return false; });
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, core::CoreErrorKind::Unreadable) << name;
    EXPECT_EQ(r.error().text, kMissing) << name;
    EXPECT_FALSE(t.loaded()) << name;
    EXPECT_EQ(log.count("whisper model didn't load: "), std::string(name) == "garbage.bin" ? 1 : 0)
        << name << "\n"
        << log.text();
  }
}

TEST(WhisperTest, TranscribesWithTheModelLoadedOncePerVideo) {
  CapturedLog log;
  WhisperTranscriber t(QUILO_TINY_WHISPER_MODEL);
  std::vector<float> samples = speech(4);
  std::vector<float> progress;
  auto first = t.transcribe(
      samples, "EN-us", [&](float f) { progress.push_back(f); }, [] { return false; });
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->language, "en");
  for (const auto& s : (*first)->segments) {
    EXPECT_EQ(s.start_ms % 10, 0);
    EXPECT_EQ(s.end_ms % 10, 0);
    EXPECT_EQ(s.text, std::string(text::trim_white_space(s.text)));
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_FLOAT_EQ(progress.back(), 1.0f);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << ::testing::PrintToString(progress);
  EXPECT_TRUE(t.loaded());

  // The next piece of the same video reuses the model; an unknown code lets the library
  // detect the language, which it then reports.
  auto second = t.transcribe(
      samples, "xq", [](float) {}, [] { return false; });
  ASSERT_TRUE(second && *second);
  ASSERT_TRUE((*second)->language);
  EXPECT_TRUE(whisper_language(*(*second)->language));
  // The library's own lines reach our log.
  EXPECT_EQ(log.count("whisper_model_load: loading model"), 1) << log.text();

  t.unload();
  EXPECT_FALSE(t.loaded());
  auto third = t.transcribe(
      samples, std::nullopt, [](float) {}, [] { return false; });
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(log.count("whisper_model_load: loading model"), 2);
}

TEST(WhisperTest, CancellationStopsTheRunAndKeepsTheModel) {
  WhisperTranscriber t(QUILO_TINY_WHISPER_MODEL);
  std::vector<float> samples = speech(11);
  int asked = 0;
  auto started = std::chrono::steady_clock::now();
  auto r = t.transcribe(
      samples, "en", [](float) {}, [&] { return ++asked >= 2; });
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(*r);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(t.loaded());
}

}  // namespace
}  // namespace quilo::ingest::media
