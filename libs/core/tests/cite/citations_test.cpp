// Citation-key lookups and LaTeX citation commands.

#include "quilo/core/cite/citations.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../store/fixture.hpp"

namespace quilo::core {
namespace {

using testing::fails_with;
using Map = std::unordered_map<std::string, std::string>;

class CiteKeysTest : public testing::StoreTest {
 protected:
  std::string keyed(std::string_view key) {
    std::string id = add();
    exec(fmt::format("INSERT INTO cite_keys (source_id, cite_key) VALUES ('{}', '{}')", id, key));
    return id;
  }
};

TEST_F(CiteKeysTest, KeysThatDifferOnlyInCase) {
  std::string a = keyed("Smith2023");
  std::string b = keyed("smith2023");
  std::string c = keyed("M\u00fcller2020");

  EXPECT_EQ(sources_for_cite_keys(db(), {"smith2023"}).value(), (Map{{"smith2023", b}}));
  EXPECT_EQ(sources_for_cite_keys(db(), {"Smith2023"}).value(), (Map{{"Smith2023", a}}));
  auto upper = sources_for_cite_keys(db(), {"SMITH2023"}).value();
  ASSERT_EQ(upper.size(), 1u);
  EXPECT_TRUE(upper["SMITH2023"] == a || upper["SMITH2023"] == b);

  // Only ASCII letters fold: an accented letter must match exactly.
  EXPECT_EQ(sources_for_cite_keys(db(), {"MÜLLER2020", "m\u00fcller2020", "M\u00fcller2020"}).value(),
            (Map{{"M\u00fcller2020", c}, {"m\u00fcller2020", c}}));
  EXPECT_EQ(sources_for_cite_keys(db(), {"nobody", "Smith2023", "Smith2023"}).value(),
            (Map{{"Smith2023", a}}));
  EXPECT_TRUE(sources_for_cite_keys(db(), {}).value().empty());
  // Keys that look like SQL or JSON reach the table only as values.
  EXPECT_TRUE(sources_for_cite_keys(db(), {"x' OR '1'='1", "\"]", "\\"}).value().empty());
}

TEST_F(CiteKeysTest, KeysOfSources) {
  std::string a = keyed("a2020");
  std::string b = keyed("b2021");
  std::string none = add();
  EXPECT_EQ(cite_keys_for_sources(db(), {a, none, b, "missing"}).value(), (Map{{a, "a2020"}, {b, "b2021"}}));
  EXPECT_TRUE(cite_keys_for_sources(db(), {}).value().empty());
  poison();
  EXPECT_TRUE(fails_with(cite_keys_for_sources(db(), {a}), CoreErrorKind::Invalid, "database lock poisoned"));
}

TEST(TexCiteKeys, Commands) {
  struct Case {
    std::string tex;
    std::vector<TexCite> cites;
  };
  const Case cases[] = {
      {"See \\cite{a}.", {{"cite", {"a"}, 4, 12}}},
      {"\\citep[see][p.~4]{smith2023, jones2020}", {{"citep", {"smith2023", "jones2020"}, 0, 39}}},
      {"\\cite{a, b,,c }", {{"cite", {"a", "b", "c"}, 0, 15}}},
      {"\\cite{a} {b}", {{"cite", {"a", "b"}, 0, 12}}},
      {"\\cite{a}\n{b}", {{"cite", {"a"}, 0, 8}}},
      {"\\cite{a}[p. 3]", {{"cite", {"a"}, 0, 8}}},
      {"\\nocite{*}", {{"nocite", {}, 0, 10}}},
      {"\\cite{}", {{"cite", {}, 0, 7}}},
      {"\\citestyle{authoryear} \\CiteSetup{x}", {}},
      {"\\textcite{a}\\autocite{b}", {{"textcite", {"a"}, 0, 12}, {"autocite", {"b"}, 12, 24}}},
      {"\\footcite{a} \\citeauthor{b} \\Cite{c}",
       {{"footcite", {"a"}, 0, 12}, {"citeauthor", {"b"}, 13, 27}, {"Cite", {"c"}, 28, 36}}},
      {"\\cite{a{b}}", {}},
      {"\\cite{\\x}", {}},
      {"\\cite{a} {\\em b}", {}},
      {"\\cite{unclosed", {}},
      {"\\cite[unclosed{a}", {}},
      {"% \\cite{x}", {}},
      {"% comment\n\\cite{y}", {{"cite", {"y"}, 10, 18}}},
      {"\\% \\cite{x}", {{"cite", {"x"}, 3, 11}}},
      {"\\\\cite{x}", {}},
      {"\\cite and more", {}},
      {"\\cite*{a}", {{"cite", {"a"}, 0, 9}}},
      {"\\cite\t[x] {k\u00e9y}", {{"cite", {"k\u00e9y"}, 0, 16}}},
      {"\\cite{ a\n, b\u00a0}", {{"cite", {"a", "b"}, 0, 15}}},
      {"\\cite{a,a}", {{"cite", {"a", "a"}, 0, 10}}},
      // A command abandoned for a bad group leaves the text after its name to the scan.
      {"\\cite{\\citep{z}}", {{"citep", {"z"}, 6, 15}}},
      {"\\", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tex_cite_keys(c.tex), c.cites) << c.tex;
}

TEST(TexCiteKeys, OffsetsSpanTheWholeCommand) {
  std::string tex = "Prior work \u00e0 la \\parencite[e.g.][12]{knuth1984,lamport94} shows it.";
  auto cites = tex_cite_keys(tex);
  ASSERT_EQ(cites.size(), 1u);
  EXPECT_EQ(tex.substr(cites[0].start, cites[0].end - cites[0].start),
            "\\parencite[e.g.][12]{knuth1984,lamport94}");
}

}  // namespace
}  // namespace quilo::core
