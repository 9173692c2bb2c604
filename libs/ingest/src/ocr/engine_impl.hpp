#pragma once
// The started OCR engine: the two network sessions, and when it was last used, which the
// engine cache reads to unload it when idle.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "quilo/ingest/ocr/engine.hpp"
#include "quilo/onnx/runtime.hpp"
#include "steps.hpp"

namespace quilo::ingest {

using OcrClock = std::function<std::chrono::steady_clock::time_point()>;

class OcrEngine {
 public:
  // One character of a line as the recogniser read it, with its box in image pixels.
  struct Char {
    std::string text;
    ocr::PixelBox box;
  };
  using Line = std::vector<Char>;

  OcrEngine(onnx::Session detector, onnx::Session recogniser, OcrSettings settings);

  // The lines of the image in reading order; lines the recogniser is unsure of are empty.
  [[nodiscard]] std::expected<std::vector<Line>, std::string> read(OcrImage image) const;

  // The clock that use is measured on (the steady clock unless a test sets another).
  void set_clock(OcrClock clock) { clock_ = std::move(clock); }
  std::chrono::steady_clock::time_point now() const { return clock_(); }
  void touch() const { last_use_.store(now().time_since_epoch().count()); }
  std::chrono::steady_clock::time_point last_use() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_use_.load()));
  }

  // The recogniser's class count, found by a trial run at start.
  [[nodiscard]] std::expected<int, std::string> probe_classes() const;

 private:
  [[nodiscard]] std::expected<std::vector<Line>, std::string> recognise(
      ocr::RgbaView image, const std::vector<ocr::TextBox>& boxes) const;

  mutable onnx::Session detector_;
  mutable onnx::Session recogniser_;
  OcrSettings settings_;
  OcrClock clock_ = [] { return std::chrono::steady_clock::now(); };
  mutable std::atomic<std::chrono::steady_clock::rep> last_use_{0};
};

}  // namespace quilo::ingest
