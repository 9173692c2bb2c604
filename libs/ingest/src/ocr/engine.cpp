#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <thread>

#include "engine_impl.hpp"
#include "quilo/base/text.hpp"

namespace quilo::ingest {

namespace {

namespace fs = std::filesystem;
using ocr::PixelBox;

// Lines read with a mean character confidence below this are dropped as noise.
constexpr float kMinLineConfidence = 0.5f;
// Items and columns of one recogniser run: bounds the input and the output
// (items × columns / 8 steps × classes floats).
constexpr std::size_t kBatchItems = 6;
constexpr std::size_t kBatchColumns = 9600;

std::uint64_t thread_count(std::uint64_t wanted) {
  if (wanted > 0) return wanted;
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : std::max(1u, n / 2);
}

onnx::SessionOptions session_options(const OcrSettings& settings) {
  onnx::SessionOptions o;
  o.optimization = onnx::GraphOptimization::All;
  o.intra_op_threads = thread_count(settings.threads);
  o.prefer_cpu = true;
  return o;
}

[[nodiscard]] std::expected<onnx::Session, std::string> open_session(const fs::path& path,
                                                                     const OcrSettings& settings) {
  auto env = onnx::environment();
  if (!env) return std::unexpected(env.error().message);
  auto session = onnx::Session::create(**env, path, session_options(settings));
  if (!session) return std::unexpected(session.error().message);
  if (session->input_names().size() != 1 || session->output_names().empty()) {
    return std::unexpected(fmt::format("{} is not a model of one image input", path.filename().string()));
  }
  return std::move(*session);
}

// Runs a session on one float tensor and returns its first output.
[[nodiscard]] std::expected<onnx::FloatTensor, std::string> run_one(onnx::Session& session,
                                                                    std::vector<std::int64_t> shape,
                                                                    std::vector<float> data) {
  auto tensor = onnx::Tensor::float32(std::move(shape), std::move(data));
  if (!tensor) return std::unexpected(tensor.error().message);
  const onnx::NamedTensor input{session.input_names()[0], &*tensor};
  const std::string output = session.output_names()[0];
  auto values = session.run(std::span(&input, 1), std::span(&output, 1));
  if (!values) return std::unexpected(values.error().message);
  if (values->empty()) return std::unexpected(std::string("the network gave no output"));
  auto floats = (*values)[0].floats();
  if (!floats) return std::unexpected(floats.error().message);
  return std::move(*floats);
}

}  // namespace

OcrEngine::OcrEngine(onnx::Session detector, onnx::Session recogniser, OcrSettings settings)
    : detector_(std::move(detector)), recogniser_(std::move(recogniser)), settings_(settings) {
  touch();
}

std::expected<int, std::string> OcrEngine::probe_classes() const {
  const std::size_t n = 3 * static_cast<std::size_t>(ocr::kLineHeight) * ocr::kMinLineWidth;
  auto out = run_one(recogniser_, {1, 3, ocr::kLineHeight, ocr::kMinLineWidth}, std::vector<float>(n, 1.0f));
  if (!out) return std::unexpected(out.error());
  if (out->shape.size() != 3 || out->shape[2] <= 0) {
    return std::unexpected(std::string("the recognition model does not give one row of class scores a step"));
  }
  return static_cast<int>(out->shape[2]);
}

std::expected<std::vector<OcrEngine::Line>, std::string> OcrEngine::read(OcrImage image) const {
  if (image.width == 0 || image.height == 0) return std::vector<Line>{};
  const ocr::RgbaView view{image.pixels.data(), image.width, image.height};

  ocr::DetectionSettings det;
  det.max_side = std::max(32, settings_.detection_side);
  ocr::DetectionInput input = ocr::prepare_detection(view, det);
  const int width = input.width, height = input.height;
  auto map = run_one(detector_, {1, 3, height, width}, std::move(input.planes));
  if (!map) return std::unexpected(map.error());
  const auto& shape = map->shape;
  if (shape.size() != 4 || shape[0] != 1 || shape[1] != 1 || shape[2] <= 0 || shape[3] <= 0 ||
      static_cast<std::size_t>(shape[2] * shape[3]) != map->data.size()) {
    return std::unexpected(std::string("the detection model's output is not one probability map"));
  }
  // The map may come out at another size than the input; scale to the map's own.
  const int map_w = static_cast<int>(shape[3]), map_h = static_cast<int>(shape[2]);
  const float sx = input.scale_x * static_cast<float>(map_w) / static_cast<float>(width);
  const float sy = input.scale_y * static_cast<float>(map_h) / static_cast<float>(height);
  const std::vector<ocr::TextBox> boxes = ocr::split_at_gutters(
      view, ocr::boxes_from_map(map->data, map_w, map_h, sx, sy, static_cast<int>(image.width),
                                static_cast<int>(image.height), det));
  map->data = {};
  std::vector<PixelBox> cores;
  cores.reserve(boxes.size());
  for (const auto& b : boxes) cores.push_back(b.core);
  std::vector<ocr::TextBox> ordered;
  ordered.reserve(boxes.size());
  for (std::size_t i : ocr::reading_order(cores)) ordered.push_back(boxes[i]);
  return recognise(view, ordered);
}

std::expected<std::vector<OcrEngine::Line>, std::string> OcrEngine::recognise(
    ocr::RgbaView image, const std::vector<ocr::TextBox>& found) const {
  std::vector<PixelBox> boxes;
  boxes.reserve(found.size());
  for (const auto& f : found) boxes.push_back(f.box);
  const auto characters = ocr::recognition_characters();
  const int classes = static_cast<int>(characters.size()) + 2;
  std::vector<Line> lines(boxes.size());
  std::vector<int> widths(boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) widths[i] = ocr::line_width(boxes[i]);
  // Lines of like width run together, so that little of a batch is padding.
  std::vector<std::size_t> by_width(boxes.size());
  std::iota(by_width.begin(), by_width.end(), std::size_t{0});
  std::stable_sort(by_width.begin(), by_width.end(),
                   [&](std::size_t a, std::size_t b) { return widths[a] < widths[b]; });

  std::size_t next = 0;
  while (next < by_width.size()) {
    std::size_t end = next + 1;
    while (end < by_width.size() && end - next < kBatchItems) {
      const auto columns = static_cast<std::size_t>(std::max(ocr::kMinLineWidth, widths[by_width[end]]));
      if (columns * (end - next + 1) > kBatchColumns) break;
      ++end;
    }
    const int batch_width = std::max(ocr::kMinLineWidth, widths[by_width[end - 1]]);
    const std::size_t n = end - next;
    const std::size_t item = 3 * static_cast<std::size_t>(ocr::kLineHeight) * batch_width;
    std::vector<float> data(n * item, 0.0f);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = by_width[next + k];
      ocr::prepare_line(image, boxes[i], widths[i], batch_width, data.data() + k * item);
    }
    auto out = run_one(recogniser_, {static_cast<std::int64_t>(n), 3, ocr::kLineHeight, batch_width},
                       std::move(data));
    if (!out) return std::unexpected(out.error());
    const auto& shape = out->shape;
    if (shape.size() != 3 || shape[0] != static_cast<std::int64_t>(n) || shape[1] <= 0 ||
        shape[2] != classes) {
      return std::unexpected(
          fmt::format("the recognition model gives {} classes a step, not the {} of its character list",
                      shape.size() == 3 ? shape[2] : 0, classes));
    }
    const int steps = static_cast<int>(shape[1]);
    const std::size_t per_item = static_cast<std::size_t>(steps) * classes;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = by_width[next + k];
      auto chars =
          ocr::ctc_greedy(std::span(out->data).subspan(k * per_item, per_item), steps, classes, characters);
      if (chars.empty()) continue;
      float confidence = 0;
      for (const auto& c : chars) confidence += c.confidence;
      if (confidence / static_cast<float>(chars.size()) < kMinLineConfidence) continue;
      // A step covers batch_width / steps columns of the scaled line; a column of the scaled
      // line covers box width / line width pixels of the image.
      const PixelBox& box = boxes[i];
      const double per_step = static_cast<double>(batch_width) / steps * box.width() / widths[i];
      ocr::add_word_spaces(chars, ocr::word_spaces(image, found[i].core), [&](const ocr::DecodedChar& c) {
        return box.left + (c.first_step + c.last_step + 1) / 2.0 * per_step;
      });
      Line line;
      line.reserve(chars.size());
      for (const auto& c : chars) {
        PixelBox b = box;
        b.left =
            std::clamp(box.left + static_cast<int>(std::floor(c.first_step * per_step)), box.left, box.right);
        b.right = std::clamp(box.left + static_cast<int>(std::ceil((c.last_step + 1) * per_step)), b.left,
                             box.right);
        line.push_back({c.text, b});
      }
      lines[i] = std::move(line);
    }
    next = end;
  }
  return lines;
}

