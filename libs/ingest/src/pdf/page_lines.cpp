#include "quilo/ingest/pdf/page_lines.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "quilo/base/text.hpp"
#include "quilo/ingest/meta/regex.hpp"

namespace quilo::ingest {

namespace {

const meta::Regex& page_number_pattern() {
  static const meta::Regex re(
      "(?i)^[\\s\\-\u2013\u2014]*(page\\s*)?(\\d{1,4}|[ivxlc]{1,7})(\\s*(of|/)\\s*\\d{1,4})?[\\s\\-\u2013\u2014]*$",
      "page number pattern");
  return re;
}

// Floats in IEEE total order (negative NaN first, positive NaN last), as signed integers.
std::int32_t total_order_key(float f) {
  auto i = std::bit_cast<std::int32_t>(f);
  return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}

void stable_sort_by(std::vector<TextLine>& lines, float TextLine::*field) {
  std::stable_sort(lines.begin(), lines.end(), [field](const TextLine& a, const TextLine& b) {
    return total_order_key(a.*field) < total_order_key(b.*field);
  });
}

// The largest of the values that are numbers (the last one given is always a number).
float max_of(std::initializer_list<float> values) {
  float out = std::numeric_limits<float>::quiet_NaN();
  for (float v : values)
    if (!std::isnan(v) && (std::isnan(out) || v > out)) out = v;
  return out;
}

float centre(const TextLine& l) { return (l.y0 + l.y1) / 2; }

bool same_row(const TextLine& a, const TextLine& b) {
  return 0.4f * max_of({a.size, b.size, 1.0f}) > std::abs(centre(a) - centre(b));
}

std::vector<TextLine> row_form(std::vector<TextLine> lines) {
  return merge_row_pieces(group_rows(std::move(lines)));
}

bool eligible(const TextLine& l) { return count_visible_chars(l.text) > 2; }

// A float truncated to a whole number, saturating; not a number gives 0.
std::int64_t truncate_saturating(float v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<float>(INT32_MAX)) return INT32_MAX;
  if (v <= static_cast<float>(INT32_MIN)) return INT32_MIN;
  return static_cast<std::int64_t>(v);
}

struct Gutter {
  float g = 0;
  std::uint64_t lowest = 0;
};

// The column gap: among the whole positions from lo to hi, those crossed by the fewest
// eligible lines (a line crosses x when x0 < x − 1 and x1 > x + 1), the longest run of them,
// the first of equally long runs. Counted from the lines' ends, so that its cost does not grow
// with the page's width.
Gutter find_gutter(const std::vector<TextLine>& lines, std::int64_t lo, std::int64_t hi) {
  std::map<std::int64_t, std::int64_t> delta;
  for (const TextLine& l : lines) {
    if (!eligible(l) || std::isnan(l.x0) || std::isnan(l.x1)) continue;
    // The whole positions x with x > x0 + 1 and x < x1 - 1.
    const double first = std::floor(static_cast<double>(l.x0) + 1.0) + 1.0;
    const double last = std::ceil(static_cast<double>(l.x1) - 1.0) - 1.0;
    const double a = std::max(first, static_cast<double>(lo));
    const double b = std::min(last, static_cast<double>(hi));
    if (!(a <= b)) continue;
    delta[static_cast<std::int64_t>(a)] += 1;
    delta[static_cast<std::int64_t>(b) + 1] -= 1;
  }
  // Runs of equal crossing counts over [lo, hi].
  struct Run {
    std::int64_t start, end;  // inclusive
    std::int64_t count;
  };
  std::vector<Run> runs;
  std::int64_t count = 0;
  std::int64_t at = lo;
  auto add = [&](std::int64_t start, std::int64_t end, std::int64_t c) {
    if (start > end) return;
    if (!runs.empty() && runs.back().count == c && runs.back().end + 1 == start) {
      runs.back().end = end;
    } else {
      runs.push_back({start, end, c});
    }
  };
  for (auto [pos, d] : delta) {
    if (pos > hi) break;
    add(at, pos - 1, count);
    count += d;
    at = pos;
  }
  add(at, hi, count);
  std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
  for (const Run& r : runs) lowest = std::min(lowest, r.count);
  const Run* best = nullptr;
  for (const Run& r : runs) {
    if (r.count != lowest) continue;
    if (best == nullptr || r.end - r.start > best->end - best->start) best = &r;
  }
  Gutter out;
  out.lowest = static_cast<std::uint64_t>(std::max<std::int64_t>(0, lowest));
  out.g = static_cast<float>((static_cast<double>(best->start) + static_cast<double>(best->end)) / 2.0);
  return out;
}

// The geometry of a page's two columns, as shown by the rows where a column line of each
// column stands beside the other: a column line is at least eight of its sizes long (a table
// cell, a label or a number is shorter), and the two agree in size within 35 %.
constexpr float kColumnLine = 8;
constexpr float kSideBySideSize = 0.35f;
// Columns are plain only from three such rows on: a paragraph's lines, not a stray pair.
constexpr std::size_t kColumnRows = 3;
// Line starts within one unit of each other are the same edge.
constexpr float kEdgeSlack = 1;
// The narrower column is at least half as wide as the wider.
constexpr float kColumnBalance = 0.5f;
// A blank across both columns no taller than this many sizes is the space around a heading or
// between paragraphs, not room for a figure.
constexpr float kColumnReach = 2.5f;
// A heading that breaks a two-column stretch, with nothing beside it within a size above and
// below, where the columns end above it and start below it within one and a half sizes of
// each other.
constexpr float kHeadingClear = 1;
constexpr float kHeadingAlign = 1.5f;
// Comparisons spent on finding the rows beside each other per page: a page with an absurd
// number of long lines gets its bands as cut, without joining.
constexpr std::uint64_t kColumnBudget = std::uint64_t{1} << 22;

struct Columns {
  std::size_t rows = 0;      // column lines of the left column with one of the right beside them
  float left_edge = 0;       // where the left column's lines start
  float right_edge = 0;      // where the right column's lines start
  std::vector<bool> beside;  // per line: a column line in one of those rows
};

bool column_line(const TextLine& l) {
  return eligible(l) && std::isfinite(l.x0) && std::isfinite(l.x1) && std::isfinite(l.y0) &&
         std::isfinite(l.y1) && std::isfinite(l.size) && l.size > 0 && l.x1 - l.x0 >= kColumnLine * l.size;
}

// The edge most of the starts lie at (within kEdgeSlack of it), the leftmost of equals, and
// how many lie there.
std::pair<float, std::size_t> common_edge(std::vector<float> starts) {
  std::sort(starts.begin(), starts.end());
  std::pair<float, std::size_t> best{0, 0};
  std::size_t from = 0, to = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    while (starts[from] < starts[i] - kEdgeSlack) ++from;
    while (to < starts.size() && starts[to] <= starts[i] + kEdgeSlack) ++to;
    if (to - from > best.second) best = {starts[i], to - from};
  }
  return best;
}

