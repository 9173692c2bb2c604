// Duplicate line suppression: a line that repeats an earlier line, the same glyph texts each at
// almost the same place, is dropped, so that text drawn twice over itself is read once.

#include <unordered_map>

#include "common.hpp"

namespace tarvel::render {

using namespace order_detail;

namespace {

// A copy may be shifted by less than a fifth of a glyph's height; lines are filed in cells of
// that side, so a copy lies in the same cell as its original or in a neighbouring one.
constexpr float kDuplicateShare = 0.2f;
// Candidate lines compared per line: keeps the step linear on pages where many lines share one
// text and place (a rule of dashes, a repeated header on stacked pages).
constexpr int kComparisonBudget = 32;

std::int32_t sat_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}
std::int32_t sat_add32(std::int32_t a, int d) {
  std::int64_t r = static_cast<std::int64_t>(a) + d;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

struct LineKey {
  std::uint64_t hash;
  std::int32_t x, y;
  bool operator==(const LineKey&) const = default;
};
struct LineKeyHash {
  std::size_t operator()(const LineKey& k) const {
    return std::hash<std::uint64_t>()(k.hash ^
                                      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.x)) << 32) ^
                                      static_cast<std::uint32_t>(k.y) * 0x9E3779B97F4A7C15ull);
  }
};

// FNV-1a over each glyph's text length (8 bytes, little-endian) and text.
std::uint64_t line_text_hash(const std::vector<const LayoutGlyph*>& P, const TextLine& line) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  auto feed = [&](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  };
  for (std::uint64_t k = line.first; k < line.end; ++k) {
    const std::string& t = P[k]->text;
    std::uint64_t len = t.size();
    for (int b = 0; b < 8; ++b) feed(static_cast<unsigned char>(len >> (8 * b)));
    for (char ch : t) feed(static_cast<unsigned char>(ch));
  }
  return hash;
}

}  // namespace

void suppress_duplicate_lines(const std::vector<const LayoutGlyph*>& P, std::vector<TextLine>& lines) {
  std::size_t enterable = 0;
  for (const auto& l : lines) enterable += (l.end - l.first >= 2);
  std::unordered_map<LineKey, std::uint64_t, LineKeyHash> index;
  index.reserve(enterable);
  std::vector<std::uint64_t> next(lines.size(), kNone);
  std::size_t w = 0;
  for (std::size_t r = 0; r < lines.size(); ++r) {
    const TextLine& C = lines[r];
    if (C.end - C.first < 2) {
      std::swap(lines[w], lines[r]);
      ++w;
      continue;
    }
    const float q = kDuplicateShare * C.size;
    const LayoutGlyph& F = *P[C.first];
    const LineKey key{line_text_hash(P, C), sat_i32(std::floor(F.bbox.x0 / q)),
                      sat_i32(std::floor(F.bbox.y0 / q))};
    int budget = kComparisonBudget;
    auto matches = [&](const TextLine& K) {
      const std::uint64_t n = C.end - C.first;
      if (K.end - K.first != n) return false;
      for (std::uint64_t j = 0; j < n; ++j) {
        const LayoutGlyph& c = *P[C.first + j];
        const LayoutGlyph& d = *P[K.first + j];
        const float t = kDuplicateShare * hgt(c.bbox);
        if (!(same_text(c, d) && std::fabs(d.bbox.x0 - c.bbox.x0) < t &&
              std::fabs(d.bbox.y0 - c.bbox.y0) < t))
          return false;
      }
      return true;
    };
    auto probe = [&](int dx, int dy) {
      auto it = index.find(LineKey{key.hash, sat_add32(key.x, dx), sat_add32(key.y, dy)});
      if (it == index.end()) return false;
      for (std::uint64_t k = it->second; k != kNone; k = next[k]) {
        if (budget == 0) return false;
        --budget;
        if (matches(lines[k])) return true;
      }
      return false;
    };
    bool dup = false;
    for (int dx = -1; dx <= 1 && !dup; ++dx) {
      for (int dy = -1; dy <= 1 && !dup; ++dy) dup = probe(dx, dy);
    }
    if (dup) continue;
    auto it = index.find(key);
    next[w] = it == index.end() ? kNone : it->second;
    index[key] = w;
    std::swap(lines[w], lines[r]);
    ++w;
  }
  lines.resize(w);
}

}  // namespace tarvel::render
