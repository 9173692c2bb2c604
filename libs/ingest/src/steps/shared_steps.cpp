#include "quilo/ingest/steps/shared_steps.hpp"

#include "quilo/ingest/steps/text_step.hpp"

namespace quilo::ingest {

SharedSteps make_shared_steps(SharedStepsConfig config) {
  SharedSteps out;
  out.text = std::make_shared<TextStep>();
  out.common.push_back(std::make_shared<SortStep>(std::move(config.owner)));
  out.common.push_back(
      std::make_shared<ChunkStep>(std::move(config.tokenizer_dir), std::move(config.embedder)));
  return out;
}

void add_shared_steps(StepRegistry& registry, const SharedSteps& steps) {
  registry.by_kind["text"].push_back(steps.text);
  registry.common.insert(registry.common.end(), steps.common.begin(), steps.common.end());
}

}  // namespace quilo::ingest