Columns find_columns(const std::vector<TextLine>& lines, float g) {
  Columns c;
  c.beside.assign(lines.size(), false);
  std::vector<std::size_t> all, left;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!column_line(lines[i])) continue;
    all.push_back(i);
    if (lines[i].x1 <= g + 2) left.push_back(i);
  }
  if (static_cast<std::uint64_t>(left.size()) * all.size() > kColumnBudget) return c;
  // A left line and the nearest column line right of it on its row, when that one is right of
  // the gutter.
  std::vector<float> left_starts, right_starts;
  float left_width = 0, right_width = 0;
  for (std::size_t a : left) {
    const TextLine& L = lines[a];
    std::size_t best = lines.size();
    for (std::size_t b : all) {
      const TextLine& R = lines[b];
      if (!(R.x0 > L.x1) || !(R.y0 < L.y1 && L.y0 < R.y1) ||
          !(std::abs(L.size / R.size - 1) < kSideBySideSize))
        continue;
      if (best == lines.size() || R.x0 < lines[best].x0) best = b;
    }
    if (best == lines.size() || !(lines[best].x0 >= g - 2)) continue;
    const TextLine& R = lines[best];
    ++c.rows;
    c.beside[a] = c.beside[best] = true;
    left_starts.push_back(L.x0);
    right_starts.push_back(R.x0);
    left_width = std::max(left_width, L.x1 - L.x0);
    right_width = std::max(right_width, R.x1 - R.x0);
  }
  // Both columns keep a left edge that most of their lines start at (on a page of three
  // columns, the middle one's); code beside its result, or labels beside text, do not.
  const auto [left_edge, on_left_edge] = common_edge(std::move(left_starts));
  const auto [right_edge, on_right_edge] = common_edge(std::move(right_starts));
  c.left_edge = left_edge;
  c.right_edge = right_edge;
  // And they are of comparable widths: the narrower at least half the wider. Labels or short
  // entries beside their descriptions are no columns.
  if (on_left_edge < kColumnRows || on_right_edge < kColumnRows ||
      !(std::min(left_width, right_width) >= kColumnBalance * std::max(left_width, right_width)))
    c.rows = 0;
  return c;
}

