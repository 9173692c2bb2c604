#include "tarvel/render/context.hpp"

#include <algorithm>

#include "tarvel/render/fonts.hpp"

namespace tarvel::render {

void WarningSink::record(std::uint8_t kind) {
  if (kind < 2 || kind > 5) return;
  const auto code = static_cast<std::uint8_t>(kind - 2);
  std::lock_guard lock(mutex_);
  if (std::find(codes_.begin(), codes_.end(), code) == codes_.end()) codes_.push_back(code);
}

std::vector<std::uint8_t> WarningSink::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(codes_, {});
}

DocumentContext context_from_config(const RenderConfig& config) {
  DocumentContext c;
  auto source = std::make_shared<SystemFontSource>(config.system_fonts);
  c.font_source = std::make_shared<const quilo::mupdf::FontSource>(
      [source](const quilo::mupdf::FontRequest& request) { return (*source)(request); });
  c.warning_sink = std::make_shared<const WarningCallback>([](std::uint8_t) {});
  c.size_limit = config.size_limit.value_or(1073741824);
  c.resources = config.resources;
  c.visibility_overrides = config.visibility_overrides;
  c.appearance_overrides = config.appearance_overrides;
  c.annotations = true;
  c.widgets_only = config.widgets_only;
  c.third_flag = !config.third_flag_off;
  c.fourth_flag = false;
  return c;
}

DocumentContext make_job_context(const DocumentContext& base, const std::shared_ptr<WarningSink>& sink) {
  DocumentContext c = base;
  c.warning_sink = std::make_shared<const WarningCallback>([sink](std::uint8_t kind) { sink->record(kind); });
  return c;
}

quilo::mupdf::DrawOptions draw_options(const DocumentContext& context) {
  quilo::mupdf::DrawOptions options;
  options.annotations = context.annotations;
  options.widgets_only = context.widgets_only;
  if (context.visibility_overrides) options.visibility_overrides = *context.visibility_overrides;
  if (context.appearance_overrides) options.appearance_overrides = *context.appearance_overrides;
  options.fonts = context.font_source;
  options.limits = context.draw_limits;
  options.cancel = context.cancel;
  options.warn = [sink = context.warning_sink](std::uint8_t kind) {
    if (sink && *sink) (*sink)(kind);
  };
  return options;
}

}  // namespace tarvel::render
