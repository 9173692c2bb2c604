#pragma once
// Numerals of page labels: lower-case Roman numerals and letter runs, bounded by a byte budget.

#include <cstdint>
#include <optional>
#include <string>

namespace tarvel {

// Budgets above this are taken as this, so that no label grows beyond it.
inline constexpr std::uint64_t MAX_PAGE_LABEL_BYTES = 1024;

// The lower-case Roman numeral of n ("" for 0; thousands as repeated "m"), or nothing when it would
// take more than the budget.
[[nodiscard]] std::optional<std::string> roman_page_label(std::uint64_t n, std::uint64_t budget);

// One lower-case letter repeated: 1 gives "a", 26 "z", 27 "aa"; 0 counts as 1. Nothing when the run
// would take more than the budget.
[[nodiscard]] std::optional<std::string> letters_page_label(std::uint64_t n, std::uint64_t budget);

}  // namespace tarvel
