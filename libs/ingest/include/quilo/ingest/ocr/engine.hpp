#pragma once
// The OCR engine: a text detector and a line recogniser, two neural networks run on the CPU
// through ONNX Runtime, and the OCR of one rendered page image into text lines with boxes.
//
//   auto engine = QUILO_TRY(start_ocr_engine(dir / "text-detection.onnx",
//                                            dir / "text-recognition.onnx", {}));
//   auto lines = QUILO_TRY(ocr_page_lines(*engine, {image.pixels, image.width, image.height}));
//
// The detector scores every pixel of the page as text or not; each region of text becomes a
// box, and the boxes are put in reading order (columns one after the other). The recogniser
// reads each box as one line with the character list it was trained on, which is built into
// the program. An engine is read-only once started: several threads may run OCR with it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quilo/core/error.hpp"

namespace quilo::ingest {

// One recognised line: its text, trimmed, of at least two characters, and its box in image
// pixels (top and bottom measured downward from the image's top).
struct OcrLine {
  std::string text;
  float left = 0;
  float right = 0;
  float top = 0;
  float bottom = 0;
  friend bool operator==(const OcrLine&, const OcrLine&) = default;
};

// A borrowed 8-bit RGBA image, rows top to bottom, each exactly 4 × width bytes.
struct OcrImage {
  std::span<const std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The largest page image the engine reads (a little over the page renderer's budget of
// 12,000,000 pixels, which rounding may pass), and the longest side.
inline constexpr std::uint64_t kOcrMaxPixels = 12'500'000;
inline constexpr std::uint32_t kOcrMaxSide = 20'000;

struct OcrSettings {
  // Threads one network operator may use; 0: half the logical processors.
  std::uint64_t threads = 0;
  // The detector reads the page scaled down to at most this many pixels on its longer side.
  int detection_side = 1600;
};

class OcrEngine;

// Loads the two models and builds the engine. A model that does not load fails with Invalid
// "OCR model doesn't load: {ONNX Runtime's message}"; models that load but are not a detector
// and a recogniser of the expected shape fail with Invalid "the OCR engine didn't start: {}".
[[nodiscard]] core::Result<std::shared_ptr<OcrEngine>> start_ocr_engine(
    const std::filesystem::path& detection, const std::filesystem::path& recognition,
    const OcrSettings& settings);

// Checks that a file loads as a model at all (the trial load of a download). The failure is
// ONNX Runtime's message.
[[nodiscard]] std::expected<void, std::string> try_load_ocr_model(const std::filesystem::path& model);

// The lines of one page image in reading order. Fails with Invalid "OCR failed: {}" when the
// image is not a well-formed RGBA image within the bounds above, or a network fails.
[[nodiscard]] core::Result<std::vector<OcrLine>> ocr_page_lines(const OcrEngine& engine, OcrImage image);

}  // namespace quilo::ingest
