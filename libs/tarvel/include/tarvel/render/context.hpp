#pragma once
// What a page job hands to the interpreter, the renderer and the text device.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "quilo/mupdf/mupdf.hpp"

namespace tarvel::render {

using ObjectRef = quilo::mupdf::ObjRef;
using WarningCallback = std::function<void(std::uint8_t kind)>;
using VisibilityOverrides = std::vector<std::pair<ObjectRef, bool>>;
using AppearanceOverrides = std::vector<std::pair<ObjectRef, ObjectRef>>;

inline constexpr std::uint64_t kDefaultLayoutSteps = 500000000;

struct RenderConfig {
  std::optional<std::uint64_t> size_limit;
  std::uint64_t paint = 2;  // byte 0 background kind (2 default white), bytes 5 to 7 red, green, blue
  std::shared_ptr<const void> resources;
  std::shared_ptr<const VisibilityOverrides> visibility_overrides;
  std::shared_ptr<const AppearanceOverrides> appearance_overrides;
  std::shared_ptr<const void> plain_resources;
  bool widgets_only = false;
  bool strict_scale = false;
  bool transparent = false;
  bool system_fonts = false;
  bool third_flag_off = false;
};

struct DocumentContext {
  std::shared_ptr<const quilo::mupdf::FontSource> font_source;
  std::shared_ptr<const WarningCallback> warning_sink;
  std::shared_ptr<const void> optional_handle;
  std::uint64_t size_limit = 1073741824;
  std::shared_ptr<const void> resources;
  std::shared_ptr<const VisibilityOverrides> visibility_overrides;
  std::shared_ptr<const AppearanceOverrides> appearance_overrides;
  bool annotations = true;
  bool widgets_only = false;
  bool third_flag = true;
  bool fourth_flag = false;
  // Bounds on the work of one page job: the interpreter's drawing, and the steps of the text
  // layout whose work grows faster than the page's glyphs. Set, the cancel flag stops a job.
  quilo::mupdf::DrawLimits draw_limits;
  std::uint64_t layout_steps = kDefaultLayoutSteps;
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// Warning codes of one job: interpreter kinds 2 to 5 as codes 0 to 3, each once, in the order
// first seen.
class WarningSink {
 public:
  void record(std::uint8_t kind);
  std::vector<std::uint8_t> take();

 private:
  std::mutex mutex_;
  std::vector<std::uint8_t> codes_;
};

DocumentContext context_from_config(const RenderConfig& config);
DocumentContext make_job_context(const DocumentContext& base, const std::shared_ptr<WarningSink>& sink);
// What the interpreter is told when it draws a page of this context; its warnings go to the
// context's warning sink.
quilo::mupdf::DrawOptions draw_options(const DocumentContext& context);

}  // namespace tarvel::render
