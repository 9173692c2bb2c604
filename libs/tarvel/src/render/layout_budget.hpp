#pragma once
// The text layout of one page is bounded like its drawing. The loops of the reading order
// whose work grows faster than the number of glyphs spend steps from a budget that the page
// text run sets up on its thread; a spent budget or a cancelled job ends the layout with
// LayoutStopped, which the page text run turns into the job's failure.

#include <atomic>
#include <cstdint>

namespace tarvel::render {

struct LayoutStopped {
  bool cancelled = false;
};

class LayoutBudget {
 public:
  // Installs the budget on this thread until it is destroyed.
  LayoutBudget(std::uint64_t steps, const std::atomic<bool>* cancel);
  ~LayoutBudget();
  LayoutBudget(const LayoutBudget&) = delete;
  LayoutBudget& operator=(const LayoutBudget&) = delete;

  void spend(std::uint64_t steps);

 private:
  std::uint64_t left_;
  std::uint64_t since_check_ = 0;
  const std::atomic<bool>* cancel_;
  LayoutBudget* previous_;
};

// Spends from this thread's layout budget (free when none is set up); throws LayoutStopped.
void spend_layout(std::uint64_t steps);

}  // namespace tarvel::render
