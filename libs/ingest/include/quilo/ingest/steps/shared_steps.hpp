#pragma once
// The steps of intake that are not tied to one way of reading a document: the plain-text
// reader, the sort step and the indexing step, built once at start-up and put into the step
// registry in the order the runner executes them.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "quilo/ingest/step.hpp"
#include "quilo/ingest/steps/chunk_step.hpp"
#include "quilo/ingest/steps/sort_step.hpp"

namespace quilo::ingest {

struct SharedStepsConfig {
  // Where a `tokenizer.json` may be found when the embedder offers no counter.
  std::optional<std::filesystem::path> tokenizer_dir;
  std::shared_ptr<SourceEmbedder> embedder;
  std::shared_ptr<const OwnerNameSource> owner;
};

struct SharedSteps {
  // The extraction step of the kind "text".
  StepHandle text;
  // Every source's last steps, in run order: the sort step, then the indexing step.
  std::vector<StepHandle> common;
};

SharedSteps make_shared_steps(SharedStepsConfig config);

// Appends the text step to the kind "text" and the common steps to the common list.
void add_shared_steps(StepRegistry& registry, const SharedSteps& steps);

}  // namespace quilo::ingest