core::Result<std::shared_ptr<OcrEngine>> start_ocr_engine(const fs::path& detection,
                                                          const fs::path& recognition,
                                                          const OcrSettings& settings) {
  auto det = open_session(detection, settings);
  if (!det)
    return std::unexpected(core::CoreError::invalid(fmt::format("OCR model doesn't load: {}", det.error())));
  auto rec = open_session(recognition, settings);
  if (!rec)
    return std::unexpected(core::CoreError::invalid(fmt::format("OCR model doesn't load: {}", rec.error())));
  auto engine = std::make_shared<OcrEngine>(std::move(*det), std::move(*rec), settings);
  auto classes = engine->probe_classes();
  if (!classes) {
    return std::unexpected(
        core::CoreError::invalid(fmt::format("the OCR engine didn't start: {}", classes.error())));
  }
  const auto expected = static_cast<int>(ocr::recognition_characters().size()) + 2;
  if (*classes != expected) {
    return std::unexpected(core::CoreError::invalid(
        fmt::format("the OCR engine didn't start: the recognition model reads {} classes, not the {} of its "
                    "character list",
                    *classes, expected)));
  }
  return engine;
}

std::expected<void, std::string> try_load_ocr_model(const fs::path& model) {
  auto env = onnx::environment();
  if (!env) return std::unexpected(env.error().message);
  auto session = onnx::Session::create(**env, model, session_options(OcrSettings{.threads = 1}));
  if (!session) return std::unexpected(session.error().message);
  return {};
}