// A run of bands read as one: lines [start, end) of the page in y0 order.
struct Stretch {
  std::size_t start = 0, end = 0;
  bool columns = false;              // holds rows of the two columns side by side
  bool column_line = false;          // holds a column line
  bool left = false, right = false;  // holds lines left of the gutter, right of it
  bool one_row = true;               // its lines make a single row (headings side by side)
  bool inside = true;                // every line keeps to one column, starting at or after its edge
  float left_bottom = -std::numeric_limits<float>::infinity();
  float right_bottom = -std::numeric_limits<float>::infinity();
  float bottom = -std::numeric_limits<float>::infinity();
};

Stretch describe(const std::vector<TextLine>& lines, std::size_t start, std::size_t end, float g,
                 const Columns& c) {
  Stretch s{start, end};
  for (std::size_t i = start; i < end; ++i) {
    const TextLine& l = lines[i];
    s.columns = s.columns || c.beside[i];
    s.column_line = s.column_line || column_line(l);
    s.one_row = s.one_row && same_row(lines[start], l);
    const bool left = l.x1 <= g + 2, right = !left && l.x0 >= g - 2;
    s.inside = s.inside &&
               ((left && l.x0 >= c.left_edge - kEdgeSlack) || (right && l.x0 >= c.right_edge - kEdgeSlack));
    s.left = s.left || left;
    s.right = s.right || right;
    if (left) s.left_bottom = max_of({s.left_bottom, l.y1});
    if (right) s.right_bottom = max_of({s.right_bottom, l.y1});
    s.bottom = max_of({s.bottom, l.y1});
  }
  // A single row of two long lines (a running footer in two pieces) shows no columns.
  s.columns = s.columns && !s.one_row;
  return s;
}

void join(Stretch& a, const Stretch& b) {
  a.end = b.end;
  a.columns = a.columns || b.columns;
  a.column_line = a.column_line || b.column_line;
  a.left = a.left || b.left;
  a.right = a.right || b.right;
  a.one_row = false;
  a.inside = a.inside && b.inside;
  a.left_bottom = max_of({a.left_bottom, b.left_bottom});
  a.right_bottom = max_of({a.right_bottom, b.right_bottom});
  a.bottom = max_of({a.bottom, b.bottom});
}

// Whether stretch `a` and band `b` below it lie in the same two columns, so that the blank
// between them is no break in the page but space that both columns happen to leave at the same
// height (around headings, between paragraphs), or the rest of a column that runs on below the
// other. Which of them must show the columns is the caller's; the lines that start the columns
// below `b`'s top run on to `below_end`.
bool same_columns(const std::vector<TextLine>& lines, const Stretch& a, const Stretch& b, float g,
                  std::size_t below_end) {
  if (!a.inside || !b.inside) return false;
  const TextLine& top = lines[b.start];
  const float size = max_of({top.size, lines[a.end - 1].size, 1.0f});
  if (!(top.y0 - a.bottom <= kColumnReach * size)) return false;
  // A heading of the left column with nothing beside it, where both columns end together above
  // it and start together below it, begins new columns: the text below it is read after all
  // the text above it. (Nothing of `a` can be beside it: a band starts more than a size below
  // all that is above it.)
  if (top.x1 <= g + 2) {
    const float clear = kHeadingClear * max_of({top.size, 1.0f});
    float below_left = std::numeric_limits<float>::infinity();
    float below_right = std::numeric_limits<float>::infinity();
    bool beside = false;
    for (std::size_t i = b.start + 1; i < below_end; ++i) {
      const TextLine& l = lines[i];
      const bool left = l.x1 <= g + 2;
      if (!left && l.y0 < top.y1 + clear && top.y0 - clear < l.y1) beside = true;
      if (l.y0 >= top.y1) {
        if (left) {
          below_left = std::min(below_left, l.y0);
        } else {
          below_right = std::min(below_right, l.y0);
        }
      }
    }
    const float align = kHeadingAlign * max_of({top.size, 1.0f});
    if (!beside && std::abs(a.left_bottom - a.right_bottom) <= align &&
        std::abs(below_left - below_right) <= align)
      return false;
  }
  return true;
}

