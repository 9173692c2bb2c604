#include <gtest/gtest.h>

#include <set>

#include "library_support.hpp"
#include "quilo/base/text.hpp"
#include "quilo/base/time.hpp"
#include "quilo/embed/profile.hpp"

namespace quilo::embed {
namespace {

using namespace test_support;
using Strings = std::vector<std::string>;

TEST(KeywordTokens, AreLongerWordsWithoutDigitsOrStopWords) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"COVID-19 vaccines", {"covid", "vaccines"}},
      {"Ab initio", {"initio"}},
      {"p53 h2o", {}},
      {"\u03b2-sheet", {"sheet"}},
      {"The Effects of Sleep", {"effects", "sleep"}},
      {"\u00dcber", {"\u00fcber"}},
      {"data-driven", {"driven"}},
      {"\u6771\u4eac\u5927\u5b66 \u2167th", {"\u6771\u4eac\u5927\u5b66"}},  // a Roman numeral is a digit
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(keyword_tokens(text), tokens) << text;
  const std::set<std::string_view> distinct(kDomainStopWords.begin(), kDomainStopWords.end());
  EXPECT_EQ(distinct.size(), kDomainStopWords.size());
}

TEST(ThemeKeywords, AreFrequentInTheClusterAndRareElsewhere) {
  const std::vector<Strings> docs = {
      {"Alpha beta gamma"},   // cluster 0
      {"alpha", "delta"},     // cluster 0
      {"-- 42 --"},           // cluster 1, no words: not counted among the documents with words
      {"alpha zeta"},         // cluster 1
      {"alpha omega omega"},  // cluster 3
  };
  const std::vector<std::size_t> assigned{0, 0, 1, 1, 3};
  const auto keywords = theme_keywords(docs, assigned, 4);
  ASSERT_EQ(keywords.size(), 4u);
  // alpha is in every document with words, so it never scores; equal scores go alphabetically.
  EXPECT_EQ(keywords[0], (Strings{"delta", "beta", "gamma"}));
  EXPECT_EQ(keywords[1], Strings{"zeta"});
  EXPECT_TRUE(keywords[2].empty());
  EXPECT_EQ(keywords[3], Strings{"omega"});
  // A word in every document with words scores nothing even where it is frequent.
  EXPECT_TRUE(
      theme_keywords(std::vector<Strings>{{"same same"}, {"same"}}, std::vector<std::size_t>{0, 1}, 2)[0]
          .empty());

  const std::vector<Strings> many = {{"one two three four five six seven eight nine ten eleven"}, {"zebra"}};
  EXPECT_EQ(theme_keywords(many, std::vector<std::size_t>{0, 1}, 2)[0].size(), 8u);
}

TEST(ThemeCount, GrowsWithTheSquareRootOfHalfThePoints) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{6, 3},  {24, 3},  {25, 4},  {40, 4},
                                                                  {41, 5}, {60, 5},  {61, 6},  {84, 6},
                                                                  {85, 7}, {112, 7}, {113, 8}, {5000, 8}};
  for (auto [n, k] : cases) EXPECT_EQ(theme_count(n), k) << n;
}

core::Source reader(std::string kind, std::optional<std::string> mark, std::int64_t seconds) {
  core::Source s;
  s.kind = std::move(kind);
  s.read_override = std::move(mark);
  s.total_active_seconds = seconds;
  return s;
}

TEST(SourceWeight, FollowsTheReadingState) {
  const std::vector<std::tuple<core::Source, float, bool>> cases = {
      {reader("pdf", std::nullopt, 599), 0.5f, false}, {reader("pdf", std::nullopt, 600), 1.0f, true},
      {reader("pdf", "unread", 5000), 0.2f, false},    {reader("pdf", "read", 0), 1.0f, true},
      {reader("draft", std::nullopt, 0), 1.5f, false}, {reader("draft", "read", 0), 1.5f, true},
      {reader("pdf", std::nullopt, -20), 0.2f, false}, {reader("pdf", "later", 700), 1.0f, true},
  };
  for (const auto& [s, weight, read] : cases) {
    EXPECT_EQ(source_weight(s), weight);
    EXPECT_EQ(counts_as_read(s), read);
  }
}

