#pragma once
// Scoring an extracted article against the known article text: precision and recall over the
// multiset of words (runs of letters and digits, lower-cased), and the peer extractor's text
// for the same pages.

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quilo/base/fs.hpp"
#include "quilo/base/json.hpp"
#include "quilo/base/text.hpp"
#include "quilo/ingest/web/paper_pdf.hpp"

namespace quilo::ingest::testing {

struct WordScore {
  double precision = 0;
  double recall = 0;
  double f1() const { return precision + recall == 0 ? 0 : 2 * precision * recall / (precision + recall); }
};

inline std::map<std::string, int> word_counts(std::string_view text) {
  std::map<std::string, int> counts;
  for (auto w : web::split_words(text)) ++counts[text::to_lower(w)];
  return counts;
}

inline WordScore score_words(std::string_view extracted, std::string_view known) {
  auto got = word_counts(extracted), want = word_counts(known);
  long common = 0, got_total = 0, want_total = 0;
  for (const auto& [w, n] : got) {
    got_total += n;
    auto it = want.find(w);
    if (it != want.end()) common += std::min(n, it->second);
  }
  for (const auto& [w, n] : want) want_total += n;
  WordScore s;
  s.precision = got_total == 0 ? 0 : static_cast<double>(common) / static_cast<double>(got_total);
  s.recall = want_total == 0 ? 0 : static_cast<double>(common) / static_cast<double>(want_total);
  return s;
}

// The fixture pages: every NAME.html of the folder with its NAME.txt.
inline std::vector<std::filesystem::path> fixture_pages(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().extension() == ".html") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the peer over the pages; an empty map when it cannot run (the caller fails).
inline std::map<std::string, std::string> peer_texts(const std::filesystem::path& script,
                                                     const std::vector<std::filesystem::path>& pages,
                                                     std::string& error) {
  std::string command = "/usr/bin/python3 '" + script.string() + "'";
  for (const auto& p : pages) command += " '" + p.string() + "'";
  command += " 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int status = pclose(pipe);
    if (status != 0) {
      error = "python3-readability did not run (install it with ./dev setup): " + output;
      return {};
    }
  } else {
    error = "could not start /usr/bin/python3";
    return {};
  }
  std::map<std::string, std::string> out;
  try {
    auto json = JsonValue::parse(output);
    for (auto it = json.begin(); it != json.end(); ++it) out[it.key()] = it.value().get<std::string>();
  } catch (const std::exception& e) {
    error = std::string("unreadable output of the peer: ") + e.what();
    return {};
  }
  return out;
}

}  // namespace quilo::ingest::testing
