#include <algorithm>
#include <cmath>

#include "quilo/base/error.hpp"
#include "quilo/base/text.hpp"
#include "quilo/ingest/media/audio.hpp"

namespace quilo::ingest::media {
namespace {

bool is_blank_marker(std::string_view text) {
  constexpr std::string_view kMarker = "[blank_audio]";
  if (text.size() != kMarker.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kMarker[i]) return false;
  }
  return true;
}

// Unloads the model on every way out of a transcription.
struct Unloader {
  Transcriber& transcriber;
  ~Unloader() { transcriber.unload(); }
};

}  // namespace

std::optional<std::size_t> quiet_cut_point(std::span<const float> piece) {
  const std::size_t span = std::min(piece.size() / 4, kCutSpan);
  const std::size_t start = piece.size() - span;
  std::optional<std::size_t> best;
  double best_sum = 0;
  for (std::size_t w = start; w + kQuietWindow <= piece.size(); w += kQuietWindow) {
    double sum = 0;
    for (std::size_t i = w; i < w + kQuietWindow; ++i) sum += std::fabs(piece[i]);
    if (!best || sum < best_sum) best = w, best_sum = sum;
  }
  if (!best) return std::nullopt;
  return *best + kQuietWindow / 2;
}

Cancellable<TranscribedAudio> transcribe_audio(AudioStream stream, Transcriber& transcriber,
                                               std::optional<std::string_view> language,
                                               std::optional<std::uint64_t> expected_samples,
                                               const ProgressFn& progress, const CancelProbe& cancelled) {
  Unloader unload{transcriber};
  const std::optional<std::uint64_t> expected =
      stream.total_known() ? std::optional<std::uint64_t>(stream.total_samples()) : expected_samples;
  std::vector<float> piece;
  std::uint64_t done = 0;
  TranscribedAudio result;

  // The fraction of the whole reached after `samples` more than `done`.
  auto overall = [&](double samples) {
    double reached = static_cast<double>(done) + samples;
    double total = std::max(expected ? static_cast<double>(*expected) : 0.0,
                            static_cast<double>(done) + static_cast<double>(piece.size()));
    if (total <= 0) total = 1;
    return static_cast<float>(std::min(1.0, reached / total));
  };

  while (true) {
    if (cancelled && cancelled()) return std::optional<TranscribedAudio>();

    // Fill the piece, decoding only as far as it needs.
    while (piece.size() < kPieceLimit) {
      auto& pending = stream.pending();
      if (!pending.empty()) {
        std::size_t n = std::min(pending.size(), kPieceLimit - piece.size());
        piece.insert(piece.end(), pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      } else if (!stream.finished()) {
        QUILO_TRY_VOID(stream.decode_next());
      } else {
        break;
      }
    }
    if (piece.empty()) return result;

    std::vector<float> carry;
    const bool more = !stream.finished() || !stream.pending().empty();
    if (piece.size() >= kPieceLimit && more) {
      if (auto cut = quiet_cut_point(piece)) {
        carry.assign(piece.begin() + static_cast<std::ptrdiff_t>(*cut), piece.end());
        piece.resize(*cut);
      }
    }

    std::optional<std::string_view> piece_language = language;
    if (!piece_language && result.language) piece_language = *result.language;
    const double piece_length = static_cast<double>(piece.size());
    ProgressFn piece_progress = [&](float f) {
      if (progress) progress(overall(std::clamp(static_cast<double>(f), 0.0, 1.0) * piece_length));
    };
    auto chunk = transcriber.transcribe(piece, piece_language, piece_progress, cancelled);
    if (!chunk) return std::unexpected(std::move(chunk).error());
    if (!*chunk) return std::optional<TranscribedAudio>();
    if (!result.language && (*chunk)->language) result.language = (*chunk)->language;

    const std::int64_t offset = static_cast<std::int64_t>(done / 16);
    const std::int64_t piece_ms = static_cast<std::int64_t>(piece.size() / 16);
    for (const SpeechSegment& segment : (*chunk)->segments) {
      std::string_view text = text::trim_white_space(segment.text);
      if (text.empty() || is_blank_marker(text)) continue;
      std::int64_t start = segment.start_ms < 0 ? 0 : std::min(segment.start_ms, piece_ms);
      std::int64_t end = segment.end_ms < start ? start : std::min(segment.end_ms, piece_ms);
      result.cues.push_back({std::string(text), offset + start, offset + end});
    }
    if (progress) progress(overall(piece_length));

    if (!more && carry.empty()) return result;
    done += piece.size();
    piece = std::move(carry);
  }
}

}  // namespace quilo::ingest::media