core::Result<std::vector<OcrLine>> ocr_page_lines(const OcrEngine& engine, OcrImage image) {
  const auto failed = [](std::string why) {
    return std::unexpected(core::CoreError::invalid(fmt::format("OCR failed: {}", why)));
  };
  const std::uint64_t pixels = static_cast<std::uint64_t>(image.width) * image.height;
  if (image.width > kOcrMaxSide || image.height > kOcrMaxSide || pixels > kOcrMaxPixels) {
    return failed(fmt::format("the page image is too large ({} × {} pixels)", image.width, image.height));
  }
  if (image.pixels.size() != pixels * 4) {
    return failed(fmt::format("the page image holds {} bytes, not the {} of {} × {} RGBA pixels",
                              image.pixels.size(), pixels * 4, image.width, image.height));
  }
  engine.touch();
  auto read = engine.read(image);
  engine.touch();
  if (!read) return failed(std::move(read).error());

  std::vector<OcrLine> lines;
  for (const OcrEngine::Line& line : *read) {
    if (line.empty()) continue;
    std::string joined;
    for (const auto& c : line) joined += c.text;
    const std::string_view trimmed = text::trim_white_space(joined);
    if (text::count_code_points(trimmed) < 2) continue;
    // The box of the characters that show: spaces at either end are trimmed off the text.
    std::optional<PixelBox> shown;
    for (const auto& c : line) {
      if (text::is_blank(c.text)) continue;
      if (!shown) {
        shown = c.box;
        continue;
      }
      PixelBox& box = *shown;
      box.left = std::min(box.left, c.box.left);
      box.top = std::min(box.top, c.box.top);
      box.right = std::max(box.right, c.box.right);
      box.bottom = std::max(box.bottom, c.box.bottom);
    }
    const PixelBox& box = *shown;
    lines.push_back({std::string(trimmed), static_cast<float>(box.left), static_cast<float>(box.right),
                     static_cast<float>(box.top), static_cast<float>(box.bottom)});
  }
  return lines;
}

}  // namespace quilo::ingest
