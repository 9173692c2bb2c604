#pragma once
// The lenient reader of a chart's numbers: model replies and stored decks write numbers as
// JSON numbers or as text for people ("1,000.5", "−3", "12 500"). One entry per element,
// empty where an element is no number, so a chart keeps its shape.

#include <optional>
#include <string_view>
#include <vector>

#include "quilo/base/json_fwd.hpp"

namespace quilo::desktop {

// Not an array gives the empty list.
std::vector<std::optional<double>> read_chart_values(const Json& value);

// One text entry: trimmed, spaces and commas removed, U+2212 read as "-", then a decimal
// number (with "inf", "infinity" and "nan" in any case); none otherwise.
[[nodiscard]] std::optional<double> read_chart_number(std::string_view text);

}  // namespace quilo::desktop
