#include "layout_budget.hpp"

namespace tarvel::render {

namespace {

thread_local LayoutBudget* t_budget = nullptr;

// Steps between two looks at the cancel flag.
constexpr std::uint64_t kCheckEvery = 1 << 16;

}  // namespace

LayoutBudget::LayoutBudget(std::uint64_t steps, const std::atomic<bool>* cancel)
    : left_(steps), cancel_(cancel), previous_(t_budget) {
  t_budget = this;
}

LayoutBudget::~LayoutBudget() { t_budget = previous_; }

void LayoutBudget::spend(std::uint64_t steps) {
  if (steps > left_) {
    left_ = 0;
    throw LayoutStopped{false};
  }
  left_ -= steps;
  since_check_ += steps;
  if (since_check_ >= kCheckEvery) {
    since_check_ = 0;
    if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) throw LayoutStopped{true};
  }
}

void spend_layout(std::uint64_t steps) {
  if (t_budget != nullptr) t_budget->spend(steps);
}

}  // namespace tarvel::render
