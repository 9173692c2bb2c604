#include "quilo/ingest/intake/registry.hpp"

#include <string>

namespace quilo::ingest {
namespace {
void append(StepRegistry& registry, std::string_view kind, StepHandle step) {
  if (step) registry_entry(registry, kind).push_back(std::move(step));
}
StepHandle make(const std::function<StepHandle()>& maker) { return maker ? maker() : nullptr; }
}  // namespace

std::vector<StepHandle>& registry_entry(StepRegistry& registry, std::string_view kind) {
  auto it = registry.by_kind.find(kind);
  if (it == registry.by_kind.end())
    it = registry.by_kind.emplace(std::string(kind), std::vector<StepHandle>{}).first;
  return it->second;
}

StepRegistry add_fetch_step(StepRegistry registry, std::string_view kind, StepHandle step) {
  append(registry, kind, std::move(step));
  return registry;
}

StepRegistry add_pdf_step(StepRegistry registry, std::string_view kind, StepHandle step) {
  append(registry, kind, std::move(step));
  return registry;
}

StepRegistry build_step_registry(const RegistrySteps& steps) {
  StepRegistry registry;
  registry = add_fetch_step(std::move(registry), "pdf", make(steps.fetch));
  registry = add_pdf_step(std::move(registry), "pdf", make(steps.pdf_reading));
  append(registry, "pdf", steps.metadata);
  registry = add_fetch_step(std::move(registry), "web", make(steps.fetch));
  for (std::string_view kind : {"gdoc", "gslides", "gsheet"}) {
    registry = add_fetch_step(std::move(registry), kind, make(steps.fetch));
    registry = add_pdf_step(std::move(registry), kind, make(steps.pdf_reading));
  }
  for (std::string_view kind : {"slides", "docx"}) {
    append(registry, kind, make(steps.pdf_convert));
    append(registry, kind, make(steps.office));
  }
  append(registry, "youtube", steps.youtube);
  append(registry, "text", steps.text);
  append(registry, "draft", steps.latex);
  append(registry, "code", steps.code);
  if (steps.sort) registry.common.push_back(steps.sort);
  if (steps.chunk) registry.common.push_back(steps.chunk);
  return registry;
}

}  // namespace quilo::ingest
