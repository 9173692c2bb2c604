// How well the reference-list parser reads the typeset test papers: for each paper (one per
// bibliography style, all citing tests/data/papers/library.bib), the entries found against
// the entries printed, and the precision and recall of title, authors, year and DOI against
// the .bib fields; then the same per layout. Then the time to parse one paper's list.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quilo/base/text.hpp"
#include "quilo/core/store/extracted.hpp"
#include "quilo/ingest/meta/neighbours.hpp"
#include "quilo/ingest/meta/references.hpp"

namespace {

using namespace quilo;
using namespace quilo::ingest::meta;

const std::filesystem::path kPapers = QUILO_PAPERS;

struct Paper {
  const char* name;
  const char* layout;
};
const Paper kPaperList[] = {
    {"plain", "numbered"},       {"ieeetr", "numbered"},     {"alpha", "label"},
    {"plainnat", "author-year"}, {"apalike", "author-year"}, {"unsrtnat", "numbered"},
};

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- the .bib file: only the shapes library.bib uses ----

struct Expected {
  std::string key;
  std::vector<std::string> families;
  std::string title;
  std::int64_t year = 0;
  std::string doi;
};

// LaTeX accents and braces of library.bib into text.
std::string untex(std::string s) {
  const std::pair<const char*, const char*> accents[] = {
      {"{\\'a}", "á"},  {"{\\'i}", "í"},  {"{\\'o}", "ó"}, {"{\\'e}", "é"},  {"{\\\"u}", "ü"},
      {"{\\v s}", "š"}, {"{\\v r}", "ř"}, {"{\\'E}", "É"}, {"{\\\"o}", "ö"},
  };
  for (const auto& [from, to] : accents)
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at))
      s.replace(at, std::strlen(from), to);
  std::string out;
  for (char c : s)
    if (c != '{' && c != '}') out += c;
  return out;
}

std::vector<Expected> read_bib(const std::string& bib) {
  std::vector<Expected> out;
  std::istringstream in(bib);
  std::string line;
  Expected* cur = nullptr;
  while (std::getline(in, line)) {
    if (line.starts_with("@")) {
      out.emplace_back();
      cur = &out.back();
      cur->key = line.substr(line.find('{') + 1, line.find(',') - line.find('{') - 1);
      continue;
    }
    if (!cur) continue;
    auto eq = line.find(" = {");
    if (eq == std::string::npos) continue;
    std::string field(text::trim_white_space(line.substr(0, eq)));
    std::string value = line.substr(eq + 4);
    value = value.substr(0, value.rfind('}'));
    if (field == "author") {
      std::string v = untex(value);
      for (std::size_t from = 0;;) {
        std::size_t and_at = v.find(" and ", from);
        std::string name = v.substr(from, and_at == std::string::npos ? std::string::npos : and_at - from);
        cur->families.push_back(name.substr(0, name.find(',')));
        if (and_at == std::string::npos) break;
        from = and_at + 5;
      }
    } else if (field == "title") {
      cur->title = untex(value);
    } else if (field == "year") {
      cur->year = std::stoll(value);
    } else if (field == "doi") {
      cur->doi = value;
    }
  }
  return out;
}

// ---- scoring ----

struct Count {
  int predicted = 0, correct = 0, expected = 0;
  void add(const Count& o) {
    predicted += o.predicted;
    correct += o.correct;
    expected += o.expected;
  }
  double precision() const { return predicted ? double(correct) / predicted : 1.0; }
  double recall() const { return expected ? double(correct) / expected : 1.0; }
  double f1() const {
    double p = precision(), r = recall();
    return p + r > 0 ? 2 * p * r / (p + r) : 0;
  }
};

struct Score {
  int found = 0, printed = 0, matched = 0;
  Count title, authors, year, doi;
  void add(const Score& o) {
    found += o.found;
    printed += o.printed;
    matched += o.matched;
    title.add(o.title);
    authors.add(o.authors);
    year.add(o.year);
    doi.add(o.doi);
  }
};

std::set<std::string> words_of(std::string_view s) {
  std::set<std::string> out;
  const std::string normal = normalize_for_match(s);
  for (std::string_view w : text::split_white_space(normal)) out.emplace(w);
  return out;
}

std::string squeeze(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!text::is_white_space(static_cast<unsigned char>(c))) out += c;
  return text::to_lower(out);
}

std::vector<core::SourceReference> parse_paper(const std::string& pages_text) {
  std::vector<core::Segment> pages;
  std::int64_t n = 1;
  for (std::size_t from = 0; from < pages_text.size(); ++n) {
    std::size_t ff = pages_text.find('\f', from);
    std::string page = pages_text.substr(from, ff == std::string::npos ? std::string::npos : ff - from);
    pages.push_back({core::SegmentKind::Page, n, {}, {}, {}, {}, page});
    if (ff == std::string::npos) break;
    from = ff + 1;
  }
  std::vector<core::SourceReference> out;
  for (const TextSection& s : split_sections(pages))
    if (s.heading && is_references_heading(*s.heading)) {
      auto entries = parse_reference_section(s);
      out.insert(out.end(), entries.begin(), entries.end());
    }
  return out;
}

