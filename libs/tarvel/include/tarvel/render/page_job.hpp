#pragma once
// One unit of work of a document's raster instance: render a page (or a tile of it) into
// RGBA pixels, or extract its text. Failures come back as values naming the page.

#include <chrono>
#include <compare>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quilo/mupdf/mupdf.hpp"
#include "tarvel/render/context.hpp"
#include "tarvel/render/page_text.hpp"

namespace tarvel::render {

enum class JobKind : std::uint8_t { render = 0, text = 1 };

struct Tile {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend auto operator<=>(const Tile&, const Tile&) = default;
};

constexpr std::uint64_t kPlainPageBit = std::uint64_t{1} << 60;

struct PageJob {
  std::uint64_t page = 0;
  JobKind kind = JobKind::render;
  std::optional<Tile> tile;
  float scale = 1;
  std::uint64_t variant = 0;
  bool quick = false;
  friend bool operator==(const PageJob& a, const PageJob& b);
};

struct PageJobHash {
  std::size_t operator()(const PageJob& job) const;
};

struct JobImage {
  std::vector<std::uint32_t> pixels;
  std::uint32_t width = 0, height = 0;
  std::shared_ptr<const PageText> text;
};

struct JobFailure {
  std::string message;
  bool crashed = false;
};

using JobOutcome = std::variant<JobImage, JobFailure>;

struct PageResult {
  std::vector<std::uint32_t> pixels;
  std::vector<std::uint8_t> warnings;
  std::optional<std::string> error;
  PageJob job;
  std::shared_ptr<const PageText> text;
  std::uint32_t width = 0, height = 0;
  std::uint32_t elapsed_ms = 0;
};

JobOutcome run_page_job(const quilo::mupdf::Document& pages, const DocumentContext& context,
                        const RenderConfig& config, const PageJob& job);
PageResult build_page_result(const PageJob& job, std::chrono::steady_clock::time_point start,
                             JobOutcome outcome, std::vector<std::uint8_t> warnings);
std::string panic_message(const std::exception_ptr& error);

}  // namespace tarvel::render
