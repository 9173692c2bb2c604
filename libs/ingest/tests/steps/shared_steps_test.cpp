#include <gtest/gtest.h>

#include "quilo/ingest/steps/shared_steps.hpp"
#include "quilo/ingest/steps/text_step.hpp"

namespace quilo::ingest {
namespace {

class OtherStep final : public IngestStep {
 public:
  std::uint8_t stage() const override { return kStageExtracting; }
  core::Result<void> run(const StepContext&) const override { return {}; }
  bool reads_text() const override { return true; }
};

TEST(SharedSteps, GoIntoTheRegistryInRunOrderAndAppendToWhatIsThere) {
  StepRegistry registry;
  const StepHandle earlier = std::make_shared<OtherStep>();
  registry.by_kind["text"].push_back(earlier);
  registry.common.push_back(earlier);

  const SharedSteps steps = make_shared_steps({});
  add_shared_steps(registry, steps);

  ASSERT_EQ(registry.by_kind["text"].size(), 2u);
  EXPECT_EQ(registry.by_kind["text"][0], earlier);
  EXPECT_NE(dynamic_cast<const TextStep*>(registry.by_kind["text"][1].get()), nullptr);
  ASSERT_EQ(registry.common.size(), 3u);
  EXPECT_NE(dynamic_cast<const SortStep*>(registry.common[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<const ChunkStep*>(registry.common[2].get()), nullptr);
  EXPECT_EQ(registry.by_kind.size(), 1u);
  // Stages as the progress events report them: extracting, then indexing twice.
  EXPECT_EQ(steps.text->stage(), kStageExtracting);
  for (const auto& s : steps.common) {
    EXPECT_EQ(s->stage(), kStageIndexing);
    EXPECT_FALSE(s->reads_text());
  }
}

}  // namespace
}  // namespace quilo::ingest
