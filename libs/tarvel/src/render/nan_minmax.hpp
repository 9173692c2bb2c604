#pragma once
// Minimum and maximum that pass over a NaN operand (NaN only when both are), so that one
// unreadable coordinate does not swallow a box's other edges.

#include <cmath>

namespace tarvel::render {

inline double dmin(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

inline double dmax(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b > a ? b : a;
}

}  // namespace tarvel::render
