#include "quilo/ingest/meta/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quilo::ingest::meta {
namespace {

TEST(Regex, ReadsPatternsInTheUnicodeDialect) {
  struct Case {
    const char* pattern;
    std::string text;
    bool found;
  };
  const Case cases[] = {
      // \s is White_Space: the line tabulation and NEL count, a zero-width space does not.
      {R"(a\sb)", "a\u0085b", true},
      {R"(a\sb)",
       "a\x0b"
       "b",
       true},
      {R"(a\sb)", "a\u200Bb", false},
      {R"([^\s]x)", "\u0085x", false},
      // $ outside multi-line mode is the very end, not before a final line feed.
      {R"(abc$)", "abc\n", false},
      {R"(abc$)", "abc", true},
      // Under (?m) only a line feed ends a line.
      {R"((?m)^b$)", "a\nb\nc", true},
      {R"((?m)^b$)", "a\rb\rc", false},
      // \d and \b are Unicode-aware.
      {R"(\b\d{2}\b)", "é12", false},
      {R"(^\d\d$)", "\u0661\u0662", true},
      // (?i) folds non-ASCII letters.
      {R"((?i)straße)", "STRASSE", true},
      {R"((?i)éa)", "ÉA", true},
      // A $ inside a class stays a literal.
      {R"(x[$])", "x$", true},
  };
  for (const Case& c : cases) {
    Regex re(c.pattern, "test pattern");
    EXPECT_EQ(re.search(c.text), c.found)
        << c.pattern << " on " << c.text << " (as " << re.engine_pattern() << ")";
  }
}

TEST(Regex, OffsetsAreUtf8BytesAndGroupsMayBeAbsent) {
  Regex re(R"((é+)|(x))", "test pattern");
  std::string text = "aé\u00e9x";
  auto all = re.find_all(text);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].span(), (Span{1, 5}));
  EXPECT_EQ(all[0].str(text, 1), "éé");
  EXPECT_FALSE(all[0].has(2));
  EXPECT_EQ(all[1].str(text, 2), "x");
  // A search from an offset still sees the text before it for \b and ^.
  Regex word(R"(\bcat)", "test pattern");
  EXPECT_EQ(word.find("concat cat", 3)->start(), 7u);
  Regex start(R"(^a)", "test pattern");
  EXPECT_FALSE(start.find("aa", 1).has_value());
}

TEST(Regex, ReplacesEachMatchOnceWithoutRescanning) {
  Regex re(R"(ab)", "test pattern");
  EXPECT_EQ(re.replace_all("aabbab", "a"), "aaba");
  EXPECT_EQ(re.replace_all("xyz", "q"), "xyz");
}

TEST(Regex, AHostileTextFailsToMatchInsteadOfRunningForEver) {
  Regex re(R"((a+)+b)", "test pattern");
  std::string text(40, 'a');
  EXPECT_FALSE(re.search(text));
}

TEST(Regex, ThreadsShareOneCompiledPattern) {
  static const Regex re(R"((\d+)-(\d+))", "test pattern");
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &ok] {
      for (int i = 0; i < 200; ++i) {
        std::string text = "x " + std::to_string(t) + "-" + std::to_string(i) + " y";
        auto m = re.find(text);
        if (m && m->str(text, 2) == std::to_string(i)) ++ok[static_cast<std::size_t>(t)];
      }
    });
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 200);
}

}  // namespace
}  // namespace quilo::ingest::meta