TEST(StoredProfile, ReadsOnlyCompleteProfiles) {
  LibraryProfile p{{{"birds nest", {"birds", "nest"}, {"a", "b"}, 2, 1}}, 2, "2026-01-02T03:04:05.000006Z"};
  const std::string json = library_profile_json(p);
  EXPECT_EQ(
      json,
      R"({"themes":[{"label":"birds nest","keywords":["birds","nest"],"source_ids":["a","b"],"sources":2,)"
      R"("read":1}],"source_count":2,"computed_at":"2026-01-02T03:04:05.000006Z"})");
  EXPECT_EQ(read_library_profile(json), p);
  EXPECT_EQ(
      read_library_profile(
          R"({"x":[1],"computed_at":"2026-01-02T03:04:05.000006Z","source_count":2,"themes":[{"read":1,)"
          R"("sources":2,"source_ids":["a","b"],"keywords":["birds","nest"],"label":"birds nest","y":{}}]})"),
      p);
  for (
      const char* bad :
      {"{}", "not json", "[]", R"({"themes":[],"source_count":-1,"computed_at":"x"})",
       R"({"themes":[{"label":"l","keywords":[],"source_ids":[],"sources":1,"read":-1}],"source_count":1,"computed_at":"x"})",
       R"({"themes":[{"label":"l","keywords":[],"source_ids":[],"sources":1,"read":2.5}],"source_count":1,"computed_at":"x"})",
       R"({"themes":[{"label":"l","keywords":[1],"source_ids":[],"sources":1,"read":0}],"source_count":1,"computed_at":"x"})",
       R"({"themes":[],"source_count":1,"source_count":1,"computed_at":"x"})",
       R"({"themes":[],"source_count":18446744073709551616,"computed_at":"x"})",
       R"({"themes":[],"source_count":1})"})
    EXPECT_FALSE(read_library_profile(bad).has_value()) << bad;
  EXPECT_EQ(read_library_profile(R"({"themes":[],"source_count":18446744073709551615,"computed_at":"x"})")
                ->source_count,
            18446744073709551615ULL);
}

class Profile : public LibraryTest {
 protected:
  // A source whose vector lies near the centre of its group and whose text uses its group's words.
  void source_in(std::string_view id, std::uint64_t group, const std::string& words,
                 std::string_view kind = "pdf") {
    add_source(id, fmt::format("Title {}", id), kind);
    set_texts(id, {words, "filler text"});
    Vector v = unit_vector(group);
    const Vector noise = unit_vector(777 + std::hash<std::string_view>{}(id));
    for (std::size_t k = 0; k < kDimension; ++k) v[k] += 0.1f * noise[k];
    ASSERT_TRUE(save_source_vector(db(), id, kModelId, v).has_value());
  }
  void read_for(std::string_view id, std::int64_t seconds) {
    exec(
        fmt::format("INSERT INTO reading_sessions (id, source_id, started_at, active_seconds) VALUES "
                    "('r-{0}', '{0}', '2026-01-01T00:00:00Z', {1})",
                    id, seconds));
  }
  [[nodiscard]] std::optional<LibraryProfile> compute() {
    auto r = compute_library_profile(db(), kModelId);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : std::nullopt;
  }
  [[nodiscard]] std::optional<LibraryProfile> stored() { return load_library_profile(db()).value(); }
};

TEST_F(Profile, AnEmptyOrSmallLibraryHasNoProfileAndLosesTheStoredOne) {
  EXPECT_FALSE(compute().has_value());
  exec(
      R"(INSERT INTO settings (key, value_json) VALUES ('library_profile', '{"themes":[],"source_count":0,"computed_at":"x"}'))");
  ASSERT_TRUE(stored().has_value());
  for (int i = 0; i < 5; ++i) source_in(fmt::format("s{}", i), 1, "words");
  // Usable vectors only: wrong lengths, a zero vector, code and trashed sources do not count.
  add_source("short");
  exec(fmt::format("INSERT INTO source_vectors VALUES ('short', '{}', zeroblob(1532))", kModelId));
  add_source("long");
  exec(fmt::format("INSERT INTO source_vectors VALUES ('long', '{}', zeroblob(1540))", kModelId));
  add_source("zero");
  exec(fmt::format("INSERT INTO source_vectors VALUES ('zero', '{}', zeroblob(1536))", kModelId));
  source_in("code", 1, "words", "code");
  source_in("trashed", 1, "words");
  exec("UPDATE sources SET deleted_at = '2026-01-02T00:00:00Z' WHERE id = 'trashed'");
  source_in("other-model", 1, "words");
  exec("UPDATE source_vectors SET model = 'bge-small-en-v1.5' WHERE source_id = 'other-model'");
  EXPECT_FALSE(compute().has_value());
  EXPECT_FALSE(stored().has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'library_profile'"), 0);

  source_in("draft", 1, "words", "draft");
  auto p = compute();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->source_count, 6u);
  EXPECT_LE(p->themes.size(), 3u);
  std::uint64_t members = 0;
  for (const auto& t : p->themes) members += t.sources;
  EXPECT_EQ(members, 6u);
  EXPECT_EQ(stored(), p);
}