// QUILO_REFERENCES_DETAIL=1 prints every entry read wrongly.
const bool detail = std::getenv("QUILO_REFERENCES_DETAIL") != nullptr;

Score score(const std::vector<core::SourceReference>& found, const std::vector<Expected>& expected,
            const std::string& pages_text) {
  Score s;
  s.found = static_cast<int>(found.size());
  s.printed = static_cast<int>(expected.size());
  const std::string printed = squeeze(pages_text);
  for (const Expected& e : expected)
    if (!e.doi.empty() && printed.find(text::to_lower(e.doi)) != std::string::npos) ++s.doi.expected;
  s.title.expected = s.authors.expected = s.year.expected = s.printed;
  std::vector<bool> taken(expected.size(), false);
  for (const core::SourceReference& r : found) {
    if (r.title) ++s.title.predicted;
    if (r.authors) ++s.authors.predicted;
    if (r.year) ++s.year.predicted;
    if (r.doi) ++s.doi.predicted;
    // The printed entry this one is: the most of its title's words in the raw text.
    const auto raw_words = words_of(r.raw);
    int best = -1;
    double best_share = 0.5;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (taken[i]) continue;
      auto want = words_of(expected[i].title);
      int hits = 0;
      for (const auto& w : want) hits += raw_words.contains(w);
      double share = want.empty() ? 0 : double(hits) / double(want.size());
      if (share > best_share) {
        best_share = share;
        best = static_cast<int>(i);
      }
    }
    if (best < 0) {
      if (detail) fmt::print("  unmatched: {}\n", r.raw);
      continue;
    }
    taken[static_cast<std::size_t>(best)] = true;
    ++s.matched;
    const Expected& e = expected[static_cast<std::size_t>(best)];
    if (r.title && normalize_for_match(*r.title) == normalize_for_match(e.title)) ++s.title.correct;
    if (r.authors) {
      auto have = words_of(*r.authors);
      bool all = true;
      for (const auto& family : e.families)
        for (const auto& w : words_of(family)) all = all && have.contains(w);
      if (all) ++s.authors.correct;
    }
    if (r.year && *r.year == e.year) ++s.year.correct;
    if (detail && (!r.title || normalize_for_match(*r.title) != normalize_for_match(e.title) || !r.year ||
                   *r.year != e.year))
      fmt::print("  {}: title [{}] year [{}] authors [{}]\n     raw: {}\n", e.key, r.title.value_or("-"),
                 r.year.value_or(0), r.authors.value_or("-"), r.raw);
    if (r.doi && !e.doi.empty() && *r.doi == text::to_lower(e.doi)) ++s.doi.correct;
  }
  return s;
}

void print_row(std::string_view name, const Score& s) {
  auto cell = [](const Count& c) {
    return fmt::format("{:.2f} {:.2f} {:.2f}", c.precision(), c.recall(), c.f1());
  };
  fmt::print("{:<22} {:>3}/{:<3} | {} | {} | {} | {}\n", name, s.found, s.printed, cell(s.title),
             cell(s.authors), cell(s.year), s.doi.expected ? cell(s.doi) : std::string("   (none printed)"));
}

void report() {
  const auto expected = read_bib(read(kPapers / "library.bib"));
  fmt::print(
      "Reference lists of the test papers ({} entries in library.bib each); precision recall F1 per field\n",
      expected.size());
  fmt::print("{:<22} {:>7} | {:<14} | {:<14} | {:<14} | {:<14}\n", "paper (layout)", "found", "title",
             "authors", "year", "DOI");
  std::map<std::string, Score> by_layout;
  Score all;
  for (const Paper& p : kPaperList) {
    const std::string pages = read(kPapers / (std::string(p.name) + ".txt"));
    if (detail) fmt::print("{}:\n", p.name);
    Score s = score(parse_paper(pages), expected, pages);
    print_row(fmt::format("{} ({})", p.name, p.layout), s);
    by_layout[p.layout].add(s);
    all.add(s);
  }
  for (const auto& [layout, s] : by_layout) print_row(fmt::format("layout {}", layout), s);
  print_row("all", all);
}

void BM_ParsePaper(benchmark::State& state) {
  const std::string pages = read(kPapers / "plainnat.txt");
  for (auto _ : state) benchmark::DoNotOptimize(parse_paper(pages));
}
BENCHMARK(BM_ParsePaper)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  report();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
