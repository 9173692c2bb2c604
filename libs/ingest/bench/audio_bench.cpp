// Decodes and resamples ten minutes of speech (AAC at 44.1 kHz, stereo, in MP4, as yt-dlp
// downloads it) into 16 kHz mono, and does the same with `ffmpeg -ar 16000 -ac 1` in the
// same run; prints both speeds in seconds of audio per second and their ratio.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "quilo/ingest/media/audio.hpp"
#include "quilo/platform/process.hpp"

namespace {
namespace fs = std::filesystem;
using quilo::ingest::media::open_audio_stream;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool shell(const std::string& command) {
  auto status = quilo::platform::system_status(std::system(command.c_str()));
  return status && status->code == 0;
}

// Ten minutes of the whisper.cpp package's speech sample, looped and re-encoded.
fs::path make_input() {
  fs::path dir =
      fs::temp_directory_path() / fmt::format("quilo-audio-bench-{}", quilo::platform::process_id());
  fs::create_directories(dir);
  fs::path file = dir / "speech.m4a";
  std::string cmd = fmt::format(
      "ffmpeg -nostdin -y -v error -stream_loop 60 -i '{}/jfk.wav' -t 600 -ar 44100 -ac 2 -c:a aac -b:a 128k '{}'",
      QUILO_WHISPER_SAMPLES, file.string());
  return shell(cmd) ? file : fs::path();
}

void BM_DecodeAndResample(benchmark::State& state) {
  fs::path input = make_input();
  if (input.empty()) {
    state.SkipWithError("ffmpeg could not make the input file");
    return;
  }
  double ours = 0;
  std::uint64_t samples = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto stream = open_audio_stream(input);
    if (!stream) {
      state.SkipWithError(stream.error().display().c_str());
      return;
    }
    samples = 0;
    while (!stream->finished()) {
      if (!stream->decode_next()) break;
      samples += stream->pending().size();
      stream->pending().clear();
    }
    ours += seconds_since(start);
    ++runs;
  }
  const double audio_seconds = static_cast<double>(samples) / 16000.0;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = shell(
      fmt::format("ffmpeg -nostdin -y -v error -i '{}' -ar 16000 -ac 1 -f f32le /dev/null", input.string()));
  const double theirs = seconds_since(start);
  fs::remove_all(input.parent_path());
  if (!ok) {
    state.SkipWithError("ffmpeg failed on the input file");
    return;
  }
  const double ours_speed = audio_seconds / (ours / static_cast<double>(runs));
  const double theirs_speed = audio_seconds / theirs;
  state.counters["ours_audio_s_per_s"] = ours_speed;
  state.counters["ffmpeg_audio_s_per_s"] = theirs_speed;
  fmt::print(
      "decode and resample {:.0f} s of 44.1 kHz stereo AAC to 16 kHz mono: ours {:.0f} s/s, "
      "ffmpeg -ar 16000 -ac 1 {:.0f} s/s, ratio {:.2f}\n",
      audio_seconds, ours_speed, theirs_speed, ours_speed / theirs_speed);
}
BENCHMARK(BM_DecodeAndResample)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