// The bands joined where the same two columns run through them. Columns must show on both
// sides of a join, as rows side by side or, below them, as one column running on; a single row
// of lines (headings side by side) joins the columns below it, unless it is the first band of
// the page (a running header), and joins columns above it only when columns follow it (else
// it is a running footer).
std::vector<std::pair<std::size_t, std::size_t>> join_bands(
    const std::vector<TextLine>& lines, const std::vector<std::pair<std::size_t, std::size_t>>& bands,
    float g) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const Columns c = find_columns(lines, g);
  if (c.rows < kColumnRows) return bands;
  std::optional<Stretch> last;
  bool last_first = false;  // `last` is the page's first band
  auto band = [&](std::size_t k) { return describe(lines, bands[k].first, bands[k].second, g, c); };
  for (std::size_t k = 0; k < bands.size(); ++k) {
    Stretch b = band(k);
    if (last) {
      const bool heading_row_above = !last->columns && last->one_row && !last_first;
      // One column running on below the other, with a column line of its own.
      const bool running_on = b.column_line && b.left != b.right;
      // The columns a heading at the top of `b` starts may begin in the band after it.
      const std::size_t below_end = k + 1 < bands.size() ? bands[k + 1].second : b.end;
      if ((last->columns && (b.columns || running_on)) || (b.columns && heading_row_above)) {
        if (same_columns(lines, *last, b, g, below_end)) {
          join(*last, b);
          last_first = false;
          continue;
        }
      } else if (last->columns && b.one_row && k + 1 < bands.size()) {
        const Stretch next = band(k + 1);
        if (next.columns && same_columns(lines, *last, b, g, next.end) &&
            same_columns(lines, b, next, g, next.end)) {
          join(*last, b);
          join(*last, next);
          ++k;
          continue;
        }
      }
      out.emplace_back(last->start, last->end);
    }
    last = b;
    last_first = k == 0;
  }
  if (last) out.emplace_back(last->start, last->end);
  return out;
}

std::vector<TextLine> two_columns(std::vector<TextLine> lines, float g) {
  stable_sort_by(lines, &TextLine::y0);
  std::vector<TextLine> out;
  out.reserve(lines.size());
  auto emit = [&](std::vector<TextLine>& list) {
    for (TextLine& l : row_form(std::move(list))) out.push_back(std::move(l));
    list.clear();
  };
  auto is_left = [g](const TextLine& l) { return l.x1 <= g + 2; };
  auto is_right = [g](const TextLine& l) { return l.x0 >= g - 2; };

  // The bands: lines until one starts below everything before it by more than a line's size.
  std::vector<std::pair<std::size_t, std::size_t>> bands;
  std::size_t start = 0;
  float lowest_bottom = std::numeric_limits<float>::quiet_NaN();
  while (start < lines.size()) {
    std::size_t end = start + 1;
    lowest_bottom = max_of({lowest_bottom, lines[start].y1});
    while (end < lines.size()) {
      const TextLine& prev = lines[end - 1];
      const TextLine& l = lines[end];
      if (l.y0 > lowest_bottom + max_of({prev.size, l.size, 1.0f})) break;
      lowest_bottom = max_of({lowest_bottom, l.y1});
      ++end;
    }
    bands.emplace_back(start, end);
    start = end;
  }

  // Bands that the same two columns run through are read as one: a page whose columns both
  // leave blank space at the same heights is still read column by column.
  const auto stretches = join_bands(lines, bands, g);

  for (auto [from, to] : stretches) {
    std::size_t left_count = 0, right_count = 0;
    for (std::size_t i = from; i < to; ++i) {
      if (is_left(lines[i])) ++left_count;
      if (is_right(lines[i])) ++right_count;
    }
    std::vector<TextLine> left, right;
    if (left_count >= 1 && right_count >= 1 && left_count + right_count > 5) {
      for (std::size_t i = from; i < to; ++i) {
        TextLine& l = lines[i];
        if (is_left(l)) {
          left.push_back(std::move(l));
        } else if (is_right(l)) {
          right.push_back(std::move(l));
        } else {
          emit(left);
          emit(right);
          out.push_back(std::move(l));
        }
      }
      emit(left);
      emit(right);
    } else {
      std::vector<TextLine> band(std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(from)),
                                 std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(to)));
      emit(band);
    }
  }
  return out;
}

}  // namespace

std::uint64_t count_visible_chars(std::string_view text) {
  std::uint64_t n = 0;
  for (char32_t c : text::code_points(text))
    if (!text::is_white_space(c)) ++n;
  return n;
}