TEST_F(Profile, OneVectorForAllGivesOneThemeNamedByItsTitleWhenNoWordScores) {
  for (int i = 0; i < 7; ++i) {
    const std::string id = fmt::format("s{}", i);
    add_source(id, "Same title");
    set_texts(id, {"identical words everywhere"});
    ASSERT_TRUE(save_source_vector(db(), id, kModelId, unit_vector(3)).has_value());
  }
  read_for("s2", 600);
  exec("UPDATE sources SET read_override = 'unread' WHERE id = 's3'");
  read_for("s3", 5000);
  auto p = compute();
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->themes.size(), 1u);
  const auto& t = p->themes[0];
  EXPECT_EQ(t.sources, 7u);
  EXPECT_EQ(t.read, 1u);
  EXPECT_TRUE(t.keywords.empty());
  EXPECT_EQ(t.label, "Same title");
  EXPECT_EQ(t.source_ids, (Strings{"s0", "s1", "s2", "s3", "s4", "s5", "s6"}));  // equally central: by id
  EXPECT_TRUE(base::parse_rfc3339(p->computed_at).has_value());
  EXPECT_EQ(p->computed_at.size(), 27u);
}

TEST_F(Profile, ALargeLibraryIsGroupedByContentAndNamedByItsWords) {
  const std::vector<std::string> topics = {
      "sparrow finch wren",    "galaxy nebula quasar", "enzyme protein ribosome", "sonata fugue concerto",
      "glacier moraine fjord", "tariff export quota",  "sonnet stanza rhyme",     "compiler parser lexer"};
  for (std::size_t i = 0; i < 200; ++i) source_in(fmt::format("s{:03}", i), i % 8, topics[i % 8] + " common");
  for (std::size_t i = 0; i < 200; i += 16) read_for(fmt::format("s{:03}", i), 900);
  auto first = compute();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->source_count, 200u);
  ASSERT_EQ(first->themes.size(), 8u);
  std::set<std::string> labels;
  for (const auto& t : first->themes) {
    EXPECT_EQ(t.sources, 25u);
    EXPECT_EQ(t.source_ids.size(), 25u);
    // Every member of a theme comes from one group, and the theme is named by that group's words.
    const int group = std::stoi(t.source_ids[0].substr(1)) % 8;
    for (const auto& id : t.source_ids) EXPECT_EQ(std::stoi(id.substr(1)) % 8, group) << id;
    std::vector<std::string> words;
    for (auto w : text::split_white_space(topics[group])) words.emplace_back(w);
    std::sort(words.begin(), words.end());
    EXPECT_EQ(t.keywords, words);  // the words in every source ("common", "title", …) never score
    EXPECT_EQ(t.label, fmt::format("{} {} {}", words[0], words[1], words[2]));
    labels.insert(t.label);
  }
  EXPECT_EQ(labels.size(), 8u);
  // Themes of the same size: more read first, then by label.
  for (std::size_t i = 1; i < first->themes.size(); ++i) {
    const auto& a = first->themes[i - 1];
    const auto& b = first->themes[i];
    EXPECT_TRUE(a.read > b.read || (a.read == b.read && a.label < b.label)) << a.label << " / " << b.label;
  }
  // The same library gives the same themes.
  auto second = compute();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->themes, first->themes);
}

TEST_F(Profile, AFailedComputationKeepsTheStoredProfile) {
  for (int i = 0; i < 6; ++i)
    source_in(fmt::format("s{}", i), static_cast<std::uint64_t>(i % 2), "words here");
  auto p = compute();
  ASSERT_TRUE(p.has_value());
  exec("ALTER TABLE source_vectors RENAME TO source_vectors_gone");
  auto failed = compute_library_profile(db(), kModelId);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, core::CoreErrorKind::Database);
  EXPECT_EQ(stored(), p);
  poison();
  EXPECT_EQ(load_library_profile(db()).error().display(), "invalid input: database lock poisoned");
  EXPECT_EQ(compute_library_profile(db(), kModelId).error().display(),
            "invalid input: database lock poisoned");
}

}  // namespace
}  // namespace quilo::embed