std::string line_fingerprint(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (auto it = text::code_points(text).begin(), end = text::code_points(text).end(); it != end; ++it) {
    const char32_t c = *it;
    if (text::is_white_space(c)) continue;
    if (c >= '0' && c <= '9') {
      out.push_back('#');
    } else if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    } else {
      out += text::to_lower(text.substr(it.offset(), it.size()));
    }
  }
  return out;
}

std::vector<TextLine> group_rows(std::vector<TextLine> lines) {
  stable_sort_by(lines, &TextLine::y0);
  std::vector<TextLine> out;
  out.reserve(lines.size());
  std::size_t start = 0;
  while (start < lines.size()) {
    std::size_t end = start + 1;
    while (end < lines.size() && same_row(lines[start], lines[end])) ++end;
    std::vector<TextLine> row(std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(start)),
                              std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(end)));
    stable_sort_by(row, &TextLine::x0);
    for (TextLine& l : row) out.push_back(std::move(l));
    start = end;
  }
  return out;
}

std::vector<TextLine> merge_row_pieces(std::vector<TextLine> lines) {
  std::vector<TextLine> out;
  out.reserve(lines.size());
  for (TextLine& l : lines) {
    if (!out.empty()) {
      TextLine& prev = out.back();
      if (same_row(prev, l) && l.x0 >= prev.x1 - 1) {
        prev.text += ' ';
        prev.text += l.text;
        prev.x1 = l.x1;
        prev.y0 = std::min(prev.y0, l.y0);
        prev.y1 = std::max(prev.y1, l.y1);
        continue;
      }
    }
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<TextLine> order_lines(std::vector<TextLine> lines, float width) {
  const auto e = static_cast<std::uint64_t>(std::count_if(lines.begin(), lines.end(), eligible));
  if (!(width > 0) || e <= 9) return row_form(std::move(lines));
  const std::int64_t lo = truncate_saturating(0.35f * width);
  const std::int64_t hi = truncate_saturating(0.65f * width);
  if (hi < lo) return row_form(std::move(lines));
  const Gutter gutter = find_gutter(lines, lo, hi);
  const float g = gutter.g;
  std::uint64_t left = 0, right = 0;
  for (const TextLine& l : lines) {
    if (!eligible(l)) continue;
    if (l.x1 <= g + 2) ++left;
    if (l.x0 >= g - 2) ++right;
  }
  const auto ef = static_cast<float>(e);
  const bool columns = static_cast<float>(gutter.lowest) <= 0.35f * ef && left > 4 &&
                       static_cast<float>(left) >= 0.2f * ef && right > 4 &&
                       static_cast<float>(right) >= 0.2f * ef;
  if (!columns) return row_form(std::move(lines));
  return two_columns(std::move(lines), g);
}

std::vector<PageLines> build_page_lines(std::vector<PageText> pages) {
  auto in_margin = [](const TextLine& l, float height) {
    return l.y1 < 0.08f * height || l.y0 > 0.92f * height;
  };
  std::unordered_map<std::string, std::uint64_t> seen_on;
  for (const PageText& page : pages) {
    std::unordered_set<std::string> keys;
    for (const TextLine& l : page.lines)
      if (in_margin(l, page.height)) keys.insert(line_fingerprint(l.text));
    for (const std::string& k : keys) ++seen_on[k];
  }
  const float threshold_f = std::ceil(0.3f * static_cast<float>(pages.size()));
  const auto threshold = std::max<std::uint64_t>(2, static_cast<std::uint64_t>(threshold_f));
  auto running = [&](const std::string& key) {
    if (key.empty()) return false;
    auto it = seen_on.find(key);
    return it != seen_on.end() && it->second >= threshold;
  };

  std::vector<PageLines> out;
  out.reserve(pages.size());
  for (PageText& page : pages) {
    std::vector<TextLine> kept;
    kept.reserve(page.lines.size());
    for (TextLine& l : page.lines) {
      if (in_margin(l, page.height) &&
          (page_number_pattern().search(l.text) || running(line_fingerprint(l.text))))
        continue;
      kept.push_back(std::move(l));
    }
    PageLines p;
    p.lines = order_lines(std::move(kept), page.width);
    if (!page.rotated_text.empty()) {
      p.lines.push_back({std::move(page.rotated_text), 0, 0, page.height, page.height, 0, false});
    }
    p.width = page.width;
    p.height = page.height;
    p.from_text_layer = true;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace quilo::ingest
